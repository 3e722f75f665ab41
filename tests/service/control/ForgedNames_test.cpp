// Names from the wire that try to forge a log line or a record of the statistics reply: a login
// through the iSCSI portal, then the control protocol's `statistics`.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "ConfSettings.h"
#include "ControlFixture.h"
#include "EngineFakes.h"
#include "LogLines.h"
#include "ObjectId.h"
#include "RawInitiator.h"

namespace {

constexpr const char* Target = "iqn.2026-12.example.halvex:test.ram0";
constexpr const char* Initiator = "iqn.2026-12.example.test:raw";

struct ForgedName {
    const char* name;
    std::string initiator;
    std::string target;
    // Refused by the access policy: the name goes to the target's refused list.
    bool refused;
    // What the log and the reply hold instead.
    std::string escaped;
};

void PrintTo(const ForgedName& forged, std::ostream* out)
{
    *out << forged.name;
}

const ForgedName ForgedNames[] = {
    {"LineInInitiatorName", std::string(Initiator) + "\r\n[forged] logged on", Target, false,
     "raw\\x0D\\x0A[forged] logged on"},
    {"LineInTargetName", Initiator, std::string(Target) + "\r\n[forged] no target", false,
     "ram0\\x0D\\x0A[forged] no target"},
    {"RecordInInitiatorName", std::string(Initiator) + "\"\r\nTargetName=\"iqn.forged", Target, false,
     "raw\\\"\\x0D\\x0ATargetName=\\\"iqn.forged"},
    {"RecordInARefusedInitiatorName", std::string(Initiator) + "\"\r\nTargetName=\"iqn.forged", Target, true,
     "raw\\\"\\x0D\\x0ATargetName=\\\"iqn.forged"},
    {"BackslashBeforeTheQuote", std::string(Initiator) + "\\\"\nTargetName=\"iqn.forged", Target, false,
     "raw\\\\\\\"\\x0ATargetName=\\\"iqn.forged"},
};

class ForgedNamesTest : public ControlFixture, public testing::WithParamInterface<ForgedName> {
protected:
    void SetUp() override
    {
        ControlFixture::SetUp();
        device = exportFakeDevice(*server, "RAM0", Target);
        iscsiPort = freePort();
        portal = std::thread([this] { server->listenConnections("127.0.0.1", iscsiPort); });
        RawInitiator probe;
        for (int i = 0; i < 500 && !probe.connect(iscsiPort); ++i) {
            probe.close();
            usleep(10000);
        }
    }
    void TearDown() override
    {
        server->stop();
        portal.join();
        EXPECT_EQ(waitOne(server->SessionCounter.event(), 20000), 0);
        ControlFixture::TearDown();
    }

    // The first login request, and the next stage when the target accepted it.
    uint16_t login(RawInitiator& initiator, const ForgedName& forged)
    {
        EXPECT_TRUE(initiator.connect(iscsiPort));
        uint8_t bhs[BhsLength];
        RawInitiator::loginHeader(bhs, 0x10, 1, 0, 1, true);
        initiator.sendText(bhs, {"InitiatorName=" + forged.initiator, "TargetName=" + forged.target,
                                 "SessionType=Normal", "AuthMethod=None"});
        RawInitiator::Pdu response;
        if (!initiator.receive(response))
            return 0xFFFF;
        uint16_t status = uint16_t(response.bhs[36] << 8 | response.bhs[37]);
        if (status != 0)
            return status;
        RawInitiator::loginHeader(bhs, 0x10, 1, 1, 3, true);
        putBe32(bhs + 28, getBe32(response.bhs + 24) + 1);
        initiator.sendText(bhs, {"HeaderDigest=None", "DataDigest=None", "MaxRecvDataSegmentLength=8192"});
        if (!initiator.receive(response))
            return 0xFFFF;
        return uint16_t(response.bhs[36] << 8 | response.bhs[37]);
    }

    FakeDevice* device = nullptr;
    int iscsiPort = 0;
    std::thread portal;
};

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

}

TEST_P(ForgedNamesTest, AreEscapedInTheLogAndInTheStatisticsReply)
{
    const ForgedName& forged = GetParam();
    if (forged.refused)
        AccessPolicy = "deny";
    LogLines log;
    RawInitiator initiator;
    uint16_t status = login(initiator, forged);
    bool normal = !forged.refused && forged.target == Target;
    EXPECT_EQ(status == 0, normal) << std::hex << status;

    std::unique_ptr<ControlClient> client = connect(true);
    std::string reply = client->command("statistics " + std::string(formatObjectId(device).data()) + " -refused:yes");
    EXPECT_EQ(reply.substr(0, 16), "200 Completed.\r\n") << reply;
    EXPECT_FALSE(has(reply, "\r\nTargetName=")) << reply;
    const std::string record = "=\"iqn.2026-12.example.test:" + forged.escaped + "\"\r\n";
    EXPECT_EQ(has(reply, "\r\nInitiatorName" + record), normal) << reply;
    EXPECT_EQ(has(reply, "\r\nRefusedInitiatorName" + record), forged.refused) << reply;

    std::string lines = log.all();
    EXPECT_FALSE(has(lines, "\n[forged]")) << lines;
    EXPECT_FALSE(has(lines, "\r[forged]")) << lines;
    EXPECT_FALSE(has(lines, "\nTargetName=\"iqn.forged")) << lines;
    EXPECT_TRUE(has(lines, forged.escaped)) << lines;
}

INSTANTIATE_TEST_SUITE_P(Table, ForgedNamesTest, testing::ValuesIn(ForgedNames),
                         [](const testing::TestParamInfo<ForgedName>& info) { return info.param.name; });
