#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "LogLines.h"
#include "TempFolder.h"
#include "FreePort.h"
#include "NotifyLibrary.h"
#include "PeerProcess.h"
#include "ScriptedSmtp.h"
#include "SmtpData.h"

namespace {

const char Python[] = "/usr/bin/python3";

bool accepts(int port)
{
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopbackAddress(port);
    bool done = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return done;
}

// aiosmtpd storing every mail it takes in a maildir of its own.
class Aiosmtpd {
public:
    Aiosmtpd(const TempFolder& folder, const std::string& name, int port)
        : m_folder(folder.file(name)), m_output(folder.file(name + ".out")), m_port(port),
          m_process({Python, "-m", "aiosmtpd", "-n", "-c", "aiosmtpd.handlers.Mailbox", "-l",
                     "127.0.0.1:" + std::to_string(port), m_folder},
                    m_output)
    {
    }
    bool ready() const { return m_process.started() && eventually([this] { return accepts(m_port); }); }
    std::vector<std::string> mails() const { return filesIn(m_folder + "/new"); }
    std::string output() const { return readAll(m_output); }

private:
    std::string m_folder;
    std::string m_output;
    int m_port;
    PeerProcess m_process;
};

std::string smtpInit(int port, const char* mailFrom = "service@example.org")
{
    return std::string("smtp|operator@example.org|") + mailFrom + "|127.0.0.1|" + std::to_string(port);
}

class SmtpChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(access(Python, X_OK), 0) << "the mail peer needs " << Python << " with aiosmtpd (tools/setup)";
    }

    LogLines log;
    NotifyLibraryUse library;
    TempFolder folder;
};

}

TEST(SmtpData, BodyLinesEndInCrLfAndLeadingDotsAreDoubled)
{
    struct Case { const char* body; const char* data; };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a\n.\nb", "a\r\n..\r\nb"},
        {".start", "..start"},
        {"x\r\n.y", "x\r\n..y"},
        {"x\r.y\n\nz", "x\r\n..y\r\n\r\nz"},
        {"no . dot. at start", "no . dot. at start"},
        {"trailing\n", "trailing\r\n"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(smtpDataText(c.body), c.data) << c.body;
    EXPECT_EQ(smtpHeaderText("one\r\nBcc: x"), "one  Bcc: x");
}

TEST_F(SmtpChannel, TheMailServerStoresEnvelopeHeadersAndBody)
{
    int port = freePort();
    Aiosmtpd server(folder, "mail", port);
    ASSERT_TRUE(server.ready()) << server.output();
    Notifier* notifier = nullptr;
    ASSERT_EQ(notifyOpen(&notifier, smtpInit(port).c_str()), 0);
    const char body[] = "Thu,Dec 17,2026 02:05:09 PM\tService has started\n.\n.hidden\nlast";
    ASSERT_EQ(notifySend(notifier, "Notification from iSCSI service at host.example", body), 0);
    EXPECT_EQ(notifyClose(notifier), 0);

    std::vector<std::string> mails = server.mails();
    ASSERT_EQ(mails.size(), 1u) << server.output() << log.all();
    std::string mail = readAll(mails[0]);
    std::cout << "stored by aiosmtpd:\n" << mail << "\n";
    for (const char* line : {"X-MailFrom: service@example.org\n", "X-RcptTo: operator@example.org\n",
                             "From: <service@example.org>\n", "To: <operator@example.org>\n",
                             "Subject: Notification from iSCSI service at host.example\n"})
        EXPECT_NE(mail.find(line), std::string::npos) << line << " in\n" << mail;
    size_t blank = mail.find("\n\n");
    ASSERT_NE(blank, std::string::npos) << mail;
    EXPECT_EQ(mail.substr(blank + 2), std::string(body) + "\n");
}

TEST_F(SmtpChannel, ADroppedSessionIsOpenedAgainForTheNextMail)
{
    int port = freePort();
    auto first = std::make_unique<Aiosmtpd>(folder, "first", port);
    ASSERT_TRUE(first->ready()) << first->output();
    Notifier* notifier = nullptr;
    ASSERT_EQ(notifyOpen(&notifier, smtpInit(port).c_str()), 0);
    ASSERT_EQ(notifySend(notifier, "s", "one"), 0);
    ASSERT_TRUE(eventually([&] { return first->mails().size() == 1; })) << first->output() << log.all();
    first.reset();

    Aiosmtpd second(folder, "second", port);
    ASSERT_TRUE(second.ready()) << second.output();
    ASSERT_EQ(notifySend(notifier, "s", "two"), 0);
    EXPECT_EQ(notifyClose(notifier), 0);
    std::vector<std::string> mails = second.mails();
    ASSERT_EQ(mails.size(), 1u) << second.output() << log.all();
    EXPECT_NE(readAll(mails[0]).find("\n\ntwo\n"), std::string::npos) << readAll(mails[0]);
    EXPECT_TRUE(log.contains("was dropped; opening it again.")) << log.all();
}

TEST_F(SmtpChannel, AReplyCodeThatRefusesIsLoggedAndTheTransactionReset)
{
    int rcptCount = 0;
    ScriptedSmtp server("220 scripted", [&](const std::string& line) -> std::string {
        if (line.rfind("HELO ", 0) == 0)
            return "250-scripted greets you\r\n250 HELP\r\n";
        if (line.rfind("RCPT TO:", 0) == 0)
            return ++rcptCount == 1 ? "550 5.1.1 no such user\r\n" : "250 ok\r\n";
        if (line == "DATA")
            return "354 go ahead\r\n";
        if (line == ".")
            return "250 queued\r\n";
        if (line == "QUIT")
            return "221 bye\r\n";
        return "250 ok\r\n";
    });
    Notifier* notifier = nullptr;
    ASSERT_EQ(notifyOpen(&notifier, smtpInit(server.port()).c_str()), 0);
    ASSERT_EQ(notifySend(notifier, "first", "refused"), 0);
    ASSERT_EQ(notifySend(notifier, "second", "taken"), 0);
    EXPECT_EQ(notifyClose(notifier), 0);
    std::vector<std::string> lines = server.finish();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("HELO ", 0), 0u) << lines[0];
    std::vector<std::string> rest(lines.begin() + 1, lines.end());
    std::vector<std::string> expected = {
        "MAIL FROM:<service@example.org>", "RCPT TO:<operator@example.org>", "RSET",
        "MAIL FROM:<service@example.org>", "RCPT TO:<operator@example.org>", "DATA",
        "From: <service@example.org>", "To: <operator@example.org>", "Subject: second", "", "taken", ".", "QUIT"};
    EXPECT_EQ(rest, expected);
    std::string error = "*ERROR* SMTP 127.0.0.1:" + std::to_string(server.port()) +
                        " at RCPT TO: answered '550 5.1.1 no such user'";
    EXPECT_TRUE(log.contains(error)) << log.all();
}

TEST_F(SmtpChannel, ARefusingGreetingLeavesNoSession)
{
    ScriptedSmtp server("554 no service here", [](const std::string&) { return std::string("250 ok\r\n"); });
    Notifier* notifier = nullptr;
    ASSERT_EQ(notifyOpen(&notifier, smtpInit(server.port()).c_str()), 0);
    ASSERT_EQ(notifySend(notifier, "s", "lost"), 0);
    EXPECT_EQ(notifyClose(notifier), 0);
    EXPECT_TRUE(server.finish().empty());
    EXPECT_TRUE(log.contains("at the greeting: answered '554 no service here'")) << log.all();
}

TEST_F(SmtpChannel, AddressesWithLineBreaksOrNoHostAreRefused)
{
    Notifier* notifier = nullptr;
    EXPECT_EQ(notifyOpen(&notifier, "smtp|operator@example.org|s@example.org\r\nRCPT TO:<x@y>|127.0.0.1|25"), 1);
    EXPECT_EQ(notifyOpen(&notifier, "smtp|operator@example.org\n|s@example.org|127.0.0.1|25"), 1);
    EXPECT_EQ(notifyOpen(&notifier, "smtp|operator@example.org|s@example.org"), 1);
    EXPECT_EQ(notifier, nullptr);
}

TEST_F(SmtpChannel, ASilentServerHoldsOnlyTheWorkerWhichTheCloseWakes)
{
    // Connections complete in the backlog, but no greeting ever comes.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    ASSERT_EQ(::listen(silent, 4), 0);
    Notifier* notifier = nullptr;
    ASSERT_EQ(notifyOpen(&notifier, smtpInit(ntohs(address.sin_port)).c_str()), 0);
    for (const char* body : {"one", "two", "three"})
        EXPECT_EQ(notifySend(notifier, "s", body), 0);
    EXPECT_EQ(notifyClose(notifier), 1);
    EXPECT_TRUE(log.contains("at the greeting: no reply: ")) << log.all();
    EXPECT_FALSE(log.contains("did not stop")) << log.all();
    ::close(silent);
}
