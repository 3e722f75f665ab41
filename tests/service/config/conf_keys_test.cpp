#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

#include "ConfTestSupport.h"
#include "ConfVariable.h"

namespace {

class ConfKeys : public ::testing::Test {
protected:
    void SetUp() override { resetSettings(); }
    void TearDown() override { resetSettings(); }

    int apply(const char* name, const char* value, String& message)
    {
        ConfVariable variable{String(name), String(value)};
        int result = variable.apply(&actions, message, 0);
        EXPECT_FALSE(variable.m_modified);
        return result;
    }

    RecordingActions actions;
};

std::string text(const String& value)
{
    return value.data();
}

const std::string LongCommunity(256, 'c');

}

TEST_F(ConfKeys, StoreCheckAndReport)
{
    struct Case {
        const char* name;
        const char* value;
        std::function<std::string()> stored;
        const char* expected;
        int result;
        const char* extraLog;
    };
    const Case cases[] = {
        {"DefTargetName", "iqn.x:$(host)", [] { return text(DefTargetName); }, "iqn.x:$(host)", 0, nullptr},
        {"login", "admin", [] { return text(Login); }, "admin", 0, nullptr},
        {"CtlAuthMode", "CHAP", [] { return text(CtlAuthMode); }, "CHAP", 0, nullptr},
        {"CtlAuthMode", "digest", [] { return text(CtlAuthMode); }, "", 0, "Invalide Auth mode 'digest'!"},
        {"Echo", "YES", [] { return std::to_string(Echo); }, "1", 0, nullptr},
        {"Echo", "on", [] { return std::to_string(Echo); }, "0", 0, nullptr},
        {"MinBufferSize", "0x10000", [] { return std::to_string(MinBufferSize); }, "65536", 0, nullptr},
        {"AlignmentMask", "0777", [] { return std::to_string(AlignmentMask); }, "511", 0, nullptr},
        {"AllowOnlyRecordableCd", "yes", [] { return std::to_string(AllowOnlyRecordableCd); }, "1", 0, nullptr},
        {"MaxPendingRequests", "0", [] { return std::to_string(MaxPendingRequests); }, "1", 0, nullptr},
        {"MaxPendingRequests", "100000", [] { return std::to_string(MaxPendingRequests); }, "512", 0, nullptr},
        {"MaxPendingRequests", "-5", [] { return std::to_string(MaxPendingRequests); }, "1", 0, nullptr},
        {"MaxPendingRequests", "lots", [] { return std::to_string(MaxPendingRequests); }, "1", 0, nullptr},
        {"loglevel", "3", [] { return std::to_string(LogLevel); }, "3", 0, nullptr},
        {"LogMask", "0xffff", [] { return std::to_string(LogMask); }, "65535", 0, nullptr},
        {"Interface", "192.0.2.1", [] { return text(Interface); }, "192.0.2.1", 0, nullptr},
        {"CtlPort", "0", [] { return std::to_string(CtlPort); }, "0", 0, nullptr},
        {"CtlInterface", "127.0.0.1", [] { return text(CtlInterface); }, "127.0.0.1", 0, nullptr},
        {"BCastEnable", "Yes", [] { return std::to_string(BCastEnable); }, "1", 0, nullptr},
        {"BCastInterface", "192.0.2.2", [] { return text(BCastInterface); }, "192.0.2.2", 0, nullptr},
        {"BCastPort", "9262", [] { return std::to_string(BCastPort); }, "9262", 0, nullptr},
        {"snmpcommunity", "public", [] { return text(SnmpCommunity); }, "public", 0, nullptr},
        {"SnmpCommunity", "", [] { return text(SnmpCommunity); }, "trapco", 1,
         "Invalid value of 'SnmpCommunity' = '' ignored!"},
        {"SnmpCommunity", LongCommunity.c_str(), [] { return text(SnmpCommunity); }, "trapco", 1, nullptr},
        {"AutoExportDevices", "*", [] { return text(AutoExportDevices); }, "*", 0, nullptr},
        {"AutoExportMode", "ro", [] { return text(AutoExportMode); }, "ro", 0, nullptr},
        {"TcpKeepAlivePeriod", "0", [] { return std::to_string(TcpKeepAlivePeriod); }, "0", 0, nullptr},
        {"iScsiPingPeriod", "012", [] { return std::to_string(iScsiPingPeriod); }, "10", 0, nullptr},
        {"iScsiInitialR2T", "yes", [] { return std::to_string(iScsiInitialR2T); }, "0", 0, nullptr},
        {"iScsiInitialR2T", "1", [] { return std::to_string(iScsiInitialR2T); }, "1", 0, nullptr},
        {"iScsiImmediateData", "0", [] { return std::to_string(iScsiImmediateData); }, "0", 0, nullptr},
        {"iScsiDefaultTime2Wait", "2", [] { return std::to_string(iScsiDefaultTime2Wait); }, "2", 0, nullptr},
        {"iScsiMaxBurstLength", "512", [] { return std::to_string(iScsiMaxBurstLength); }, "512", 0, nullptr},
        {"iScsiMaxBurstLength", "262143", [] { return std::to_string(iScsiMaxBurstLength); }, "262144", 1,
         "Invalid value of 'iScsiMaxBurstLength' = '262143' ignored!"},
        {"iScsiMaxBurstLength", "0", [] { return std::to_string(iScsiMaxBurstLength); }, "262144", 1,
         "Invalid value of 'iScsiMaxBurstLength' = '0' ignored!"},
        {"iScsiFirstBurstLength", "-512", [] { return std::to_string(iScsiFirstBurstLength); }, "262144", 1,
         "Invalid value of 'iScsiFirstBurstLength' = '-512' ignored!"},
        {"iScsiMaxReceiveDataSegmentLength", "0x2000",
         [] { return std::to_string(iScsiMaxReceiveDataSegmentLength); }, "8192", 0, nullptr},
        {"AccessPolicy", "DENY", [] { return text(AccessPolicy); }, "DENY", 0, nullptr},
        {"AccessPolicy", "maybe", [] { return text(AccessPolicy); }, "allow", 1, "Invalid Access Policy 'maybe'!"},
        {"aclmode", "Devices", [] { return text(AclMode); }, "Devices", 0, nullptr},
        {"AclMode", "both", [] { return text(AclMode); }, "initiators", 1, "Invalid ACL Mode 'both'!"},
        {"ThreadPriority", "0x20101",
         [] { return std::to_string(ThreadPriority[0]) + std::to_string(ThreadPriority[1]) +
                     std::to_string(ThreadPriority[2]) + std::to_string(ThreadPriority[3]); }, "1120", 0, nullptr},
        {"ThreadPriority", "0",
         [] { return std::to_string(ThreadPriority[0] | ThreadPriority[1] | ThreadPriority[2] | ThreadPriority[3]); },
         "0", 0, nullptr},
        {"NoSuchKey", "1", [] { return std::string(); }, "", 1, nullptr},
    };
    for (const Case& c : cases) {
        resetSettings();
        LogCapture log;
        String message;
        int result = apply(c.name, c.value, message);
        EXPECT_EQ(result, c.result) << c.name << " " << c.value;
        EXPECT_EQ(c.stored(), c.expected) << c.name << " " << c.value;
        std::string expectedMessage = result == 0
                                          ? std::string("Variable '") + c.name + "' is set to '" + c.value + "'."
                                          : std::string("Invalid variable '") + c.name + "'.";
        EXPECT_EQ(message.data(), expectedMessage);
        EXPECT_TRUE(log.contains(expectedMessage)) << log.all();
        if (c.extraLog) {
            EXPECT_TRUE(log.contains(c.extraLog)) << log.all();
        }
    }
}

TEST_F(ConfKeys, ControlPortFollowsThePortalPortOnlyWhileAPortFollows)
{
    const struct {
        int ctlPort;
        const char* port;
        int expected;
    } cases[] = {{9261, "9300", 9301}, {9261, "65534", 65535}, {9261, "65535", 9261}, {7000, "9300", 7000}};
    for (const auto& c : cases) {
        resetSettings();
        CtlPort = c.ctlPort;
        String message;
        EXPECT_EQ(apply("Port", c.port, message), 0) << c.port;
        EXPECT_EQ(Port.load(), std::atoi(c.port));
        EXPECT_EQ(CtlPort, c.expected) << c.ctlPort << " " << c.port;
    }
}

TEST_F(ConfKeys, NumbersOutsideTheirRangeAreRefusedAndTheOldValueStays)
{
    auto number = [](const int& value) { return [&value] { return std::to_string(value); }; };
    auto port = [] { return std::to_string(Port.load()); };
    auto connection = [] {
        return std::to_string(ConnectionTable.count) + ":" + std::to_string(ConnectionTable.port[0]);
    };
    struct Case {
        const char* name;
        const char* value;
        std::function<std::string()> stored;
        const char* expected; // null: refused, the old value stays
    };
    const Case cases[] = {
        {"Port", "-5", port, nullptr},
        {"Port", "65536", port, nullptr},
        {"Port", "99999999999999999999", port, nullptr},
        {"Port", "0x100000000", port, nullptr},
        {"Port", "0", port, "0"},
        {"Port", "65535", port, "65535"},
        {"CtlPort", "-1", number(CtlPort), nullptr},
        {"CtlPort", "65535", number(CtlPort), "65535"},
        {"BCastPort", "65536", number(BCastPort), nullptr},
        {"Connection", "192.0.2.1:65536", connection, nullptr},
        {"Connection", "192.0.2.1:-1", connection, nullptr},
        {"Connection", "192.0.2.1:65535", connection, "1:65535"},
        {"iSnsServer", "isns.example:70000", [] { return text(iSnsServer); }, nullptr},
        {"MinBufferSize", "-1", number(MinBufferSize), nullptr},
        {"MinBufferSize", "0x80000000", number(MinBufferSize), nullptr},
        {"AlignmentMask", "-1", number(AlignmentMask), nullptr},
        {"TcpKeepAlivePeriod", "32768", number(TcpKeepAlivePeriod), nullptr},
        {"TcpKeepAlivePeriod", "32767", number(TcpKeepAlivePeriod), "32767"},
        {"iScsiPingPeriod", "-1", number(iScsiPingPeriod), nullptr},
        {"iScsiPingPeriod", "4294968", number(iScsiPingPeriod), nullptr},
        {"iScsiPingPeriod", "4294967", number(iScsiPingPeriod), "4294967"},
        {"iScsiDefaultTime2Wait", "3601", number(iScsiDefaultTime2Wait), nullptr},
        {"iScsiDefaultTime2Wait", "3600", number(iScsiDefaultTime2Wait), "3600"},
        {"LogLevel", "99999999999", [] { return std::to_string(LogLevel.load()); }, nullptr},
        {"LogMask", "0x100000000", [] { return std::to_string(LogMask); }, nullptr},
        {"LogMask", "0xFFFFFFFF", [] { return std::to_string(LogMask); }, "4294967295"},
        {"ThreadPriority", "0x100000001", [] { return std::to_string(ThreadPriority[0]); }, nullptr},
        {"iScsiMaxBurstLength", "0x100000200", number(iScsiMaxBurstLength), nullptr},
        // Keys with a rule of their own keep it, on the number as written.
        {"MaxPendingRequests", "99999999999999999999", number(MaxPendingRequests), "512"},
        {"MaxPendingRequests", "-99999999999", number(MaxPendingRequests), "1"},
        {"iScsiInitialR2T", "0x100000000", [] { return std::to_string(iScsiInitialR2T); }, "1"},
    };
    for (const Case& c : cases) {
        resetSettings();
        LogCapture log;
        std::string old = c.stored();
        String message;
        EXPECT_EQ(apply(c.name, c.value, message), c.expected ? 0 : 1) << c.name << " " << c.value;
        EXPECT_EQ(c.stored(), c.expected ? c.expected : old) << c.name << " " << c.value;
        if (c.expected)
            continue;
        EXPECT_EQ(message.data(), std::string("Invalid variable '") + c.name + "'.");
        EXPECT_TRUE(log.contains(std::string("Invalid value of '") + c.name + "' = '" + c.value + "' ignored!"))
            << log.all();
    }
    EXPECT_TRUE(actions.calls.empty());
}

TEST_F(ConfKeys, ResultLinesAreUngatedOnlyWhenRefused)
{
    LogCapture log;
    LogLevel = 0;
    String message;
    apply("Echo", "yes", message);
    apply("Bogus", "1", message);
    EXPECT_FALSE(log.contains("Variable 'Echo' is set to 'yes'.")) << log.all();
    EXPECT_TRUE(log.contains("Invalid variable 'Bogus'.")) << log.all();
}

TEST_F(ConfKeys, PortDragsTheDefaultControlPort)
{
    String message;
    apply("Port", "3260", message);
    EXPECT_EQ(Port, 3260);
    EXPECT_EQ(CtlPort, 3261);
    apply("CtlPort", "5000", message);
    apply("Port", "4000", message);
    EXPECT_EQ(Port, 4000);
    EXPECT_EQ(CtlPort, 5000);

    resetSettings();
    PortFixed = true;
    EXPECT_EQ(apply("port", "3260", message), 0);
    EXPECT_STREQ(message.data(), "Variable 'port' is set to '3260'.");
    EXPECT_EQ(Port, 9260);
    EXPECT_EQ(CtlPort, 9261);
}

TEST_F(ConfKeys, FixedLogOptionsWin)
{
    LogLevelFixed = LogMaskFixed = true;
    LogLevel = 2;
    LogMask = 0x5;
    String message;
    EXPECT_EQ(apply("LogLevel", "0", message), 0);
    EXPECT_EQ(apply("LogMask", "0x1", message), 0);
    EXPECT_EQ(LogLevel, 2);
    EXPECT_EQ(LogMask, 0x5u);
}

TEST_F(ConfKeys, ConnectionRecordsStopAtFifteen)
{
    String message;
    apply("Port", "3260", message);
    apply("Connection", "192.0.2.1:3270", message);
    apply("connection", "192.0.2.2", message);
    EXPECT_STREQ(ConnectionTable.address[0].data(), "192.0.2.1");
    EXPECT_EQ(ConnectionTable.port[0], 3270);
    EXPECT_STREQ(ConnectionTable.address[1].data(), "192.0.2.2");
    EXPECT_EQ(ConnectionTable.port[1], 3260);
    for (int i = 2; i < 15; ++i)
        apply("Connection", "10.0.0.1", message);
    EXPECT_EQ(ConnectionTable.count, 15);
    LogCapture log;
    EXPECT_EQ(apply("Connection", "10.0.0.16:1", message), 0);
    EXPECT_STREQ(message.data(), "Variable 'Connection' is set to '10.0.0.16:1'.");
    EXPECT_TRUE(log.contains("Too many interface records! '10.0.0.16:1' not used.")) << log.all();
    EXPECT_EQ(ConnectionTable.count, 15);
    EXPECT_TRUE(ConnectionTable.address[15].isEmpty());
}

TEST_F(ConfKeys, IsnsServerNeedsAColonAndIsKept)
{
    String message;
    EXPECT_EQ(apply("iSnsServer", "isns.example", message), 0);
    EXPECT_TRUE(actions.calls.empty());
    EXPECT_STREQ(iSnsServer.data(), "isns.example");
    EXPECT_EQ(apply("isnsserver", "a-very-long-host-name.example:0x0cd4", message), 0);
    ASSERT_EQ(actions.calls.size(), 1u);
    EXPECT_EQ(actions.calls[0], "isns a-very-long-host-na 3284");
    EXPECT_STREQ(iSnsServer.data(), "a-very-long-host-name.example:0x0cd4");
}

TEST_F(ConfKeys, SecretsAreMaskedInMessageAndLog)
{
    for (const char* key : {"Password", "ctlauthserversecret", "CtlAuthClientSecret"}) {
        LogCapture log;
        String message;
        EXPECT_EQ(apply(key, "hunter2", message), 0);
        EXPECT_EQ(std::string(message.data()), std::string("Variable '") + key + "' is set to '********'.");
        EXPECT_FALSE(log.contains("hunter2")) << log.all();
        EXPECT_TRUE(log.contains("********")) << log.all();
    }
    EXPECT_STREQ(Password.data(), "hunter2");
    EXPECT_STREQ(CtlAuthServerSecret.data(), "hunter2");
    EXPECT_STREQ(CtlAuthClientSecret.data(), "hunter2");
}
