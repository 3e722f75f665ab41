// Permission records that fail to load, against libiscsi as the initiator: a record refused in
// the configuration file keeps its drive closed; a refused allow command changes nothing.
#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/wait.h>

#include "ConfTestSupport.h"
#include "ConfTokenizer.h"
#include "EngineFixture.h"

namespace {

constexpr const char* OtherTarget = "iqn.2026-12.example.halvex:test.ram1";
constexpr const char* PeerName = "peer-user";

struct RefusedRecord {
    const char* name;
    const char* options;
    const char* peerSecret; // what the initiator answers with
};

void PrintTo(const RefusedRecord& record, std::ostream* out)
{
    *out << record.name;
}

const RefusedRecord RefusedRecords[] = {
    {"NoLocalSecret", "-chapPeerSecret:\"peer-secret-123\"", "peer-secret-123"},
    {"ShortLocalSecret", "-chapPeerSecret:\"peer-secret-123\" -chapLocalSecret:\"12345678901\"", "peer-secret-123"},
    {"EqualSecrets", "-chapPeerSecret:\"peer-secret-123\" -chapLocalSecret:\"peer-secret-123\"", "peer-secret-123"},
    {"ShortPeerSecret", "-chapPeerSecret:\"short-peer\" -chapLocalSecret:\"local-secret-456\"", "short-peer"},
};

class PermissionLogin : public EngineFixture {
protected:
    void configure() override
    {
        exportFakeDevice(server, "RAM1", OtherTarget);
        if (!permission().empty())
            readPermissions(permission());
    }

    // The permission line the configuration file holds, if any.
    virtual std::string permission() { return ""; }

    // True when iscsi-inq logs in and gets its answer; `credentials` is "name%secret@" or empty.
    bool inquiry(const char* target, const std::string& credentials = "")
    {
        std::string command = "iscsi-inq -i iqn.2026-12.example.test:peer iscsi://" + credentials +
                              "127.0.0.1:" + std::to_string(port) + "/" + target + "/0 >/dev/null 2>&1";
        int status = std::system(command.c_str());
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::string withSecret(const char* secret) { return std::string(PeerName) + "%" + secret + "@"; }

    void readPermissions(const std::string& line)
    {
        std::string file = testFolder("permission_login") + "/halvex.conf";
        writeText(file, "[permissions]\n" + line + "\n");
        Configuration& configuration = server.configuration();
        configuration.m_fileName = file.c_str();
        ASSERT_TRUE(readConfig(configuration, &server));
        configuration.applyObjects(&server);
    }
};

class RefusedFileRecord : public PermissionLogin, public testing::WithParamInterface<RefusedRecord> {
protected:
    std::string permission() override
    {
        return std::string("allow -device:RAM0 -chapPeerName:") + PeerName + " " + GetParam().options;
    }
};

class MendedFileRecord : public PermissionLogin {
protected:
    std::string permission() override
    {
        return std::string("allow -device:RAM0 -chapPeerName:") + PeerName +
               " -chapPeerSecret:\"peer-secret-123\" -chapLocalSecret:\"local-secret-456\"";
    }
};

}

TEST_P(RefusedFileRecord, ClosesItsDriveToEveryLogin)
{
    const RefusedRecord& record = GetParam();

    EXPECT_FALSE(inquiry(TargetName)) << "a login without CHAP";
    EXPECT_FALSE(inquiry(TargetName, withSecret(record.peerSecret))) << "the refused record authenticates nobody";
    EXPECT_TRUE(inquiry(OtherTarget)) << "another drive stays as it was";
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedFileRecord, testing::ValuesIn(RefusedRecords),
                         [](const testing::TestParamInfo<RefusedRecord>& info) { return info.param.name; });

TEST_F(MendedFileRecord, OpensItsDriveToCHAPOnly)
{
    EXPECT_FALSE(inquiry(TargetName));
    EXPECT_TRUE(inquiry(TargetName, withSecret("peer-secret-123")));
    EXPECT_FALSE(inquiry(TargetName, withSecret("wrong-secret-1")));
}

TEST_F(PermissionLogin, ARefusedAllowCommandChangesNothing)
{
    ConfTokenizer tokenizer("allow -device:RAM0 -chapPeerSecret:\"peer-secret-123\"");
    ConfCommand command;
    String error;
    ASSERT_EQ(command.parse(tokenizer, error), 0);
    String message;
    EXPECT_EQ(server.allow(command, message, 0), 1);
    EXPECT_STREQ(message.data(), "Minimal length of '-chapLocalSecret' is 96 bits.");
    EXPECT_EQ(server.allowList().count(), 0);
    EXPECT_TRUE(inquiry(TargetName));
}
