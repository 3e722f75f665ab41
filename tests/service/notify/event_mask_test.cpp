#include <gtest/gtest.h>

#include "EventMask.h"
#include "InitString.h"
#include "NotifyLibrary.h"
#include "NotifyMessage.h"

namespace {

uint32_t maskOf(std::initializer_list<int> events)
{
    uint32_t mask = 0;
    for (int event : events)
        addEventToMask(event, &mask);
    return mask;
}

}

TEST(EventMask, EventsMeetTheirBitsAndOthersPassEveryMask)
{
    struct Case { int event; uint32_t mask; bool in; };
    const Case cases[] = {
        {1, maskOf({1, 6}), true},
        {6, maskOf({1, 6}), true},
        {3, maskOf({1, 6}), false},
        {3, maskOf({4}), true},
        {4, maskOf({3}), true},
        {5, maskOf({2, 6, 7}), false},
        {7, maskOf({7}), true},
        {1, maskOf({}), false},
        {8, maskOf({}), true},
        {0, maskOf({}), true},
        {-1, maskOf({1}), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isEventInMask(c.event, c.mask), c.in) << c.event << " in " << c.mask;
    EXPECT_EQ(maskOf({1, 2, 3, 4, 5, 6, 7}), 0x3Fu);
    EXPECT_EQ(maskOf({9, 0, -3}), 0u);
}

TEST(InitString, EmptyFieldsAreSkippedAndTheKindIsLowerCased)
{
    struct Case { const char* init; const char* kind; const char* recepient; const char* mailFrom; const char* host; const char* port; };
    const Case cases[] = {
        {"smtp|a@b.example|c@d.example|mail.example|25", "smtp", "a@b.example", "c@d.example", "mail.example", "25"},
        {"snmp|192.0.2.9|||", "snmp", "192.0.2.9", "", "", ""},
        {"FILE|/tmp/n|||", "file", "/tmp/n", "", "", ""},
        {"smtp|a@b||mail|25", "smtp", "a@b", "mail", "25", ""},
        {"||x|y|z|w|v", "x", "y", "z", "w", "v"},
        {"", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        InitString fields(c.init);
        EXPECT_EQ(fields.kind, c.kind) << c.init;
        EXPECT_EQ(fields.recepient, c.recepient) << c.init;
        EXPECT_EQ(fields.mailFrom, c.mailFrom) << c.init;
        EXPECT_EQ(fields.host, c.host) << c.init;
        EXPECT_EQ(fields.port, c.port) << c.init;
    }
    std::string longInit = "file|" + std::string(300, 'p');
    EXPECT_EQ(InitString(longInit.c_str()).recepient.size(), InitString::Limit - 5);
}

TEST(NotifyMessage, TextsAreCutToTheirFieldsOutsideCharacters)
{
    std::string body(NotifyMessage::BodyLimit - 1, 'b');
    body += "\xC3\xA9tail";
    NotifyMessage message(std::string(400, 's').c_str(), body.c_str());
    EXPECT_EQ(message.subject.size(), NotifyMessage::SubjectLimit);
    EXPECT_EQ(message.body, std::string(NotifyMessage::BodyLimit - 1, 'b'));
    EXPECT_EQ(cutText("short", 10), "short");
}

TEST(NotifyLibrary, CountsItsUsersAndRefusesWhatItCannotOpen)
{
    Notifier* notifier = nullptr;
    EXPECT_EQ(notifyOpen(&notifier, "file|/nonexistent-folder/x|||"), 1);
    EXPECT_EQ(notifyInit(), 0);
    EXPECT_EQ(notifyInit(), 1);
    const char* refused[] = {"mail|a@b|c@d|h|25", "", "file||||", "SMTP|a@b.example|||"};
    for (const char* init : refused) {
        EXPECT_EQ(notifyOpen(&notifier, init), 1) << init;
        EXPECT_EQ(notifier, nullptr) << init;
    }
    EXPECT_EQ(notifySend(nullptr, "s", "b"), 1);
    EXPECT_EQ(notifyClose(nullptr), 1);
    EXPECT_EQ(notifyCleanup(), 1);
    EXPECT_EQ(notifyCleanup(), 0);
}
