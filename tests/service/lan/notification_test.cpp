#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "ConfTestSupport.h"
#include "LogLines.h"
#include "PeerProcess.h"
#include "TempFolder.h"
#include "FreePort.h"
#include "ConfCommand.h"
#include "ConfTokenizer.h"
#include "Notification.h"
#include "ObjectId.h"
#include "iScsiServer.h"

namespace {

std::string valueOf(const ItemList& items, const char* name)
{
    for (ListWalk<ParamItem> walk(items); walk; walk.advance())
        if ((*walk)->name.equals(name))
            return (*walk)->value.data();
    return "<none>";
}

class Notifications : public ::testing::Test {
protected:
    // The command after the server applied it.
    ConfCommand& apply(const std::string& line, int& result, String& message)
    {
        commands.push_back(std::make_unique<ConfCommand>());
        ConfTokenizer tokenizer(line.c_str());
        String error;
        EXPECT_EQ(commands.back()->parse(tokenizer, error), 0) << line << ": " << error.data();
        result = server.addNotification(*commands.back(), message);
        return *commands.back();
    }
    static const Notification* made(const ConfCommand& command)
    {
        return static_cast<const Notification*>(command.m_object);
    }

    // Channel workers log too: this capture takes lines from any thread.
    LogLines log;
    std::vector<std::unique_ptr<ConfCommand>> commands;
    iScsiServer server{""};
};

}

TEST_F(Notifications, OptionTable)
{
    struct Case {
        const char* line;
        int result;
        const char* message;
        uint32_t mask;
    };
    const Case cases[] = {
        {"notification", 1, "Missing 'recepient", 0},
        {"notification -type:file", 1, "Missing 'recepient", 0},
        {"notification -recepient:\"/tmp/x\"", 1, "Missing 'type", 0},
        {"notification -type:smtp -recepient:a@b.example", 1, "Missing 'mailFrom", 0},
        {"notification -type:smtp -recepient:a@b.example -mailFrom:c@d.example", 1, "Missing 'smtpHost", 0},
        {"notification -type:smtp -recepient:a@b.example -mailFrom:c@d.example -smtpHost:127.0.0.1", 1,
         "Missing 'smtpPort", 0},
        {"notification -type:file -recepient:x -events:\"1|x\"", 1, "unexpected token x", 0},
        {"notification -type:file -recepient:x -events:\"0\"", 1, "unexpected token 0", 0},
        {"notification -events:\"1|two\" -type:file", 1, "unexpected token two", 0},
        // Upper case escapes the mail checks; the library then has no host to open.
        {"notification -type:SMTP -recepient:a@b.example", 0, "Notification 'SMTP' loaded successfully.", 0},
        {"notification -type:pager -recepient:x -events:\"9\"", 0, "Notification 'pager' loaded successfully.", 0},
        {"notification -type:pager -recepient:x -events:\"1|6\" -events:\" +3\"", 0,
         "Notification 'pager' loaded successfully.", 0x15},
        {"notification -type:pager -recepient:x -events:\"-2|7|\"", 0, "Notification 'pager' loaded successfully.", 0x20},
    };
    for (const Case& c : cases) {
        int result = -1;
        String message;
        ConfCommand& command = apply(c.line, result, message);
        EXPECT_EQ(result, c.result) << c.line;
        EXPECT_STREQ(message.data(), c.message) << c.line;
        if (result != 0) {
            EXPECT_EQ(command.m_object, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(made(command), nullptr) << c.line;
        EXPECT_EQ(made(command)->fields().eventMask, c.mask) << c.line;
        EXPECT_FALSE(made(command)->opened()) << c.line;
    }
    EXPECT_TRUE(log.contains("Unable to open SMTP connection")) << log.all();
    EXPECT_TRUE(log.contains("Init string pager|x|||")) << log.all();
}

TEST_F(Notifications, DescribeListsTheSetFieldsButNotTheSender)
{
    int result = -1;
    String message;
    // A loopback port without a server: the channel's connect is refused at once.
    std::string port = std::to_string(freePort());
    ConfCommand& command = apply("notification -type:smtp -recepient:a@b.example -mailFrom:c@d.example "
                                 "-smtpHost:\"\" -smtpHost:127.0.0.1 -smtpPort:" + port + " -events:\"1|6\"",
                                 result, message);
    ASSERT_EQ(result, 0) << message.data();
    std::string id = formatObjectId(command.m_object).data();
    EXPECT_EQ(valueOf(command.m_results, "Id"), id);
    EXPECT_EQ(valueOf(command.m_results, "type"), "smtp");
    EXPECT_EQ(valueOf(command.m_results, "recepient"), "a@b.example");
    EXPECT_EQ(valueOf(command.m_results, "events"), "1|6");
    EXPECT_EQ(valueOf(command.m_results, "smtpHost"), "127.0.0.1");
    EXPECT_EQ(valueOf(command.m_results, "smtpPort"), port);
    EXPECT_EQ(valueOf(command.m_results, "mailFrom"), "<none>");
    EXPECT_EQ(std::string(command.m_result.data()),
              "[" + id + "] notification -type:\"smtp\" -recepient:\"a@b.example\" -events:\"1|6\" "
              "-smtpHost:\"127.0.0.1\" -smtpPort:\"" + port + "\"\n");

    ConfCommand& plain = apply("notification -type:pager -recepient:x", result, message);
    EXPECT_EQ(valueOf(plain.m_results, "events"), "<none>");
    EXPECT_EQ(valueOf(plain.m_results, "smtpHost"), "<none>");
}

TEST(NotificationText, BodyAndSubject)
{
    // 17 December 2026, 14:05:09 UTC.
    EXPECT_STREQ(Notification::bodyText(1797516309, "Service has started").data(),
                 "Thu,Dec 17,2026 02:05:09 PM\tService has started");
    EXPECT_STREQ(Notification::bodyText(1797465600, "x").data(), "Thu,Dec 17,2026 12:00:00 AM\tx");
    EXPECT_STREQ(Notification::bodyText(1797508800, "x").data(), "Thu,Dec 17,2026 12:00:00 PM\tx");
    std::string longText(2000, 't');
    String body = Notification::bodyText(1797516309, longText.c_str());
    EXPECT_EQ(body.length(), Notification::BodyLimit);
    EXPECT_EQ(std::string(body.data()).substr(0, 28), "Thu,Dec 17,2026 02:05:09 PM\t");

    EXPECT_STREQ(Notification::subjectText("host.example").data(),
                 "Notification from iSCSI service at host.example");
    String subject = Notification::subjectText(std::string(200, 'h').c_str());
    EXPECT_EQ(subject.length(), Notification::SubjectLimit);
}

TEST_F(Notifications, AFileRecipientGetsTheEventsOfItsMask)
{
    TempFolder folder;
    std::string chosen = folder.file("chosen.txt");
    std::string silent = folder.file("silent.txt");
    int result = -1;
    String message;
    apply("notification -type:file -recepient:\"" + chosen + "\" -events:\"1|6\"", result, message);
    ASSERT_EQ(result, 0) << message.data();
    apply("notification -type:file -recepient:\"" + silent + "\"", result, message);
    ASSERT_EQ(result, 0) << message.data();
    server.notify(1, "Target 'x' has been removed.");
    server.notify(3, "Device test failed for 'E:'.");
    server.notify(6, "Service has started");
    std::string lines = readAll(chosen);
    EXPECT_NE(lines.find("\tTarget 'x' has been removed.\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Device test failed"), std::string::npos) << lines;
    EXPECT_NE(lines.find("\tService has started\n"), std::string::npos) << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
    EXPECT_EQ(readAll(silent), "");
    EXPECT_TRUE(log.contains("Sending 'file' notification to '" + chosen + "'")) << log.all();
}

TEST(NotificationList, ListShowsTheNotificationsOfTheConfiguration)
{
    resetSettings();
    std::string folder = testFolder("notifylist");
    std::string path = folder + "/HalvexLite.cfg";
    writeText(path, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration>\n  <notifications>\n"
                    "    <notification type=\"file\" recepient=\"" + folder + "/events.txt\"><event id=\"1\"/>"
                    "<event id=\"6\"/></notification>\n  </notifications>\n</configuration>\n");
    iScsiServer server(path.c_str());
    ASSERT_TRUE(server.readConfig());
    server.applyConfig();
    ConfCommand list;
    list.m_arguments.append(new ParamItem("what", "notifications"));
    String message;
    ASSERT_EQ(server.list(list, message), 0);
    EXPECT_EQ(valueOf(list.m_results, "type"), "file");
    EXPECT_EQ(valueOf(list.m_results, "recepient"), folder + "/events.txt");
    EXPECT_EQ(valueOf(list.m_results, "events"), "1|6");
    EXPECT_NE(std::string(message.data()).find("] notification -type:\"file\" -recepient:\""), std::string::npos)
        << message.data();
    server.notify(1, "Target 'x' has been removed.");
    EXPECT_NE(readAll(folder + "/events.txt").find("\tTarget 'x' has been removed.\n"), std::string::npos);
    resetSettings();
}
