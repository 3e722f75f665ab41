#include <gtest/gtest.h>

#include "ConfSettings.h"
#include "ConfTestSupport.h"
#include "iScsiServer.h"

TEST(iScsiServerConfig, ReadsAppliesAndChecksAccessThroughTheServer)
{
    resetSettings();
    std::string folder = testFolder("servercfg");
    std::string path = folder + "/HalvexLite.cfg";
    writeText(path, R"xml(<?xml version="1.0" encoding="utf-8"?>
<configuration>
  <parameters>
    <connections><Port value="9444"/></connections>
  </parameters>
  <acl>
    <AccessPolicy value="deny"/>
    <AclMode value="initiators"/>
    <initiators>
      <initiator name="iqn.ok"><device name="E:" access="yes"/></initiator>
    </initiators>
  </acl>
</configuration>
)xml");
    iScsiServer server(path.c_str());
    ASSERT_TRUE(server.readConfig());
    EXPECT_EQ(Port.load(), 9444);
    server.applyConfig();
    EXPECT_TRUE(server.checkAccess("iqn.ok", "E:"));
    EXPECT_FALSE(server.checkAccess("iqn.other", "E:"));
    server.stop();
    server.stop();
    resetSettings();
}

TEST(iScsiServerConfig, ReportsABadFileAndGrantsEverythingWithTextConfiguration)
{
    resetSettings();
    std::string folder = testFolder("servercfgbad");
    writeText(folder + "/bad.cfg", "<configuration><parameters>");
    iScsiServer broken((folder + "/bad.cfg").c_str());
    EXPECT_FALSE(broken.readConfig());

    writeText(folder + "/HalvexLite.conf", "[acl]\nAccessPolicy = deny\n");
    iScsiServer text((folder + "/HalvexLite.conf").c_str());
    ASSERT_TRUE(text.readConfig());
    text.applyConfig();
    EXPECT_TRUE(text.checkAccess("iqn.any", "E:"));
    resetSettings();
}
