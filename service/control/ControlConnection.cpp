#include "ControlConnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "ConfSettings.h"
#include "CrashDump.h"
#include "LogMessage.h"
#include "LogPeer.h"
#include "ProductText.h"
#include "RandomSource.h"
#include "SocketIo.h"
#include "TelnetListener.h"

namespace {

constexpr int ControlPriorityIndex = 3;
constexpr int NiceStepPerPriority = 5;

const char* codeLineOf(int result)
{
    switch (result) {
    case 0:
        return "200 Completed.";
    case 1:
        return "103 Syntax error(s) in the command.";
    case 2:
        return "104 Command rejected by the server.";
    default:
        return "105 Command failed because of an unknown reason.";
    }
}

// The message's own line ends are merged into the one empty line that closes every reply.
std::string closingPart(const String& message)
{
    std::string text(message.data(), size_t(message.length()));
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text.empty() ? std::string("\n") : text + "\n\n";
}

}

ControlConnection::ControlConnection(TelnetListener& listener, int socket, PeerAdmission::Place place)
    : m_listener(listener), m_server(listener.server()), m_socket(socket), m_startMs(monotonicMs()),
      m_lastActivityMs(m_startMs), m_logonPlace(place), m_random(RandomSource::create())
{
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &length) == 0)
        m_peerAddress = peer.sin_addr.s_addr;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &m_peerAddress, text, sizeof text);
    m_peerText = text;
    if (!m_thread.start(0, &ControlConnection::threadEntry, this))
        leaveLogon(false);
}

ControlConnection::~ControlConnection()
{
    stop(Infinite);
    leaveLogon(false);
}

void ControlConnection::leaveLogon(bool loggedOn)
{
    if (PeerAdmission::Place place = m_logonPlace.exchange(0))
        m_listener.logons().leave(place, monotonicMs(), loggedOn);
}

// Lines that are no logon, failed tries and lines sent behind a logon that waits are not what
// an administrator does before logging on: such a connection gives up its place first.
void ControlConnection::markLogon()
{
    if (PeerAdmission::Place place = m_logonPlace.load())
        m_listener.logons().marked(place);
}

void ControlConnection::setAuthenticated()
{
    m_authenticated = true;
    m_listener.throttle().succeeded(m_peerAddress);
    leaveLogon(true);
}

uint32_t ControlConnection::threadEntry(void* parameter)
{
    auto* connection = static_cast<ControlConnection*>(parameter);
    LogPeerScope logPeer(connection->m_peerAddress);
    guardThread([connection] { connection->processConnection(); },
                [](unsigned) {
                    LOG_ALWAYS(LogConf, "*** Control connection thread is terminated because of an exception!");
                    _exit(1);
                },
                CrashReport::Skip);
    return 0;
}

bool ControlConnection::stop(uint32_t waitMs)
{
    FUNC_TRACE("ControlConnection::stop");
    if (m_socket.isOk())
        ::shutdown(m_socket.get(), SHUT_RDWR);
    if (!m_thread.isOk())
        return true;
    if (waitOne(m_thread, waitMs) != 0)
        return false;
    m_thread = Thread();
    return true;
}

void ControlConnection::applyPriority()
{
    int priority = ThreadPriority[ControlPriorityIndex];
    if (priority == 0)
        return;
    setpriority(PRIO_PROCESS, id_t(gettid()), -priority * NiceStepPerPriority);
    // What the thread got: without the right to raise it, or beyond the range, it differs.
    int resulting = -getpriority(PRIO_PROCESS, id_t(gettid())) / NiceStepPerPriority;
    LOG(2, LogConf, "Control thread priority: %d", resulting);
}

void ControlConnection::processConnection()
{
    FUNC_TRACE("ControlConnection::processConnection");
    applyPriority();
    // The grace to read the banner and type counts from the banner, however late this thread
    // ran; set before it goes out, so that no newcomer after it finds the place older.
    if (PeerAdmission::Place place = m_logonPlace.load())
        m_listener.logons().heard(place, monotonicMs());
    std::string banner = std::string("\x1b[2J") + ProductLine + "\n" + NoticeLine + "\n\n\n";
    sendText(banner.data(), banner.size());
    std::vector<uint8_t> buffer(LineLimit);
    std::string line;
    line.reserve(LineLimit);
    bool tooLong = false;
    bool goOn = true;
    while (goOn) {
        int received = receive(buffer.data(), LineLimit);
        if (received <= 0)
            break;
        goOn = takeBytes(buffer.data(), received, line, tooLong);
    }
    if (logEnabled(1, LogConf))
        LOG_LIMITED(m_listener.connectionLines(), LogConf, "Control connection closed.");
    ::shutdown(m_socket.get(), SHUT_RDWR);
    leaveLogon(false);
}

// What came behind the line that switched the encrypted mode on was sent before the peer
// could know the key: it is never run, least of all with the rights that line gave.
bool ControlConnection::takeBytes(const uint8_t* bytes, int count, std::string& line, bool& tooLong)
{
    bool plain = !m_cryptoMode;
    for (int i = 0; i < count; ++i) {
        m_bytesBehind = i + 1 < count;
        if (!takeByte(bytes[i], line, tooLong))
            return false;
        if (plain && m_cryptoMode) {
            if (i + 1 < count)
                LOG_PEER(1, LogConf, "%d bytes behind the switch to the encrypted mode dropped.", count - i - 1);
            return true;
        }
    }
    return true;
}

bool ControlConnection::takeByte(uint8_t byte, std::string& line, bool& tooLong)
{
    if (Echo)
        sendText(reinterpret_cast<const char*>(&byte), 1);
    if (line.size() >= size_t(LineLimit))
        tooLong = true;
    if (tooLong) {
        if (byte == '\n') {
            doLongCommand();
            tooLong = false;
            line.clear();
        }
        return true;
    }
    if (byte >= 0x20 && byte != 0x7F) {
        line.push_back(char(byte));
        return true;
    }
    if (byte == '\b' && !line.empty())
        line.pop_back();
    if (byte != '\n')
        return true;
    String text;
    text.assign(line.data(), int(line.size()));
    line.clear();
    return processCommand(text) && !m_peerGone;
}

int ControlConnection::receive(uint8_t* buffer, int size)
{
    return m_cryptoMode ? recvEncrypted(buffer, size) : receivePlain(buffer, size);
}

// Waits for bytes or for the listener's stop, which a blocked recv would not notice.
int ControlConnection::receivePlain(uint8_t* buffer, int size)
{
    pollfd fds[2] = {{m_socket.get(), POLLIN, 0}, {m_listener.stopEvent().waitFd(), POLLIN, 0}};
    for (;;) {
        int ready = ::poll(fds, 2, timeLeftMs());
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready == 0) {
            logTimeout();
            return 0;
        }
        if (ready < 0 || (fds[1].revents & POLLIN))
            return 0;
        ssize_t got = ::recv(m_socket.get(), buffer, size_t(size), 0);
        if (got < 0 && errno == EINTR)
            continue;
        m_lastActivityMs = monotonicMs();
        return int(got);
    }
}

int ControlConnection::timeLeftMs() const
{
    const ControlLimits& limits = m_listener.limits();
    int64_t deadline = m_authenticated ? m_lastActivityMs + limits.idleTimeoutMs : m_startMs + limits.logonTimeoutMs;
    int64_t left = deadline - monotonicMs();
    return left > 0 ? int(left) : 0;
}

void ControlConnection::logTimeout()
{
    const ControlLimits& limits = m_listener.limits();
    if (m_authenticated)
        LOG_PEER(1, LogConf, "Control connection from %s idle for %u s: closed.", m_peerText.data(),
            unsigned(limits.idleTimeoutMs / 1000));
    else
        LOG_LIMITED(m_listener.peerLines(), LogConf, "Control connection from %s not logged on within %u s: closed.",
                    m_peerText.data(), unsigned(limits.logonTimeoutMs / 1000));
}

int ControlConnection::recvEncrypted(uint8_t* buffer, int size)
{
    FUNC_TRACE("ControlConnection::recvEncrypted");
    ControlFrameReader reader(m_cipher, size_t(size));
    uint8_t piece[2 * ControlBlockSize];
    while (size_t wanted = reader.wanted()) {
        LOG_PEER(3, LogConf, "recv: reading %d bytes...", int(wanted));
        int got = receivePlain(piece, int(wanted));
        if (got <= 0) {
            LOG_PEER(3, LogConf, "recv returned (%d)", got);
            return got;
        }
        reader.take(piece, size_t(got));
    }
    if (reader.state() != ControlFrameReader::State::Done) {
        LOG_PEER_ALWAYS(LogConf, "*ERROR* Received corrupted data!");
        return 0;
    }
    const std::string& payload = reader.payload();
    std::copy(payload.begin(), payload.end(), buffer);
    LOG_PEER(3, LogConf, "ctrl:(cr) received %d bytes", int(payload.size()));
    return int(payload.size());
}

bool ControlConnection::sendRaw(const void* bytes, size_t length)
{
    int wake = m_listener.stopEvent().waitFd();
    return sendAll(m_socket.get(), bytes, length, &wake, 1) == long(length);
}

bool ControlConnection::sendEncrypted(const char* bytes, size_t length)
{
    FUNC_TRACE("ControlConnection::sendEncrypted");
    LOG_PEER(3, LogConf, "ctrl:(cr) sending %d bytes", int(length));
    std::string frame = m_cipher.seal(bytes, length, *m_random);
    return sendRaw(frame.data(), frame.size());
}

bool ControlConnection::sendText(const char* bytes, size_t length)
{
    std::string text;
    text.reserve(length + length / 8 + 2);
    for (size_t i = 0; i < length; ++i) {
        if (bytes[i] == '\n')
            text.push_back('\r');
        text.push_back(bytes[i]);
    }
    return m_cryptoMode ? sendEncrypted(text.data(), text.size()) : sendRaw(text.data(), text.size());
}

void ControlConnection::reply(const char* codeLine, const char* text)
{
    std::string whole = std::string(codeLine) + "\n\n" + closingPart(String(text));
    sendText(whole.data(), whole.size());
}

void ControlConnection::replyResult(int result, const ItemList& list, const String& message)
{
    std::string whole = std::string(codeLineOf(result)) + "\n";
    // Lines that do not fit are cut; the empty lines that close the reply always go out.
    for (ListWalk<ParamItem> walk(list); walk; walk.advance()) {
        std::string line = std::string((*walk)->name.data()) + "=\"" + (*walk)->value.data() + "\"\n";
        if (whole.size() + line.size() + 3 > size_t(ReplyLimit))
            break;
        whole += line;
    }
    whole += "\n";
    std::string tail = closingPart(message);
    size_t left = size_t(ReplyLimit) - whole.size();
    if (tail.size() > left)
        tail = tail.substr(0, left - 2) + "\n\n";
    whole += tail;
    sendText(whole.data(), whole.size());
}
