// The library's eight calls against a fake daemon on the library's socket.
#include "FileDescriptor.h"
#include "PellanMessage.h"
#include "morvik/Morvik.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <vector>

using morvik::FileDescriptor;
using morvik::PellanOp;
using morvik::PellanRecord;
using morvik::PellanRequest;
using morvik::PellanResponse;

namespace {

// Far past any load: only the test of the time-out itself waits for one.
constexpr uint32_t TestCallTimeoutMs = 60000;
constexpr uint32_t ShortCallTimeoutMs = 400;

struct Reply {
    enum Kind { Answer, Hold, Garbage } kind = Answer;
    PellanResponse response;
};

// Serves the library's socket in a runtime folder of the test's own; every connection on a
// thread of its own, so calls from several threads meet at once.
class FakeDaemon {
public:
    explicit FakeDaemon(std::function<Reply(const PellanRequest&)> answer) : m_answer(std::move(answer))
    {
        std::string folder = std::string(std::getenv("HALVEX_RUNTIME_DIR")) + "/pellan";
        ::mkdir(folder.c_str(), 0700);
        m_path = folder + "/socket";
        ::unlink(m_path.c_str());
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        m_listener.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_listener.get(), 64), 0);
        m_acceptor = std::thread([this] { acceptLoop(); });
    }
    ~FakeDaemon()
    {
        uint64_t one = 1;
        EXPECT_EQ(::write(m_stop.get(), &one, sizeof one), 8);
        m_acceptor.join();
        for (std::thread& t : m_workers)
            t.join();
        ::unlink(m_path.c_str());
    }
    std::vector<PellanRequest> requests()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_requests;
    }

private:
    void acceptLoop()
    {
        pollfd fds[2] = {{m_listener.get(), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
        while (::poll(fds, 2, -1) > 0 && !fds[1].revents) {
            int fd = ::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                m_workers.emplace_back([this, fd] { serve(FileDescriptor(fd)); });
        }
    }
    void serve(FileDescriptor connection)
    {
        std::string body;
        morvik::Deadline deadline(std::chrono::seconds(5));
        if (!morvik::receiveMessage(connection.get(), body, deadline))
            return;
        auto request = morvik::decodeRequest(body);
        ASSERT_TRUE(request);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_requests.push_back(*request);
        }
        Reply reply = m_answer(*request);
        if (reply.kind == Reply::Hold) {
            pollfd p{m_stop.get(), POLLIN, 0};
            ::poll(&p, 1, 5000);
            return;
        }
        std::string out = reply.kind == Reply::Garbage ? std::string("\x01\x02", 2) : morvik::encode(reply.response);
        morvik::sendMessage(connection.get(), out, deadline);
    }

    std::function<Reply(const PellanRequest&)> m_answer;
    std::string m_path;
    FileDescriptor m_listener;
    FileDescriptor m_stop{::eventfd(0, EFD_CLOEXEC)};
    std::thread m_acceptor;
    std::list<std::thread> m_workers;
    std::mutex m_lock;
    std::vector<PellanRequest> m_requests;
};

Reply answer(PellanResponse response)
{
    return Reply{Reply::Answer, std::move(response)};
}

// The library's call time-out for as long as it lives.
class CallTimeout {
public:
    explicit CallTimeout(uint32_t ms) { start(ms); }
    ~CallTimeout() { start(TestCallTimeoutMs); }
    CallTimeout(const CallTimeout&) = delete;
    CallTimeout& operator=(const CallTimeout&) = delete;

private:
    static void start(uint32_t ms)
    {
        MorvikStartup startup{sizeof(MorvikStartup), ms};
        EXPECT_EQ(Morvik_UpStartEx(&startup, sizeof startup), MORVIK_OK);
    }
};

std::vector<PellanRecord> records(size_t count, size_t nameLength = 40)
{
    std::vector<PellanRecord> out;
    for (size_t i = 0; i < count; ++i) {
        std::string name = "TargetName=iqn.2026-12.example.halvex:pc" + std::to_string(i) + ".";
        name.resize(std::max(name.size(), nameLength), 'x');
        out.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(100 + i), name});
    }
    return out;
}

DeviceEntry entryAt(const std::vector<unsigned char>& buffer, size_t i)
{
    DeviceEntry e;
    std::memcpy(&e, buffer.data() + 4 + i * sizeof e, sizeof e);
    return e;
}

uint32_t countWord(const std::vector<unsigned char>& buffer)
{
    uint32_t count;
    std::memcpy(&count, buffer.data(), sizeof count);
    return count;
}

class MorvikCalls : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char folder[] = "/tmp/morvik-calls-XXXXXX";
        ASSERT_TRUE(::mkdtemp(folder));
        s_folder = folder;
        ::setenv("HALVEX_RUNTIME_DIR", folder, 1);
        // A daemon answers, so the start-up call starts none.
        FakeDaemon daemon([](const PellanRequest&) { return answer({}); });
        MorvikStartup startup{sizeof(MorvikStartup), TestCallTimeoutMs};
        ASSERT_EQ(Morvik_UpStartEx(&startup, sizeof startup), MORVIK_OK);
    }
    static void TearDownTestSuite()
    {
        std::string command = "rm -rf '" + s_folder + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    std::vector<unsigned char> m_buffer = std::vector<unsigned char>(MORVIK_DEVICE_LIST_BUFFER_SIZE);
    uint32_t m_count = 0;
    uint32_t m_status = 77;
    static std::string s_folder;
};

std::string MorvikCalls::s_folder;

TEST_F(MorvikCalls, VersionComesFromTheDaemon)
{
    PellanResponse response;
    response.number = 7;
    FakeDaemon daemon([&](const PellanRequest&) { return answer(response); });
    uint32_t version = 0;
    EXPECT_EQ(Morvik_Pellan_GetVersion(&version, sizeof version, &m_status), MORVIK_OK);
    EXPECT_EQ(version, 7u);
    EXPECT_EQ(m_status, 0u);
    EXPECT_EQ(Morvik_Pellan_GetVersion(nullptr, 0, &m_status), MORVIK_OK);
    EXPECT_EQ(daemon.requests().at(0).op, PellanOp::Version);
}

TEST_F(MorvikCalls, NoDaemonIsDriverMissing)
{
    EXPECT_EQ(Morvik_Pellan_GetVersion(nullptr, 0, &m_status), MORVIK_ERROR_DRIVER_MISSING);
    EXPECT_EQ(m_status, MORVIK_STATUS_NO_DAEMON);
    EXPECT_EQ(Morvik_Pellan_DeviceListQueryLocal(m_buffer.data(), MORVIK_DEVICE_LIST_BUFFER_SIZE, &m_count,
                                                 &m_status), MORVIK_ERROR_DRIVER_MISSING);
    EXPECT_EQ(countWord(m_buffer), 0u);
}

// A socket in a folder that others may change could be anyone's.
TEST_F(MorvikCalls, ADaemonOutsideAPrivateFolderIsNotTrusted)
{
    FakeDaemon daemon([](const PellanRequest&) { return answer({}); });
    std::string folder = s_folder + "/pellan";
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(Morvik_Pellan_GetVersion(nullptr, 0, &m_status), MORVIK_ERROR_DRIVER_MISSING);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    EXPECT_EQ(Morvik_Pellan_GetVersion(nullptr, 0, &m_status), MORVIK_OK);
    EXPECT_EQ(daemon.requests().size(), 1u);
}

TEST_F(MorvikCalls, RemoteRecordsArriveInOrderWithTheAddressSent)
{
    PellanResponse response;
    response.records = records(3);
    FakeDaemon daemon([&](const PellanRequest&) { return answer(response); });
    const uint64_t earliest = morvik::Deadline(std::chrono::milliseconds(TestCallTimeoutMs)).monotonicMs();
    ASSERT_EQ(Morvik_Pellan_DeviceListQueryRemote("#iscsi:192.0.2.1:9260", m_buffer.data(),
                                                  MORVIK_DEVICE_LIST_BUFFER_SIZE, &m_count, &m_status), MORVIK_OK);
    const uint64_t latest = morvik::Deadline(std::chrono::milliseconds(TestCallTimeoutMs)).monotonicMs();
    EXPECT_EQ(m_count, 3u);
    EXPECT_EQ(countWord(m_buffer), 3u);
    for (size_t i = 0; i < 3; ++i) {
        DeviceEntry e = entryAt(m_buffer, i);
        EXPECT_EQ(e.index, i);
        EXPECT_EQ(e.targetId, 100 + i);
        EXPECT_EQ(std::string(e.name), response.records[i].name);
    }
    EXPECT_EQ(daemon.requests().at(0).op, PellanOp::ListRemote);
    EXPECT_EQ(daemon.requests().at(0).address, "#iscsi:192.0.2.1:9260");
    EXPECT_GE(daemon.requests().at(0).deadlineMs, earliest) << "the caller's own end";
    EXPECT_LE(daemon.requests().at(0).deadlineMs, latest);
}

// However many records the daemon sends, a list holds what its buffer holds and at most 31.
TEST_F(MorvikCalls, ListsKeepToTheBufferAndToThirtyOne)
{
    struct Case {
        size_t sent;
        uint32_t size;
        uint32_t expected;
    };
    const Case cases[] = {
        {0, MORVIK_DEVICE_LIST_BUFFER_SIZE, 0},
        {31, MORVIK_DEVICE_LIST_BUFFER_SIZE, 31},
        {40, MORVIK_DEVICE_LIST_BUFFER_SIZE, 31},
        {5, 4 + 2 * sizeof(DeviceEntry) + 100, 2},
        {5, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sent << " sent into " << c.size << " bytes");
        PellanResponse response;
        response.records = records(c.sent);
        FakeDaemon daemon([&](const PellanRequest&) { return answer(response); });
        std::vector<unsigned char> buffer(MORVIK_DEVICE_LIST_BUFFER_SIZE + 64, 0);
        uint32_t count = 99;
        ASSERT_EQ(Morvik_Pellan_DeviceListQueryLocal(buffer.data(), c.size, &count, &m_status), MORVIK_OK);
        EXPECT_EQ(count, c.expected);
        EXPECT_EQ(countWord(buffer), c.expected);
        size_t used = 4 + c.expected * sizeof(DeviceEntry);
        for (size_t i = used; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0) << "byte " << i << " written past the records";
    }
}

TEST_F(MorvikCalls, AnOverlongNameIsCutAndTerminated)
{
    PellanResponse response;
    response.records = records(2, 3000);
    FakeDaemon daemon([&](const PellanRequest&) { return answer(response); });
    ASSERT_EQ(Morvik_Pellan_DeviceListQueryLocal(m_buffer.data(), MORVIK_DEVICE_LIST_BUFFER_SIZE, &m_count,
                                                 &m_status), MORVIK_OK);
    ASSERT_EQ(m_count, 2u);
    DeviceEntry second = entryAt(m_buffer, 1);
    EXPECT_EQ(second.index, 1u);
    EXPECT_EQ(second.name[MORVIK_DEVICE_NAME_SIZE - 1], '\0');
    EXPECT_EQ(std::strlen(second.name), MORVIK_DEVICE_NAME_SIZE - 1);
}

TEST_F(MorvikCalls, ADaemonsRefusalComesBackWithItsStatus)
{
    PellanResponse response;
    response.result = MORVIK_ERROR_FAILED;
    response.status = MORVIK_STATUS_NO_SUCH_TARGET;
    response.records = records(2);
    FakeDaemon daemon([&](const PellanRequest&) { return answer(response); });
    EXPECT_EQ(Morvik_Pellan_DeviceListQueryRemote("#iscsi:192.0.2.1:9260", m_buffer.data(),
                                                  MORVIK_DEVICE_LIST_BUFFER_SIZE, &m_count, &m_status),
              MORVIK_ERROR_FAILED);
    EXPECT_EQ(m_status, MORVIK_STATUS_NO_SUCH_TARGET);
    EXPECT_EQ(countWord(m_buffer), 0u);
    uint32_t id = 5;
    EXPECT_EQ(Morvik_Pellan_DeviceAddRemoteEx("#iscsi:192.0.2.1:9260", 5, "TargetName=x", &id, 1, &m_status),
              MORVIK_ERROR_FAILED);
    EXPECT_EQ(id, 5u);
}

TEST_F(MorvikCalls, DeviceCallsCarryTheirArgumentsAndResults)
{
    FakeDaemon daemon([](const PellanRequest& request) {
        PellanResponse response;
        if (request.op == PellanOp::AddRemote)
            response.number = 12;
        if (request.op == PellanOp::Letter)
            response.number = 'E';
        if (request.op == PellanOp::Information) {
            response.number = 5;
            response.texts = {"iqn.2026-12.example.halvex:pc1.spti:cddvd.e", "192.0.2.1:9260",
                              std::string(300, 'L')};
        }
        return answer(response);
    });
    uint32_t id = 0;
    ASSERT_EQ(Morvik_Pellan_DeviceAddRemoteEx("#iscsi:192.0.2.1:9260", MORVIK_REMOTE_DEVICE_TYPE,
                                              "TargetName=iqn.2026-12.example.halvex:pc1.spti:cddvd.e", &id, 1,
                                              &m_status), MORVIK_OK);
    EXPECT_EQ(id, 12u);
    char letter = 0;
    ASSERT_EQ(Morvik_Pellan_GetDeviceLetter(id, &letter, &m_status), MORVIK_OK);
    EXPECT_EQ(letter, 'E');
    uint32_t type = 0;
    char name[256], portal[256], label[16];
    ASSERT_EQ(Morvik_Pellan_GetDeviceInformation(id, &type, name, sizeof name, portal, sizeof portal, label,
                                                 sizeof label, &m_status), MORVIK_OK);
    EXPECT_EQ(type, MORVIK_REMOTE_DEVICE_TYPE);
    EXPECT_STREQ(name, "iqn.2026-12.example.halvex:pc1.spti:cddvd.e");
    EXPECT_STREQ(portal, "192.0.2.1:9260");
    EXPECT_EQ(std::string(label), std::string(15, 'L'));
    ASSERT_EQ(Morvik_Pellan_DeviceRemove(id, &m_status), MORVIK_OK);
    auto requests = daemon.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].op, PellanOp::AddRemote);
    EXPECT_EQ(requests[0].address, "#iscsi:192.0.2.1:9260");
    EXPECT_EQ(requests[0].name, "TargetName=iqn.2026-12.example.halvex:pc1.spti:cddvd.e");
    EXPECT_EQ(requests[0].deviceType, MORVIK_REMOTE_DEVICE_TYPE);
    EXPECT_EQ(requests[0].flags, 1u);
    for (size_t i = 1; i < 4; ++i)
        EXPECT_EQ(requests[i].targetId, 12u);
    EXPECT_EQ(requests[3].op, PellanOp::Remove);
}

TEST_F(MorvikCalls, ADaemonThatDoesNotAnswerTimesOut)
{
    FakeDaemon daemon([](const PellanRequest&) { return Reply{Reply::Hold, {}}; });
    CallTimeout shortOne(ShortCallTimeoutMs);
    EXPECT_EQ(Morvik_Pellan_DeviceListQueryRemote("#iscsi:192.0.2.1:9260", m_buffer.data(),
                                                  MORVIK_DEVICE_LIST_BUFFER_SIZE, &m_count, &m_status),
              MORVIK_ERROR_TIMEOUT);
    EXPECT_EQ(m_status, MORVIK_STATUS_TIMEOUT);
    char letter = 0;
    EXPECT_EQ(Morvik_Pellan_GetDeviceLetter(1, &letter, &m_status), MORVIK_ERROR_TIMEOUT);
    EXPECT_EQ(letter, 0);
}

TEST_F(MorvikCalls, AnAnswerThatDoesNotDecodeFails)
{
    FakeDaemon daemon([](const PellanRequest&) { return Reply{Reply::Garbage, {}}; });
    EXPECT_EQ(Morvik_Pellan_GetVersion(nullptr, 0, &m_status), MORVIK_ERROR_FAILED);
    EXPECT_EQ(m_status, MORVIK_STATUS_PROTOCOL_ERROR);
}

TEST_F(MorvikCalls, MissingArgumentsAreRefusedBeforeAnyRequest)
{
    FakeDaemon daemon([](const PellanRequest&) { return answer({}); });
    uint32_t id = 0;
    EXPECT_EQ(Morvik_Pellan_DeviceListQueryLocal(nullptr, 32768, &m_count, &m_status), MORVIK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Morvik_Pellan_DeviceListQueryLocal(m_buffer.data(), 3, &m_count, &m_status),
              MORVIK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Morvik_Pellan_DeviceListQueryRemote(nullptr, m_buffer.data(), 32768, &m_count, &m_status),
              MORVIK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Morvik_Pellan_DeviceAddRemoteEx("#iscsi:h:1", 5, nullptr, &id, 1, &m_status),
              MORVIK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(Morvik_Pellan_GetDeviceLetter(1, nullptr, &m_status), MORVIK_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(m_status, MORVIK_STATUS_BAD_ARGUMENT);
    EXPECT_TRUE(daemon.requests().empty());
}

// Each thread's answer names its own address: no call receives another's answer.
TEST_F(MorvikCalls, CallsFromSeveralThreadsGetTheirOwnAnswers)
{
    FakeDaemon daemon([](const PellanRequest& request) {
        PellanResponse response;
        response.records = {{0, 0, "TargetName=" + request.address}};
        return answer(response);
    });
    constexpr int Threads = 8;
    constexpr int Calls = 25;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < Calls; ++i) {
                std::vector<unsigned char> buffer(MORVIK_DEVICE_LIST_BUFFER_SIZE);
                uint32_t count = 0, status = 0;
                std::string address = "#iscsi:192.0.2." + std::to_string(t) + ":" + std::to_string(1000 + i);
                uint32_t result = Morvik_Pellan_DeviceListQueryRemote(address.c_str(), buffer.data(),
                                                                      MORVIK_DEVICE_LIST_BUFFER_SIZE, &count, &status);
                if (result != MORVIK_OK || count != 1 || std::string(entryAt(buffer, 0).name) != "TargetName=" + address)
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(daemon.requests().size(), static_cast<size_t>(Threads * Calls));
}

}
