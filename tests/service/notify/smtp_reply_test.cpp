#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "LogLines.h"
#include "ScriptedSmtp.h"
#include "SmtpChannel.h"

namespace {

// The reply a scripted server gives to each command when a case does not say otherwise.
std::string usualReply(const std::string& line)
{
    if (line == "DATA")
        return "354 go ahead\r\n";
    if (line == "QUIT")
        return "221 bye\r\n";
    return "250 ok\r\n";
}

bool startsWith(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

}

TEST(SmtpReply, AReplyWhoseLinesCarryDifferentCodesAcceptsNothing)
{
    // The first line refuses and the last accepts; the channel goes no further than that step.
    struct Case {
        const char* step;
        const char* command;
        const char* reply;
        const char* notSent;
    } cases[] = {
        {"the greeting", "", "554-no service here\r\n220 ready", "HELO "},
        {"HELO", "HELO ", "501-who are you\r\n250 hello\r\n", "MAIL FROM:"},
        {"MAIL FROM", "MAIL FROM:", "553-not you\r\n250 ok\r\n", "RCPT TO:"},
        {"RCPT TO", "RCPT TO:", "550-5.1.1 no such user\r\n250 ok\r\n", "DATA"},
        {"DATA", "DATA", "554-no mail now\r\n354 go ahead\r\n", "From: "},
        {"the mail's end", ".", "552-too big\r\n250 queued\r\n", "QUIT"},
    };
    for (const Case& c : cases) {
        LogLines log;
        std::string command = c.command;
        bool greeting = command.empty();
        ScriptedSmtp server(greeting ? c.reply : "220 scripted", [&](const std::string& line) {
            return !greeting && startsWith(line, command) ? std::string(c.reply) : usualReply(line);
        }, 1);
        auto channel = ::SmtpChannel::make("127.0.0.1", server.port(), "service@example.org", "operator@example.org");
        ASSERT_TRUE(channel) << c.step;
        EXPECT_FALSE(channel->deliver(NotifyMessage("subject", "body"), -1)) << c.step;
        channel->end(-1);
        channel.reset();
        std::vector<std::string> lines = server.finish();
        for (const std::string& line : lines)
            EXPECT_FALSE(startsWith(line, c.notSent)) << c.step << ": " << line;
        EXPECT_TRUE(log.contains(std::string("at ") + c.step + ": malformed reply '")) << c.step << "\n" << log.all();
    }
}
