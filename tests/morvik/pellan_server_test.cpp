// pellan's socket with requests that waited in its queue, as they do while pellan is stopped: one
// whose caller has left, or whose caller's time is up, is not started. Each case asks for a remote
// list of the test's own portal, which sees a connection once a list is started.
#include "DeviceTable.h"
#include "PellanServer.h"
#include "RequestHandler.h"
#include "morvik/Morvik.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

using morvik::Deadline;
using morvik::FileDescriptor;
using morvik::PellanOp;
using morvik::PellanRequest;
using morvik::PellanResponse;
using namespace std::chrono_literals;

// A portal that never answers: a started list connects and waits for the login's answer.
class SilentPortal {
public:
    SilentPortal() : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), length) == 0
            && ::listen(m_listener.get(), 4) == 0
            && ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    std::string address() const { return "#iscsi:127.0.0.1:" + std::to_string(m_port); }
    bool wasConnected() const
    {
        pollfd p{m_listener.get(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    FileDescriptor m_listener;
    uint16_t m_port = 0;
};

FileDescriptor connectTo(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fd.reset();
    return fd;
}

FileDescriptor sendRequest(const std::string& socket, const PellanRequest& request)
{
    FileDescriptor fd = connectTo(socket);
    if (fd.valid() && !morvik::sendMessage(fd.get(), morvik::encode(request), Deadline(5s)))
        fd.reset();
    return fd;
}

std::optional<PellanResponse> receiveResponse(int fd)
{
    std::string body;
    if (!morvik::receiveMessage(fd, body, Deadline(10s)))
        return std::nullopt;
    return morvik::decodeResponse(body);
}

struct QueuedCase {
    const char* name;
    std::chrono::milliseconds callerTimeout;
    bool callerLeaves;
    bool started;
};

class QueuedRequest : public testing::TestWithParam<QueuedCase> {};

TEST_P(QueuedRequest, IsStartedOnlyWhileItsCallerWaits)
{
    const QueuedCase& c = GetParam();
    namespace fs = std::filesystem;
    const fs::path folder = fs::path(testing::TempDir()) / ("pellan-queue-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    pellan::DeviceTable devices((folder / "drives").string());
    pellan::RequestHandler handler(devices);
    SilentPortal portal;
    {
        pellan::PellanServer server(handler);
        const std::string socket = (folder / "socket").string();
        ASSERT_TRUE(server.listen(folder.string(), socket));

        // Queued while the daemon serves nothing, as a stopped pellan leaves it in its backlog.
        PellanRequest list;
        list.op = PellanOp::ListRemote;
        list.address = portal.address();
        list.deadlineMs = Deadline(c.callerTimeout).monotonicMs();
        FileDescriptor caller = sendRequest(socket, list);
        ASSERT_TRUE(caller.valid());
        if (c.callerLeaves)
            caller.reset();

        FileDescriptor stop(::eventfd(0, EFD_CLOEXEC));
        std::thread serving([&] { server.serve(stop.get()); });
        // Connections are taken in order: once a later one is answered, the queued one is taken.
        PellanRequest version;
        version.deadlineMs = Deadline(10s).monotonicMs();
        FileDescriptor later = sendRequest(socket, version);
        EXPECT_TRUE(later.valid() && receiveResponse(later.get()));
        if (!c.callerLeaves) {
            std::optional<PellanResponse> answer = receiveResponse(caller.get());
            EXPECT_TRUE(answer && answer->result == MORVIK_ERROR_TIMEOUT && answer->status == MORVIK_STATUS_TIMEOUT)
                << "the caller learns that its time ran out";
        }
        uint64_t one = 1;
        EXPECT_EQ(::write(stop.get(), &one, sizeof one), ssize_t(sizeof one));
        serving.join();
    } // the server waits for its connections' threads
    EXPECT_EQ(portal.wasConnected(), c.started);
    fs::remove_all(folder);
}

// What a request's deadline lets pellan spend: never past the caller's end, never more than 20 s,
// nothing once the end has passed, whatever number the request carries.
TEST(WorkDeadline, KeepsBeforeTheCallersEndAndWithinTwentySeconds)
{
    const uint64_t nowMs = Deadline(0ms).monotonicMs();
    const struct {
        uint64_t callerEndMs;
        bool given;
    } cases[] = {
        {0, false}, {nowMs - 1, false}, {nowMs + 10000, true}, {nowMs + 30000, true}, {uint64_t{1} << 63, true},
        {UINT64_MAX, true},
    };
    for (const auto& c : cases) {
        std::optional<Deadline> work = pellan::workDeadline(c.callerEndMs);
        const auto after = std::chrono::steady_clock::now();
        ASSERT_EQ(work.has_value(), c.given) << c.callerEndMs;
        if (!work)
            continue;
        EXPECT_LE(work->end(), after + 20s) << c.callerEndMs;
        if (c.callerEndMs >= nowMs + 20000)
            continue;
        EXPECT_LT(work->end(), Deadline::fromMonotonicMs(c.callerEndMs).end()) << "time left for the answer";
    }
}

INSTANTIATE_TEST_SUITE_P(PellanServer, QueuedRequest,
                         testing::Values(QueuedCase{"CallerLeft", 1000ms, true, false},
                                         QueuedCase{"CallersTimeOutPassed", 0ms, false, false},
                                         QueuedCase{"CallerWaits", 3000ms, false, true}),
                         [](const testing::TestParamInfo<QueuedCase>& info) { return info.param.name; });

}
