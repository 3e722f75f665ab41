#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>

#include "EngineFixture.h"

namespace {

// Runs a command of libiscsi's tools and gives its output and exit status.
std::string run(const std::string& command, int& status)
{
    std::string output;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        status = -1;
        return output;
    }
    char buffer[512];
    while (fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    int result = pclose(pipe);
    status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

class LibiscsiPeer : public EngineFixture {
protected:
    void SetUp() override
    {
        int status = 0;
        run("command -v iscsi-ls", status);
        ASSERT_EQ(status, 0) << "iscsi-ls (libiscsi-bin) is not installed";
        EngineFixture::SetUp();
    }
    std::string portal() const { return "iscsi://127.0.0.1:" + std::to_string(port); }
};

}

TEST_F(LibiscsiPeer, DiscoveryListsTheTargetWithItsPortal)
{
    int status = 0;
    std::string output = run("iscsi-ls -i iqn.2026-12.example.test:peer " + portal(), status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(std::string("Target:") + TargetName + " Portal:127.0.0.1:" + std::to_string(port) + ",1"),
              std::string::npos)
        << output;
    EXPECT_EQ(waitOne(server.SessionCounter.event(), 20000), 0) << "the discovery session ended";
}

TEST_F(LibiscsiPeer, UrlListing)
{
    int status = 0;
    std::string output = run("iscsi-ls --url -i iqn.2026-12.example.test:peer " + portal(), status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find(portal() + "/" + TargetName), std::string::npos) << output;
}

TEST_F(LibiscsiPeer, InquiryAndCapacityThroughANormalSession)
{
    int status = 0;
    std::string lun = portal() + "/" + TargetName + "/0";
    std::string inquiry = run("iscsi-inq -i iqn.2026-12.example.test:peer " + lun, status);
    EXPECT_EQ(status, 0) << inquiry;
    EXPECT_NE(inquiry.find("HALVEX"), std::string::npos) << inquiry;
    std::string capacity = run("iscsi-readcapacity16 -i iqn.2026-12.example.test:peer " + lun, status);
    EXPECT_EQ(status, 0) << capacity;
    EXPECT_NE(capacity.find("LOGICAL BLOCK LENGTH IN BYTES:512"), std::string::npos) << capacity;
    EXPECT_EQ(waitOne(server.SessionCounter.event(), 20000), 0);
    EXPECT_EQ(device->registered, 2);
    EXPECT_EQ(device->unregistered, 2);
}
