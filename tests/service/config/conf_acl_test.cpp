#include <gtest/gtest.h>

#include "ConfControlCommand.h"
#include "ConfTestSupport.h"
#include "ConfTokenizer.h"
#include "Configuration.h"

namespace {

const char Tables[] = R"xml(<?xml version="1.0"?>
<configuration>
  <acl>
    <initiators>
      <initiator name="iqn.blocked"><device name="*" access="no"/></initiator>
      <initiator name="iqn.some"><device name="d1" access="no"/><device name="d2" access="yes"/></initiator>
      <initiator name='iqn."quoted"]'><device name="d[1]" access="no"/></initiator>
    </initiators>
    <devices>
      <device name="d"><initiator name="i" access="yes"/><initiator name="k" access="no"/></device>
      <device name="open"><initiator name="*" access="yes"/></device>
      <device name="empty"/>
    </devices>
  </acl>
</configuration>
)xml";

class ConfAcl : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetSettings();
        std::string folder = testFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        m_path = folder + "/HalvexLite.cfg";
        writeText(m_path, Tables);
        m_configuration = std::make_unique<Configuration>(String(m_path.c_str()));
        ASSERT_TRUE(readConfig(*m_configuration, nullptr));
    }
    void TearDown() override { resetSettings(); }

    void acl(const char* line)
    {
        ConfControlCommand command;
        ConfTokenizer tokenizer(line);
        String error;
        ASSERT_EQ(command.parse(tokenizer, error), 0) << error.data();
        command.writeXml(m_configuration.get(), String("acl"));
    }

    std::string rows()
    {
        ItemList list;
        m_configuration->getAclTable(list);
        std::string text;
        for (ListWalk<ParamItem> item(list); item; item.advance()) {
            if ((*item)->name.equals("TableName") && !text.empty())
                text += "\n";
            text += std::string((*item)->name.data()) + "=" + (*item)->value.data() + " ";
        }
        return text;
    }

    std::string m_path;
    std::unique_ptr<Configuration> m_configuration;
};

}

TEST_F(ConfAcl, DecidesByPolicyModeAndRules)
{
    struct Case { const char* policy; const char* mode; const char* initiator; const char* device; bool allowed; };
    const Case cases[] = {
        {"allow", "initiators", "iqn.none", "d1", true},
        {"allow", "initiators", "iqn.blocked", "d1", false},
        {"allow", "initiators", "iqn.blocked", "anything", false},
        {"allow", "initiators", "iqn.some", "d1", false},
        {"allow", "initiators", "iqn.some", "d2", true},
        {"allow", "initiators", "iqn.some", "d3", true},
        {"deny", "initiators", "iqn.some", "d2", true},
        {"deny", "initiators", "iqn.some", "d1", false},
        {"deny", "initiators", "iqn.none", "d1", false},
        {"DENY", "Devices", "i", "d", true},
        {"deny", "devices", "j", "d", false},
        {"deny", "devices", "i", "none", false},
        {"deny", "devices", "anyone", "open", true},
        {"deny", "devices", "i", "empty", false},
        {"allow", "devices", "k", "d", false},
        {"allow", "devices", "i", "d", true},
        {"allow", "devices", "iqn.blocked", "d1", true},
        {"allow", "initiators", "iqn.\"quoted\"]", "d[1]", false},
        {"allow", "initiators", "iqn.\"quoted\"]", "d", true},
        {"allow", "initiators", "iqn.\"quoted\"", "d[1]", true},
        {"deny", "devices", "i", "\" or \"1\"=\"1", false},
        {"deny", "devices", "\" or @access=\"yes", "d", false},
        {"allow", "initiators", "iqn.some", "*", true},
    };
    for (const Case& c : cases) {
        AccessPolicy = c.policy;
        AclMode = c.mode;
        EXPECT_EQ(m_configuration->checkAccess(c.initiator, c.device), c.allowed)
            << c.policy << " " << c.mode << " " << c.initiator << " " << c.device;
    }
}

TEST_F(ConfAcl, TextConfigurationGrantsEverything)
{
    std::string path = testFolder("acltext") + "/HalvexLite.conf";
    writeText(path, "[acl]\nAccessPolicy = deny\n");
    Configuration text{String(path.c_str())};
    ASSERT_TRUE(readConfig(text, nullptr));
    text.applyObjects(nullptr);
    EXPECT_STREQ(AccessPolicy.data(), "deny");
    LogCapture log;
    EXPECT_TRUE(text.checkAccess("iqn.blocked", "d1"));
    EXPECT_TRUE(log.contains("XML configuration file is not used - ACL is not supported.")) << log.all();
    ConfControlCommand command;
    ConfTokenizer tokenizer("acl -table:initiators -initiator:i -device:d -access:no");
    String error;
    ASSERT_EQ(command.parse(tokenizer, error), 0);
    command.writeXml(&text, String("acl"));
    EXPECT_EQ(readText(path), "[acl]\nAccessPolicy = deny\n");
    ItemList rows;
    text.getAclTable(rows);
    EXPECT_TRUE(rows.isEmpty());
}

TEST_F(ConfAcl, ListsRowsOfBothTables)
{
    EXPECT_EQ(rows(),
              "TableName=initiators InitiatorName=iqn.blocked DeviceName=* AllowAccess=no \n"
              "TableName=initiators InitiatorName=iqn.some DeviceName=d1 AllowAccess=no \n"
              "TableName=initiators InitiatorName=iqn.some DeviceName=d2 AllowAccess=yes \n"
              "TableName=initiators InitiatorName=iqn.\"quoted\"] DeviceName=d[1] AllowAccess=no \n"
              "TableName=devices DeviceName=d InitiatorName=i AllowAccess=yes \n"
              "TableName=devices DeviceName=d InitiatorName=k AllowAccess=no \n"
              "TableName=devices DeviceName=open InitiatorName=* AllowAccess=yes \n"
              "TableName=devices DeviceName=empty ");
}

TEST_F(ConfAcl, AclCommandEditsTheTables)
{
    acl("acl -table:initiators -initiator:\"iqn.new\" -device:d -access:no");
    acl("acl -table:initiators -initiator:\"iqn.new\" -device:e -access:yes");
    acl("acl -table:initiators -initiator:\"iqn.new\" -device:d -access:no -note:again");
    EXPECT_NE(readText(m_path).find("<device name=\"e\" access=\"yes\"/>\n"
                                    "<device name=\"d\" access=\"no\" note=\"again\"/>\n</initiator>"),
              std::string::npos)
        << readText(m_path);
    EXPECT_FALSE(m_configuration->checkAccess("iqn.new", "d"));
    EXPECT_TRUE(m_configuration->checkAccess("iqn.new", "e"));

    std::string before = readText(m_path);
    acl("acl -table:initiators -device:d -access:no");
    acl("acl -table:devices -initiator:i -access:no");
    acl("acl -initiator:i -device:d");
    acl("acl -table:other -initiator:i -device:d");
    EXPECT_EQ(readText(m_path), before);

    acl("acl -table:initiators -initiator:iqn.new -add:YES");
    EXPECT_EQ(readText(m_path), before);
    acl("acl -table:devices -device:\"e[0]\" -add:yes");
    EXPECT_NE(readText(m_path).find("<device name=\"e[0]\"/>"), std::string::npos);

    acl("acl -table:initiators -initiator:iqn.new -device:e -remove:yes");
    EXPECT_TRUE(m_configuration->checkAccess("iqn.new", "e"));
    EXPECT_FALSE(m_configuration->checkAccess("iqn.new", "d"));
    acl("acl -table:initiators -initiator:iqn.new -remove:yes");
    EXPECT_EQ(readText(m_path).find("iqn.new"), std::string::npos);
    EXPECT_EQ(std::system(("xmllint --noout '" + m_path + "'").c_str()), 0);
}

TEST_F(ConfAcl, AclGroupIsCreatedWhenMissing)
{
    std::string path = testFolder("aclmissing") + "/HalvexLite.cfg";
    writeText(path, "<configuration>\n</configuration>\n");
    m_configuration = std::make_unique<Configuration>(String(path.c_str()));
    ASSERT_TRUE(readConfig(*m_configuration, nullptr));
    m_path = path;
    acl("acl -table:devices -device:d -initiator:i -access:no");
    EXPECT_NE(readText(path).find("<acl><devices><device name=\"d\"><initiator name=\"i\" access=\"no\"/>"),
              std::string::npos)
        << readText(path);
    AclMode = "devices";
    EXPECT_FALSE(m_configuration->checkAccess("i", "d"));
    EXPECT_TRUE(m_configuration->checkAccess("j", "d"));
}

TEST_F(ConfAcl, RemovingADeviceDropsItsEntriesAndRules)
{
    m_configuration->removeAclEntry("d1");
    m_configuration->removeAclEntry("d");
    EXPECT_TRUE(m_configuration->save());
    std::string saved = readText(m_path);
    EXPECT_EQ(saved.find("\"d1\""), std::string::npos);
    EXPECT_EQ(saved.find("name=\"d\""), std::string::npos);
    EXPECT_NE(saved.find("name=\"d2\""), std::string::npos);
    EXPECT_NE(saved.find("name=\"d[1]\""), std::string::npos);
}

namespace {

const char SpelledTables[] = R"xml(<?xml version="1.0"?>
<configuration>
  <acl>
    <initiators>
      <initiator name="iqn.denied"><device name="\\.\E:" access="no"/></initiator>
      <initiator name="iqn.granted"><device name="PhysicalDrive1" access="yes"/></initiator>
    </initiators>
    <devices>
      <device name="e:"><initiator name="iqn.denied" access="no"/></device>
      <device name="\\.\PhysicalDrive1"><initiator name="iqn.granted" access="yes"/></device>
      <device name="F:"/>
      <device name="\\.\F:"><initiator name="iqn.denied" access="no"/></device>
    </devices>
  </acl>
</configuration>
)xml";

class SpelledAcl : public ConfAcl {
protected:
    void SetUp() override
    {
        ConfAcl::SetUp();
        writeText(m_path, SpelledTables);
        m_configuration = std::make_unique<Configuration>(String(m_path.c_str()));
        ASSERT_TRUE(readConfig(*m_configuration, nullptr));
    }
    int count(const std::string& text)
    {
        std::string saved = readText(m_path);
        int found = 0;
        for (size_t at = saved.find(text); at != std::string::npos; at = saved.find(text, at + 1))
            ++found;
        return found;
    }
};

}

TEST_F(SpelledAcl, ARuleHoldsForEverySpellingOfItsDrive)
{
    struct Case { const char* policy; const char* mode; const char* initiator; const char* device; bool allowed; };
    const Case cases[] = {
        {"allow", "initiators", "iqn.denied", "E:", false},
        {"allow", "initiators", "iqn.denied", "e:", false},
        {"allow", "initiators", "iqn.denied", "\\\\.\\E:", false},
        {"allow", "initiators", "iqn.denied", "F:", true},
        {"allow", "initiators", "iqn.DENIED", "E:", true},
        {"allow", "devices", "iqn.denied", "E:", false},
        {"allow", "devices", "iqn.denied", "\\\\.\\E:", false},
        {"allow", "devices", "iqn.other", "E:", true},
        {"allow", "devices", "iqn.denied", "F:", false},
        {"allow", "devices", "iqn.denied", "\\\\.\\F:", false},
        {"deny", "initiators", "iqn.granted", "\\\\.\\PhysicalDrive1", true},
        {"deny", "initiators", "iqn.granted", "/dev/sdb", true},
        {"deny", "initiators", "iqn.granted", "PhysicalDrive2", false},
        {"deny", "initiators", "iqn.other", "PhysicalDrive1", false},
        {"deny", "devices", "iqn.granted", "PhysicalDrive1", true},
        {"deny", "devices", "iqn.other", "PhysicalDrive1", false},
    };
    for (const Case& c : cases) {
        AccessPolicy = c.policy;
        AclMode = c.mode;
        EXPECT_EQ(m_configuration->checkAccess(c.initiator, c.device), c.allowed)
            << c.policy << " " << c.mode << " " << c.initiator << " " << c.device;
    }
}

TEST_F(SpelledAcl, RemovingADriveDropsItsRowsInEverySpelling)
{
    m_configuration->removeAclEntry("E:");
    m_configuration->removeAclEntry("\\\\.\\F:");
    EXPECT_TRUE(m_configuration->save());
    EXPECT_EQ(rows(), "TableName=initiators InitiatorName=iqn.denied \n"
                      "TableName=initiators InitiatorName=iqn.granted DeviceName=PhysicalDrive1 AllowAccess=yes \n"
                      "TableName=devices DeviceName=\\\\.\\PhysicalDrive1 InitiatorName=iqn.granted AllowAccess=yes ");
    AccessPolicy = "allow";
    for (const char* mode : {"initiators", "devices"}) {
        AclMode = mode;
        EXPECT_TRUE(m_configuration->checkAccess("iqn.denied", "E:")) << mode;
        EXPECT_TRUE(m_configuration->checkAccess("iqn.denied", "F:")) << mode;
    }
}

TEST_F(SpelledAcl, TheAclCommandEditsTheEntryOfAnySpelling)
{
    acl("acl -table:devices -device:\"E:\" -initiator:iqn.denied -access:yes");
    EXPECT_EQ(count("<device name=\"e:\"><initiator name=\"iqn.denied\" access=\"yes\"/>"), 1) << readText(m_path);
    EXPECT_EQ(count("name=\"iqn.denied\" access=\"no\"/>"), 1) << "the F: drive's rule stays";
    AccessPolicy = "allow";
    AclMode = "devices";
    EXPECT_TRUE(m_configuration->checkAccess("iqn.denied", "\\\\.\\E:"));

    acl("acl -table:devices -device:\"F:\" -initiator:iqn.denied -access:no");
    EXPECT_EQ(count("<initiator name=\"iqn.denied\" access=\"no\"/>"), 1) << "one rule left for the drive";
    acl("acl -table:devices -device:f: -initiator:iqn.denied -remove:yes");
    EXPECT_TRUE(m_configuration->checkAccess("iqn.denied", "F:"));
    acl("acl -table:devices -device:\"\\\\.\\f:\" -remove:yes");
    EXPECT_EQ(count("F:\""), 0) << readText(m_path);

    acl("acl -table:initiators -initiator:iqn.denied -device:\"e:\" -remove:yes");
    acl("acl -table:devices -device:\"E:\" -add:yes");
    EXPECT_EQ(count("<device name=\"\\\\.\\E:\""), 0);
    EXPECT_EQ(count("<device name=\"E:\""), 0) << "the drive already has an entry";
    AclMode = "initiators";
    EXPECT_TRUE(m_configuration->checkAccess("iqn.denied", "E:"));
}
