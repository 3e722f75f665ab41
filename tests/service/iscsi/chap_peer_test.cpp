// CHAP against a real initiator: libiscsi logs in to a small loopback responder that runs the
// key set and the authentication step the way the login does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <iscsi/iscsi.h>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "AllowEntry.h"
#include "ScsiBytes.h"
#include "common.h"
#include "LogonThrottle.h"
#include "iScsiChap.h"
#include "iScsiParams.h"

namespace {

// The initiator asks for this name. startAuthentication() doesn't look it up: a login with a
// non-empty TargetName gets device "E:", the device of the test's allow record.
constexpr const char* TargetName = "iqn.2026-12.example.halvex:host.spti:cddvd.e";
constexpr int Bhs = 48;
constexpr uint8_t TransitBit = 0x80;
// The next-stage value, in the low two bits of byte 1, that ends a login.
constexpr int FullFeature = 3;

// A stream may hand over a PDU in pieces, so the loop reads until size bytes have come. End of
// stream and an error both give false. A size of 0 returns true without reading, as a request
// without text needs.
bool readFull(int fd, void* buffer, size_t size)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (size) {
        ssize_t got = read(fd, p, size);
        if (got <= 0)
            return false;
        p += got;
        size -= size_t(got);
    }
    return true;
}

// MSG_NOSIGNAL turns a closed peer into a failed send; without it SIGPIPE would end the whole test
// process.
bool writeFull(int fd, const void* buffer, size_t size)
{
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    while (size) {
        ssize_t sent = send(fd, p, size, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        p += sent;
        size -= size_t(sent);
    }
    return true;
}

// One login of one connection, as the login engine runs it.
class LoginResponder {
public:
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname()
    // reads it back for portal(). The socket listens before the thread starts, so an initiator can
    // connect before serve() gets to accept. The thread starts last, when every member it uses is
    // set.
    LoginResponder(const ItemList& allowList, CritSection& serverLock) : m_allowList(allowList), m_lock(serverLock)
    {
        m_listen.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(bind(m_listen.fd(), reinterpret_cast<sockaddr*>(&address), length), 0);
        EXPECT_EQ(listen(m_listen.fd(), 1), 0);
        EXPECT_EQ(getsockname(m_listen.fd(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // finish() may have joined already, and joining twice throws.
    ~LoginResponder()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    std::string portal() const { return "127.0.0.1:" + std::to_string(m_port); }
    // After the initiator has gone.
    void finish() { m_thread.join(); }
    // The serving thread writes m_status and m_loggedIn without a lock, so both are read only
    // after finish() has joined it.
    uint16_t status() const { return m_status; }
    bool loggedIn() const { return m_loggedIn; }

private:
    // Runs on m_thread: takes one connection and answers request after request until the initiator
    // closes it, a write fails or a login status other than 0 has been sent.
    void serve()
    {
        // Without this limit a connection that never comes would leave accept4() waiting, and the
        // join with it.
        pollfd wait{m_listen.fd(), POLLIN, 0};
        if (poll(&wait, 1, 10000) != 1)
            return;
        Handle connection(accept4(m_listen.fd(), nullptr, nullptr, SOCK_CLOEXEC));
        uint8_t request[Bhs];
        while (readFull(connection.fd(), request, Bhs)) {
            // The data segment length is 24 bits, high byte first, and doesn't count the padding.
            // 45 bytes of text arrive as 48: all 48 are read to stay in step with the stream, but
            // only 45 are parsed.
            uint32_t length = uint32_t(request[5]) << 16 | uint32_t(request[6]) << 8 | request[7];
            std::vector<char> text((length + 3) & ~3u);
            if (!readFull(connection.fd(), text.data(), text.size()))
                return;
            std::string answer;
            uint8_t flags = handleRequest(request, text.data(), length, answer);
            if (!respond(connection.fd(), request, flags, answer) || m_status)
                return;
        }
    }

    // Returns the response's flags; m_status tells a failure.
    uint8_t handleRequest(const uint8_t* request, const char* text, uint32_t length, std::string& answer)
    {
        // Byte 1 holds the transit bit, the current stage in bits 2-3 and the next stage in bits
        // 0-1. 0x87 asks to go from stage 1 to stage 3.
        int csg = (request[1] >> 2) & 3;
        bool first = !m_params;
        if (first) {
            m_params.reset(iScsiParams::allocateDefault(KEY_SCOPE_CONNECTION | KEY_SCOPE_SESSION));
            // The initiator's ExpStatSN sets the number of the first response.
            m_statSn = getBe32(request + 28);
        }
        uint32_t stage = csg == 0 ? KEY_USAGE_SECURITY : KEY_USAGE_OPERATIONAL;
        uint32_t filter = stage | KEY_USAGE_LEADING | KEY_USAGE_BY_TARGET;
        // Taken before updateFromString() changes the key, so that startAuthentication() can
        // narrow an untouched AuthMethod and negotiate it afresh.
        iScsiParam copy(*m_params->find("AuthMethod", KEY_USAGE_BY_BOTH));
        if (m_params->updateFromString(text, length, filter)) {
            m_status = 0x0200;
            return 0;
        }
        if (first)
            startAuthentication(copy, csg);
        // The first request is judged in whatever stage it starts; otherwise a login that begins
        // past the security stage would never meet the check.
        if (first || csg == 0)
            m_status = m_chap->handleAuth(*m_params, m_counter);
        if (m_status)
            return 0;
        std::vector<char> buffer(8192);
        bool complete = false;
        int written = m_params->createKeys(buffer.data(), uint32_t(buffer.size()), filter, complete);
        EXPECT_GE(written, 0);
        answer.assign(buffer.data(), size_t(written));
        // The stage changes only if the initiator asked for it, createKeys() reports that it is
        // complete and, in the security stage, CHAP is done. Otherwise the answer repeats the
        // current stage with the transit bit clear, and the initiator sends another request.
        bool transit = (request[1] & TransitBit) && complete && (csg != 0 || m_chap->isDone());
        if (!transit)
            return uint8_t(csg << 2);
        m_loggedIn = (request[1] & 3) == FullFeature;
        return uint8_t(TransitBit | csg << 2 | (request[1] & 3));
    }

    // The first request's AuthMethod rules: narrowed to None without credentials, None when
    // the login starts past the security stage.
    void startAuthentication(iScsiParam& copy, int csg)
    {
        const iScsiParam* name = m_params->find("TargetName", KEY_USAGE_BY_BOTH);
        String target = name ? name->m_text : String();
        m_chap.emplace(ChapLogin{m_allowList, m_lock, target, target.isEmpty() ? "" : "E:", 1, 1, m_throttle, 0x0100007F});
        iScsiParam* method = m_params->find("AuthMethod", KEY_USAGE_BY_BOTH);
        // With no record for the device only None is left to choose, so an initiator that offers
        // CHAP as well still ends up with None.
        if (!m_chap->isRequired()) {
            copy.m_text = KeyWordNone;
            copy.m_acceptable = KeyWordNone;
        }
        copy.setStateNumber(KEY_STATE_TO_SEND);
        // If the initiator sent AuthMethod, its value is negotiated again, this time against the
        // narrowed copy. The result then replaces the key in the set, where handleAuth() and
        // createKeys() find it.
        if (method->stateNumber() != KEY_STATE_IDLE && !method->m_received.isEmpty()) {
            EXPECT_EQ(m_params->negotiateKey(copy, method->m_received), 0u);
        }
        method->copyFrom(copy);
        uint32_t state = method->stateNumber();
        if (csg != 0 && state != KEY_STATE_TO_ANSWER && state != KEY_STATE_DONE) {
            method->m_text = KeyWordNone;
            method->m_state = KEY_STATE_DONE | KEY_NONE;
        }
    }

    // Builds and sends the login response. A failure carries the status alone: no text, and the
    // sequence numbers stay 0.
    bool respond(int fd, const uint8_t* request, uint8_t flags, const std::string& answer)
    {
        uint8_t response[Bhs] = {0x23, flags};
        uint32_t length = m_status ? 0 : uint32_t(answer.size());
        response[5] = uint8_t(length >> 16);
        response[6] = uint8_t(length >> 8);
        response[7] = uint8_t(length);
        std::copy(request + 8, request + 20, response + 8); // ISID, TSIH, ITT
        // The last response of a login must give the new session a TSIH other than 0.
        if (m_loggedIn)
            response[15] = 1;
        if (!m_status) {
            // StatSN goes up by one per successful response. The request's CmdSN comes back as
            // ExpCmdSN, and MaxCmdSN is one above it.
            putBe32(response + 24, m_statSn++);
            putBe32(response + 28, getBe32(request + 24));
            putBe32(response + 32, getBe32(request + 24) + 1);
        }
        // Class and detail are one byte each: 0x0201 is sent as 2, then 1.
        response[36] = uint8_t(m_status >> 8);
        response[37] = uint8_t(m_status);
        ++m_counter;
        std::string padded = answer.substr(0, length);
        // The padding is zeros and isn't part of the length field: 5 bytes of text go out as 8
        // with a length of 5.
        padded.resize((length + 3) & ~3u, '\0');
        return writeFull(fd, response, Bhs) && writeFull(fd, padded.data(), padded.size());
    }

    // The list and the lock belong to the caller and must outlive the responder.
    const ItemList& m_allowList;
    CritSection& m_lock;
    // A throttle per responder, so failed logins of one row don't count against the next.
    LogonThrottle m_throttle;
    Handle m_listen;
    int m_port = 0;
    std::thread m_thread;
    // Null until the first request, which is how handleRequest() recognises it.
    std::unique_ptr<iScsiParams> m_params;
    std::optional<iScsiChap> m_chap;
    uint32_t m_counter = 0;
    uint32_t m_statSn = 0;
    uint16_t m_status = 0;
    bool m_loggedIn = false;
};

// A null user sets no credentials at all.
struct Initiator {
    const char* user;
    const char* secret;
    const char* targetUser; // mutual CHAP when set
    const char* targetSecret;
};

// The initiator's verdict and the responder's status.
struct LoginResult {
    bool loggedIn;
    // Stays 0 if the initiator itself broke off the login.
    uint16_t status;
    std::string error;
};

// Runs one login against a fresh responder and checks that both sides agree on the outcome.
LoginResult logIn(const ItemList& allowList, CritSection& lock, const Initiator& initiator)
{
    LoginResponder responder(allowList, lock);
    iscsi_context* context = iscsi_create_context("iqn.2026-12.example:peer-initiator");
    EXPECT_TRUE(context);
    iscsi_set_targetname(context, TargetName);
    iscsi_set_session_type(context, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(context, ISCSI_HEADER_DIGEST_NONE);
    iscsi_set_timeout(context, 10);
    if (initiator.user)
        iscsi_set_initiator_username_pwd(context, initiator.user, initiator.secret);
    if (initiator.targetUser)
        iscsi_set_target_username_pwd(context, initiator.targetUser, initiator.targetSecret);
    LoginResult result{};
    if (iscsi_connect_sync(context, responder.portal().c_str()) == 0)
        result.loggedIn = iscsi_login_sync(context) == 0;
    if (!result.loggedIn)
        result.error = iscsi_get_error(context);
    // Destroying the context closes the connection, which ends the read in serve(). It has to come
    // before finish(), which would otherwise wait for a thread that is still reading.
    iscsi_destroy_context(context);
    responder.finish();
    result.status = responder.status();
    EXPECT_EQ(responder.loggedIn(), result.loggedIn) << result.error;
    return result;
}

TEST(ChapPeer, LibiscsiLogsInOneWayAndMutual)
{
    // Logging is off for the test, and the old level is put back at the end.
    int level = LogLevel;
    LogLevel = 0;
    ItemList allowList;
    CritSection lock;
    AllowEntry* entry = new AllowEntry;
    entry->m_device = "E:";
    entry->m_chapPeerName = "peer-user";
    entry->m_chapPeerSecret = "peer-secret-123";
    entry->m_chapLocalName = "target-user";
    entry->m_chapLocalSecret = "target-secret-456";
    allowList.append(entry);

    struct Row {
        const char* name;
        Initiator initiator;
        bool loggedIn;
        uint16_t status;
    };
    // A known name with a wrong secret gives 0x0201, an unknown name 0x0202. When the initiator
    // expects another target secret, the target accepts the initiator and it is the initiator that
    // gives up, so the status stays 0 although nobody is logged in.
    const Row rows[] = {
        {"one-way", {"peer-user", "peer-secret-123", nullptr, nullptr}, true, 0},
        {"mutual", {"peer-user", "peer-secret-123", "target-user", "target-secret-456"}, true, 0},
        {"wrong secret", {"peer-user", "peer-secret-999", nullptr, nullptr}, false, 0x0201},
        {"unknown name", {"stranger", "peer-secret-123", nullptr, nullptr}, false, 0x0202},
        {"initiator expects another target secret", {"peer-user", "peer-secret-123", "target-user", "other-secret-789"},
         false, 0},
        {"no CHAP", {nullptr, nullptr, nullptr, nullptr}, false, 0x0201},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        LoginResult result = logIn(allowList, lock, row.initiator);
        EXPECT_EQ(result.loggedIn, row.loggedIn) << result.error;
        EXPECT_EQ(result.status, row.status);
    }

    SCOPED_TRACE("no record names the device");
    allowList.clear();
    // Without a record the target asks for no authentication, so the login works with credentials
    // and without them.
    EXPECT_TRUE(logIn(allowList, lock, {"peer-user", "peer-secret-123", nullptr, nullptr}).loggedIn);
    EXPECT_TRUE(logIn(allowList, lock, {nullptr, nullptr, nullptr, nullptr}).loggedIn);
    LogLevel = level;
}

}
