// The mail channel's dialogue, as a mail server reaches it: each input is the byte stream a
// server sends on the loopback session that carries one mail, from the greeting to the reply
// to QUIT; the stream ends after the input. The channel runs on its worker as the service runs it.
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ChannelWorker.h"
#include "FuzzLog.h"
#include "PlaybackServer.h"
#include "PrivateLoopback.h"
#include "SmtpChannel.h"

namespace {

// What the worker's channel made of its one message.
class WatchedSink : public NotifySink {
public:
    WatchedSink(std::unique_ptr<NotifySink> channel, std::atomic<int>& delivered)
        : m_channel(std::move(channel)), m_delivered(delivered)
    {
    }
    void begin(int stopFd) override { m_channel->begin(stopFd); }
    bool deliver(const NotifyMessage& message, int stopFd) override
    {
        bool sent = m_channel->deliver(message, stopFd);
        m_delivered = sent ? 1 : 0;
        return sent;
    }
    void end(int stopFd) override { m_channel->end(stopFd); }

private:
    std::unique_ptr<NotifySink> m_channel;
    std::atomic<int>& m_delivered;
};

// The reply codes of the stream as RFC 5321 reads it: lines end in LF (a CR before it is part of
// the ending), a reply is its lines up to one whose code is followed by a space or nothing, and
// every line of a reply carries the same code. 0 stands for a reply that is not well formed, and
// the codes end there.
std::vector<int> replyCodes(const std::string& stream)
{
    std::vector<int> codes;
    int code = -1;
    for (size_t at = 0; at < stream.size();) {
        size_t end = stream.find('\n', at);
        if (end == std::string::npos)
            break;
        std::string line = stream.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        bool wellFormed = line.size() >= 3 && std::isdigit((unsigned char)line[0]) &&
                          std::isdigit((unsigned char)line[1]) && std::isdigit((unsigned char)line[2]) &&
                          (line.size() == 3 || line[3] == ' ' || line[3] == '-');
        int lineCode = wellFormed ? std::stoi(line.substr(0, 3)) : 0;
        if (!wellFormed || (code >= 0 && lineCode != code)) {
            codes.push_back(0);
            break;
        }
        code = lineCode;
        if (line.size() == 3 || line[3] == ' ') {
            codes.push_back(code);
            code = -1;
        }
    }
    return codes;
}

// The replies that let a mail through, in order: greeting, HELO, MAIL FROM, RCPT TO, DATA and
// the mail's end; RCPT TO may also be forwarded (251).
bool allowed(const std::vector<int>& codes, size_t steps)
{
    static const int Needed[] = {220, 250, 250, 250, 354, 250};
    if (codes.size() < steps)
        return false;
    for (size_t i = 0; i < steps; ++i)
        if (codes[i] != Needed[i] && !(i == 3 && codes[i] == 251))
            return false;
    return true;
}

[[noreturn]] void fail(const char* what, const std::string& sent)
{
    std::fprintf(stderr, "%s; the channel sent:\n%s\n", what, sent.c_str());
    std::abort();
}

}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    enterPrivateLoopback();
    quietFuzzLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char MailEnd[] = "\r\n.\r\n";
    static PlaybackServer* server = new PlaybackServer;
    std::atomic<int> delivered{-1};
    auto channel =
        SmtpChannel::make("127.0.0.1", server->play(data, size), "service@example.org", "operator@example.org");
    std::unique_ptr<ChannelWorker> worker =
        ChannelWorker::start(std::make_unique<WatchedSink>(std::move(channel), delivered));
    if (!worker)
        fail("no worker", "");
    worker->send(NotifyMessage("Notification from iSCSI service at fuzz", "Service has started\n.\n.hidden\nlast"));
    if (worker->close() != 0)
        fail("a server that ended its stream held the worker past its drain time", "");
    const std::string& sent = server->finish();
    std::vector<int> codes = replyCodes(std::string(reinterpret_cast<const char*>(data), size));
    if (sent.find("\r\nSubject: ") != std::string::npos && !allowed(codes, 5))
        fail("the mail went out without the server's consent to DATA", sent);
    if (delivered == 1 && !allowed(codes, 6))
        fail("a mail counts as delivered that the server's replies did not accept", sent);
    if (delivered == 1 && sent.find(MailEnd) == std::string::npos)
        fail("a mail counts as delivered before its end was sent", sent);
    return 0;
}
