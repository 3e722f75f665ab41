#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "NotifySink.h"
#include "UniqueFd.h"

// A mail session kept open for every message of the channel, and opened again when the
// server dropped it.
class SmtpChannel : public NotifySink {
public:
    static constexpr int StepTimeoutMs = 30000;
    static constexpr size_t ReceiveSize = 2048;
    // A reply longer than this in lines or bytes is not a mail server's.
    static constexpr int ReplyLineLimit = 100;
    static constexpr size_t ReplyByteLimit = 8192;

    // Null without a host, or when an address holds a line break.
    static std::unique_ptr<SmtpChannel> make(const std::string& host, int port, const std::string& mailFrom,
                                             const std::string& recepient);

    void begin(int stopFd) override;
    bool deliver(const NotifyMessage& message, int stopFd) override;
    void end(int stopFd) override;

private:
    enum class Outcome { Sent, Refused, Broken, Stale };

    SmtpChannel(const std::string& host, uint16_t port, const std::string& mailFrom, const std::string& recepient);

    bool openSession(int stopFd);
    void dropSession();
    Outcome transaction(const NotifyMessage& message, int stopFd);
    // Sends `command` (none when empty) and reads the reply; Refused when its code is neither.
    Outcome exchange(const std::string& command, int expected, int alternative, int stopFd, const char* step);
    // -1 when no well-formed reply arrived.
    int readReply(int stopFd, std::string& text);
    void logFailure(const char* step, const std::string& detail) const;

    std::string m_host;
    uint16_t m_port;
    std::string m_mailFrom;
    std::string m_recepient;
    UniqueFd m_socket;
    // What arrived after the last complete reply line.
    std::string m_pending;
};
