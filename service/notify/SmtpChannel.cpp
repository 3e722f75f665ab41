#include "SmtpChannel.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <unistd.h>

#include "LogMessage.h"
#include "NotifySocket.h"
#include "Parse.h"
#include "PeerText.h"
#include "SharedLineRateLimit.h"
#include "SmtpData.h"

namespace {

constexpr int GreetingCode = 220;
constexpr int ClosingCode = 221;
constexpr int OkCode = 250;
constexpr int ForwardCode = 251;
constexpr int DataCode = 354;
constexpr int UnavailableCode = 421;

bool hasLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

// The host as a dotted address, else the first IPv4 address of a look-up.
bool resolve(const std::string& host, uint32_t& address)
{
    in_addr dotted{};
    if (inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
        address = dotted.s_addr;
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

// The code of a reply line ("250", "250 text" or "250-text"), or -1 when it is none.
int replyLineCode(const std::string& line)
{
    if (line.size() < 3 || !std::isdigit((unsigned char)line[0]) || !std::isdigit((unsigned char)line[1]) ||
        !std::isdigit((unsigned char)line[2]))
        return -1;
    if (line.size() > 3 && line[3] != ' ' && line[3] != '-')
        return -1;
    return (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
}

std::string localHostName()
{
    char name[260] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

}

std::unique_ptr<SmtpChannel> SmtpChannel::make(const std::string& host, int port, const std::string& mailFrom,
                                               const std::string& recepient)
{
    if (host.empty() || hasLineBreak(host) || hasLineBreak(mailFrom) || hasLineBreak(recepient))
        return nullptr;
    return std::unique_ptr<SmtpChannel>(new SmtpChannel(host, uint16_t(port & 0xFFFF), mailFrom, recepient));
}

SmtpChannel::SmtpChannel(const std::string& host, uint16_t port, const std::string& mailFrom,
                         const std::string& recepient)
    : m_host(host), m_port(port), m_mailFrom(mailFrom), m_recepient(recepient)
{
}

void SmtpChannel::begin(int stopFd)
{
    openSession(stopFd);
}

bool SmtpChannel::deliver(const NotifyMessage& message, int stopFd)
{
    bool kept = m_socket.isOk();
    if (!kept && !openSession(stopFd))
        return false;
    Outcome outcome = transaction(message, stopFd);
    if (outcome == Outcome::Stale && kept) {
        LOG(1, LogNtfy, "SMTP session with %s:%d was dropped; opening it again.", m_host.c_str(), m_port);
        dropSession();
        if (!openSession(stopFd))
            return false;
        outcome = transaction(message, stopFd);
    }
    if (outcome == Outcome::Broken || outcome == Outcome::Stale)
        dropSession();
    return outcome == Outcome::Sent;
}

void SmtpChannel::end(int stopFd)
{
    if (!m_socket.isOk())
        return;
    exchange("QUIT\r\n", ClosingCode, ClosingCode, stopFd, "QUIT");
    dropSession();
}

bool SmtpChannel::openSession(int stopFd)
{
    uint32_t address = 0;
    if (!resolve(m_host, address)) {
        logFailure("connect", "no such host");
        return false;
    }
    m_socket = connectWithin(address, m_port, stopFd, StepTimeoutMs);
    if (!m_socket.isOk()) {
        logFailure("connect", systemErrorText(errno).data());
        return false;
    }
    m_pending.clear();
    if (exchange("", GreetingCode, GreetingCode, stopFd, "the greeting") != Outcome::Sent ||
        exchange("HELO " + localHostName() + "\r\n", OkCode, OkCode, stopFd, "HELO") != Outcome::Sent) {
        dropSession();
        return false;
    }
    return true;
}

void SmtpChannel::dropSession()
{
    m_socket.reset();
    m_pending.clear();
}

SmtpChannel::Outcome SmtpChannel::transaction(const NotifyMessage& message, int stopFd)
{
    Outcome outcome = exchange("MAIL FROM:<" + m_mailFrom + ">\r\n", OkCode, OkCode, stopFd, "MAIL FROM");
    if (outcome == Outcome::Broken)
        return Outcome::Stale;
    if (outcome == Outcome::Sent)
        outcome = exchange("RCPT TO:<" + m_recepient + ">\r\n", OkCode, ForwardCode, stopFd, "RCPT TO");
    if (outcome == Outcome::Sent)
        outcome = exchange("DATA\r\n", DataCode, DataCode, stopFd, "DATA");
    if (outcome == Outcome::Refused) {
        // The session stays usable once the refused transaction is reset.
        return exchange("RSET\r\n", OkCode, OkCode, stopFd, "RSET") == Outcome::Sent ? Outcome::Refused
                                                                                     : Outcome::Broken;
    }
    if (outcome != Outcome::Sent)
        return outcome;
    std::string mail = "From: <" + m_mailFrom + ">\r\nTo: <" + m_recepient + ">\r\nSubject: " +
                       smtpHeaderText(message.subject) + "\r\n\r\n" + smtpDataText(message.body) + "\r\n.\r\n";
    return exchange(mail, OkCode, OkCode, stopFd, "the mail's end");
}

SmtpChannel::Outcome SmtpChannel::exchange(const std::string& command, int expected, int alternative, int stopFd,
                                           const char* step)
{
    if (!command.empty() && !sendWithin(m_socket.get(), command, stopFd, StepTimeoutMs)) {
        logFailure(step, std::string("sending failed: ") + systemErrorText(errno).data());
        return Outcome::Broken;
    }
    std::string reply;
    int code = readReply(stopFd, reply);
    if (code < 0) {
        logFailure(step, reply);
        return Outcome::Broken;
    }
    if (code == expected || code == alternative)
        return Outcome::Sent;
    logFailure(step, std::string("answered '") + peerText(reply.data(), int(reply.size())).data() + "'");
    return code == UnavailableCode ? Outcome::Broken : Outcome::Refused;
}

int SmtpChannel::readReply(int stopFd, std::string& text)
{
    text.clear();
    int code = -1;
    for (int lines = 0; lines < ReplyLineLimit;) {
        size_t end = m_pending.find('\n');
        if (end == std::string::npos) {
            if (m_pending.size() > ReplyByteLimit) {
                text = "reply line too long";
                return -1;
            }
            char buffer[ReceiveSize];
            long received = receiveWithin(m_socket.get(), buffer, sizeof buffer, stopFd, StepTimeoutMs);
            if (received <= 0) {
                text = received == 0 ? "connection closed by the server"
                                     : std::string("no reply: ") + systemErrorText(errno).data();
                return -1;
            }
            m_pending.append(buffer, size_t(received));
            continue;
        }
        std::string line = m_pending.substr(0, end);
        m_pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        ++lines;
        int lineCode = replyLineCode(line);
        // Every line of a reply carries its code: "550-" then "250 " is no acceptance.
        if (lineCode < 0 || (code >= 0 && lineCode != code)) {
            text = std::string("malformed reply '") + peerText(line.data(), int(line.size())).data() + "'";
            return -1;
        }
        code = lineCode;
        text = line;
        if (line.size() == 3 || line[3] == ' ')
            return code;
    }
    text = "reply of too many lines";
    return -1;
}

void SmtpChannel::logFailure(const char* step, const std::string& detail) const
{
    LOG_PEER_ALWAYS(LogNtfy, "*ERROR* SMTP %s:%d at %s: %s", m_host.c_str(), m_port, step, detail.c_str());
}
