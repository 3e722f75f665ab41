#include <algorithm>
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <stdexcept>
#include <sys/stat.h>

#include "ConfTestSupport.h"
#include "ConfVariable.h"
#include "Configuration.h"

namespace {

const char FullConfiguration[] = R"xml(<?xml version="1.0" encoding="utf-8"?>
<!-- every group the service reads -->
<configuration>
  <parameters>
    <logging>
      <LogLevel value="1"/>
      <LogMask value="0x1FB7F9"/>
    </logging>
    <connections>
      <Port value="3260"/>
      <CtlInterface value="127.0.0.1"/>
      <BCastEnable value="yes"/>
    </connections>
    <authentication>
      <Login value="admin"/>
      <Password value="clear"/>
      <CtlAuthMode value="chap"/>
      <CtlAuthServerSecret value="serversecret"/>
    </authentication>
    <options>
      <MaxPendingRequests value="128"/>
      <iSnsServer value="isns.example:3205"/>
      <deeper><still><DefTargetName value="iqn.2026-12.example.halvex:t.$(symid)"/></still></deeper>
    </options>
  </parameters>
  <initiators>
    <Connection value="192.0.2.1:3270"/>
  </initiators>
  <plugins>
    <plugin name="img">
      <provider path="/opt/img.so" flags="1" alias="IMG" extensions="iso" comment="images"/>
      <setting value="v"/>
    </plugin>
  </plugins>
  <devices>
    <device name="E:" target="iqn.2026-12.example.halvex:cd" share="rw"/>
    <device/>
  </devices>
  <permissions>
    <permission device="E:" chapLocalName="local" chapLocalSecret="localsecret"/>
  </permissions>
  <notifications>
    <notification type="file" address="/tmp/n"><event id="1"/><event id="6" more="x"/></notification>
    <notification type="smtp"/>
  </notifications>
  <isns>
    <server address="isns.example" port="3205"/>
  </isns>
  <acl>
    <AccessPolicy value="deny"/>
    <AclMode value="devices"/>
    <initiators/>
    <devices>
      <device name="E:"><initiator name="iqn.good" access="yes"/></device>
    </devices>
  </acl>
</configuration>
)xml";

const std::vector<std::string> ExpectedCalls = {
    "isns isns.example 3205",
    "addplugin =img provider=/opt/img.so|1|IMG|iso|images setting=v",
    "add =E: =iqn.2026-12.example.halvex:cd share=rw flag=1",
    "add flag=1",
    "allow device=E: chapLocalName=local chapLocalSecret=localsecret flag=1",
    "notification type=file address=/tmp/n events=1|6|x",
};

// Every section with its items; a saved variable moves to the end of its sub-group, so the
// items of a section are compared as a set.
std::string printedTree(const Configuration& configuration)
{
    std::string text;
    for (ListWalk<ConfSection> section(configuration.m_sections); section; section.advance()) {
        text += "[" + std::string((*section)->m_name.data()) + "]\n";
        std::vector<std::string> items;
        for (ListWalk<ConfItem> item((*section)->m_items); item; item.advance())
            items.push_back(printed(**item));
        std::sort(items.begin(), items.end());
        for (const std::string& item : items)
            text += item;
    }
    return text;
}

std::string settingsState()
{
    return std::to_string(LogLevel) + " " + std::to_string(Port) + " " + std::to_string(CtlPort) + " " +
           CtlInterface.data() + " " + std::to_string(BCastEnable) + " " + Login.data() + " " + Password.data() +
           " " + CtlAuthMode.data() + " " + std::to_string(MaxPendingRequests) + " " + DefTargetName.data() + " " +
           std::to_string(ConnectionTable.count) + " " + AccessPolicy.data() + " " + AclMode.data() + " " +
           iSnsServer.data();
}

class ConfFiles : public ::testing::Test {
protected:
    void SetUp() override { resetSettings(); }
    void TearDown() override { resetSettings(); }
};

}

TEST_F(ConfFiles, XmlWithEveryGroupIsAppliedInOrderSavedAndReadBack)
{
    std::string folder = testFolder("full");
    std::string path = folder + "/HalvexLite.cfg";
    writeText(path, FullConfiguration);

    Configuration configuration{String(path.c_str())};
    RecordingActions actions;
    ASSERT_TRUE(readConfig(configuration, &actions));
    // Nothing outside the process happens before the run sequence asks for it.
    EXPECT_TRUE(actions.calls.empty());
    EXPECT_EQ(Port, 3260);
    EXPECT_EQ(CtlPort, 3261);
    EXPECT_EQ(MaxPendingRequests, 128);
    EXPECT_STREQ(DefTargetName.data(), "iqn.2026-12.example.halvex:t.$(symid)");
    EXPECT_EQ(ConnectionTable.count, 1);
    EXPECT_EQ(ThreadPriority[2], 2);
    EXPECT_STREQ(AccessPolicy.data(), "allow");
    EXPECT_STREQ(Password.data(), "##AbxvjvpCAoIelfT99imLMA==");
    // The file is the run's to change only once it holds the port.
    EXPECT_EQ(readText(path), FullConfiguration);

    configuration.applyObjects(&actions);
    EXPECT_NE(readText(path).find("<Password value=\"##AbxvjvpCAoIelfT99imLMA==\"/>"), std::string::npos);
    EXPECT_EQ(actions.calls, ExpectedCalls);
    EXPECT_STREQ(AccessPolicy.data(), "deny");
    EXPECT_STREQ(AclMode.data(), "devices");
    EXPECT_TRUE(configuration.checkAccess("iqn.good", "E:"));
    EXPECT_FALSE(configuration.checkAccess("iqn.other", "E:"));
    ConfSection* isns = configuration.findSection("isns");
    ASSERT_NE(isns, nullptr);
    ASSERT_EQ(isns->m_items.count(), 1);
    EXPECT_TRUE(static_cast<ConfItem*>(isns->m_items.first())->m_modified);
    EXPECT_EQ(configuration.findSection("notifications")->m_items.count(), 1);

    ConfVariable* level = configuration.findSection("parameters")->findVariable("LogLevel");
    ASSERT_NE(level, nullptr);
    level->setValue(String("2"));
    String message;
    EXPECT_EQ(level->apply(&actions, message, 0), 0);
    configuration.saveVariable(level, String("parameters"));
    std::string saved = readText(path);
    EXPECT_NE(saved.find("<!-- every group the service reads -->"), std::string::npos);
    EXPECT_NE(saved.find("<LogLevel value=\"2\"/>"), std::string::npos);
    EXPECT_EQ(saved.find("<LogLevel value=\"1\"/>"), std::string::npos);
    EXPECT_EQ(std::filesystem::status(path).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0);

    std::string state = settingsState();
    std::string tree = printedTree(configuration);
    resetSettings();
    Configuration again{String(path.c_str())};
    RecordingActions replay;
    ASSERT_TRUE(readConfig(again, &replay));
    again.applyObjects(&replay);
    EXPECT_EQ(replay.calls, ExpectedCalls);
    EXPECT_EQ(settingsState(), state);
    EXPECT_EQ(LogLevel, 2);
    EXPECT_EQ(printedTree(again), tree);
}

TEST_F(ConfFiles, ParametersNestedAtAnyDepthReadAlike)
{
    std::string folder = testFolder("nested");
    writeText(folder + "/flat.cfg", "<configuration><parameters><Port value=\"1000\"/></parameters></configuration>");
    writeText(folder + "/deep.CFG",
              "<configuration><parameters><a><b><c><Port value=\"1000\"/></c></b></a></parameters></configuration>");
    for (const char* name : {"/flat.cfg", "/deep.CFG"}) {
        resetSettings();
        Configuration configuration{String((folder + name).c_str())};
        ASSERT_TRUE(readConfig(configuration, nullptr)) << name;
        EXPECT_EQ(Port, 1000) << name;
    }
}

TEST_F(ConfFiles, FailuresToReadAreReportedAndApplyNothing)
{
    std::string folder = testFolder("failures");
    writeText(folder + "/broken.cfg", "<configuration>\n  <parameters><Port value=\"1\">\n</configuration>\n");
    writeText(folder + "/xml.conf", "Port = 1000\n<?xml version=\"1.0\"?>\n");
    struct Case { std::string file; bool result; std::string line; };
    const Case cases[] = {
        {folder + "/broken.cfg", false,
         "Error parsing configuration file: 'Start-end tags mismatch, at line 3, source:\"</configuration>\"'!"},
        {folder + "/missing.cfg", false, "Error parsing configuration file: 'No such file or directory"},
        {folder + "/settings.xml", false,
         "ERROR: Unknown configuration file extesion 'xml'. Can't load configuration file '" + folder +
             "/settings.xml'."},
        {folder + "/missing.conf", true, "Cannot open '" + folder + "/missing.conf'."},
        {folder + "/xml.conf", true, "WARNING: configuration file in XML format must have '.cfg' extension."},
    };
    for (const Case& c : cases) {
        resetSettings();
        LogCapture log;
        Configuration configuration{String(c.file.c_str())};
        RecordingActions actions;
        EXPECT_EQ(readConfig(configuration, &actions), c.result) << c.file;
        configuration.applyObjects(&actions);
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        EXPECT_EQ(Port, 9260) << c.file;
        EXPECT_TRUE(configuration.m_sections.isEmpty()) << c.file;
    }
}

TEST_F(ConfFiles, TextFileCutsLongLinesAndAppliesInOrder)
{
    std::string folder = testFolder("text");
    std::string path = folder + "/HalvexLite.conf";
    std::string longLine = "DefTargetName = " + std::string(584, 'x');
    ASSERT_EQ(longLine.size(), 600u);
    writeText(path, "# settings\r\n[parameters]\r\n" + longLine + "\r\nPort = 3270\n[devices]\nadd \"E:\"\n"
                    "[parameters]\nBogus = 1\nbroken -x\n");
    Configuration configuration{String(path.c_str())};
    RecordingActions actions;
    LogCapture log;
    ASSERT_TRUE(readConfig(configuration, &actions));
    EXPECT_TRUE(log.contains("Using text configuration file (not XML):")) << log.all();
    EXPECT_TRUE(log.contains("- ACL functionality is not supported without XML configuration file.")) << log.all();
    EXPECT_EQ(DefTargetName.length(), 511 - 16);
    EXPECT_EQ(Port, 3270);
    EXPECT_EQ(CtlPort, 3271);
    EXPECT_TRUE(actions.calls.empty());
    configuration.applyObjects(&actions);
    EXPECT_EQ(actions.calls, std::vector<std::string>{"add =E: flag=1"});
    ConfSection* parameters = configuration.findSection("parameters");
    ASSERT_NE(parameters, nullptr);
    EXPECT_EQ(parameters->m_items.count(), 4);
    EXPECT_STREQ(static_cast<ConfItem*>(parameters->m_items.last())->m_name.data(), "broken -x");
    EXPECT_EQ(printed(*static_cast<ConfItem*>(configuration.findSection("")->m_items.first())), "# settings\n");

    // No document: nothing can be saved, every access is granted.
    EXPECT_FALSE(configuration.save());
    EXPECT_TRUE(log.contains("XML configuration file is not used. Configuration changes can't be saved."));
    EXPECT_TRUE(configuration.checkAccess("iqn.any", "E:"));
}

namespace {

// Throws once, at the first line that holds the trigger; every line goes to the capture.
const char* throwAt = nullptr;

void throwingSink(const char* text, int length)
{
    std::string line(text, size_t(length));
    LogCapture::lines().push_back(line);
    if (throwAt && line.find(throwAt) != std::string::npos) {
        throwAt = nullptr;
        throw std::runtime_error("inside the reader");
    }
}

}

// A failure inside either reader ends the read with false and its line: the start stops
// instead of going on half-configured, and nothing escapes to the caller.
TEST_F(ConfFiles, AnExceptionInsideAReaderEndsTheReadWithFalse)
{
    std::string folder = testFolder("throwing");
    const struct {
        const char* file;
        const char* text;
        const char* trigger;
        const char* line;
    } cases[] = {
        {"HalvexLite.cfg",
         "<configuration><parameters><options><Port value=\"1\"/></options></parameters></configuration>\n",
         "Document loaded.", "readXML(): Exception 0x0!"},
        {"HalvexLite.conf", "Port = 1\n", "Using text configuration file", "readTXTConfig(): Exception 0x0!"},
    };
    for (const auto& c : cases) {
        std::string path = folder + "/" + c.file;
        writeText(path, c.text);
        LogCapture log;
        throwAt = c.trigger;
        setDebugOutputSink(&throwingSink);
        Configuration configuration{String(path.c_str())};
        bool read = true;
        EXPECT_NO_THROW(read = readConfig(configuration, nullptr)) << c.file;
        EXPECT_FALSE(read) << c.file;
        EXPECT_EQ(throwAt, nullptr) << c.file;
        EXPECT_TRUE(log.contains(c.line)) << log.all();
        EXPECT_EQ(Port, 9260) << c.file;
    }
}

TEST_F(ConfFiles, TextFileNameWithoutConfIsWarnedAbout)
{
    LogCapture log;
    Configuration configuration{String("/nonexistent/folder/x.CONF")};
    EXPECT_TRUE(readConfig(configuration, nullptr));
    EXPECT_TRUE(log.contains("WARNING: configuration file in text format must have '.conf' extension.")) << log.all();
    EXPECT_TRUE(log.contains("Cannot open '/nonexistent/folder/x.CONF'.")) << log.all();
}

TEST_F(ConfFiles, SaveThatFailsHalfWayLeavesTheOldFile)
{
    std::string folder = testFolder("halfway");
    std::string path = folder + "/HalvexLite.cfg";
    writeText(path, FullConfiguration);
    Configuration configuration{String(path.c_str())};
    ASSERT_TRUE(readConfig(configuration, nullptr));
    std::string before = readText(path);

    ConfVariable* level = configuration.findSection("parameters")->findVariable("LogLevel");
    level->setValue(String("3"));
    // A file size limit far below the document makes the write stop part-way.
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    {
        LogCapture log;
        configuration.saveVariable(level, String("parameters"));
        EXPECT_TRUE(log.contains("*ERROR* Saving configuration file '" + path + "' failed: cannot write")) << log.all();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_EQ(readText(path), before);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        files += entry.is_regular_file();
    EXPECT_EQ(files, 1);
    EXPECT_TRUE(configuration.save());
    EXPECT_NE(readText(path).find("<LogLevel value=\"3\"/>"), std::string::npos);
}

TEST_F(ConfFiles, VariablesAreSavedIntoTheirSubGroups)
{
    std::string folder = testFolder("subgroups");
    std::string path = folder + "/HalvexLite.cfg";
    writeText(path, "<configuration>\n<parameters>\n<connections><Port value=\"1\"/></connections>\n"
                    "<options><iSnsServer value=\"h:1\"/></options>\n</parameters>\n</configuration>\n");
    Configuration configuration{String(path.c_str())};
    ASSERT_TRUE(readConfig(configuration, nullptr));
    struct Case { const char* section; const char* name; const char* value; const char* expect; bool present; };
    const Case cases[] = {
        {"parameters", "Port", "2", "<connections><Port value=\"2\"/>\n</connections>", true},
        {"parameters", "MaxPendingRequests", "5", "<MaxPendingRequests value=\"5\"/>\n</options>", true},
        {"parameters", "LogLevel", "2", "<logging><LogLevel value=\"2\"/>\n</logging>", true},
        {"parameters", "iSnsServer", "a:b", "iSnsServer", false},
        {"parameters", "AccessPolicy", "deny", "<acl><AccessPolicy value=\"deny\"/>\n</acl>", true},
        {"parameters", "AclMode", "devices", "<AclMode value=\"devices\"/>\n</acl>", true},
    };
    for (const Case& c : cases) {
        LogCapture log;
        ConfVariable variable{String(c.name), String(c.value)};
        configuration.saveVariable(&variable, String(c.section));
        std::string saved = readText(path);
        EXPECT_EQ(saved.find(c.expect) != std::string::npos, c.present) << c.name << "\n" << saved;
        // A sub-group the file lacks is made: the change is answered as done.
        if (std::string(c.name) == "LogLevel") {
            EXPECT_FALSE(log.contains("Error opening configuration element")) << log.all();
        }
    }
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0);
}

TEST_F(ConfFiles, CommandsAreWrittenAndRemoved)
{
    std::string folder = testFolder("commands");
    std::string path = folder + "/HalvexLite.cfg";
    writeText(path, "<configuration>\n<devices>\n</devices>\n<permissions/>\n</configuration>\n");
    Configuration configuration{String(path.c_str())};
    ASSERT_TRUE(readConfig(configuration, nullptr));
    ConfItem* add = configuration.parseLine("add \"E:\" \"iqn.x:first\" -share:rw \"iqn.x:last\" -1bad:v");
    static_cast<ConfCommand*>(add)->writeXml(&configuration, String("devices"));
    ConfItem* allow = configuration.parseLine("allow \"E:\" -chapPeerName:'p \"q\"'");
    static_cast<ConfCommand*>(allow)->writeXml(&configuration, String("permissions"));
    // A group the file lacks is made: the change is answered as done.
    ConfItem* made = configuration.parseLine("add \"F:\"");
    static_cast<ConfCommand*>(made)->writeXml(&configuration, String("madegroup"));
    std::string saved = readText(path);
    EXPECT_NE(saved.find("<device name=\"E:\" target=\"iqn.x:last\" share=\"rw\"/>"), std::string::npos) << saved;
    EXPECT_NE(saved.find("<permission device=\"E:\" chapPeerName=\"p &quot;q&quot;\"/>"), std::string::npos)
        << saved;
    EXPECT_NE(saved.find("<madegroup><device name=\"F:\"/>\n</madegroup>"), std::string::npos) << saved;
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0);

    Configuration reread{String(path.c_str())};
    ASSERT_TRUE(readConfig(reread, nullptr));
    ConfCommand* readBack = static_cast<ConfCommand*>(reread.findSection("devices")->m_items.first());
    ASSERT_NE(readBack, nullptr);
    EXPECT_EQ(printed(*readBack), "add \"E:\" \"iqn.x:last\" -share:\"rw\"\n");

    add->removeFromXml(&configuration);
    EXPECT_EQ(readText(path).find("<device name=\"E:\""), std::string::npos);
}

TEST_F(ConfFiles, PasswordIsDigestedOnceAndEmptyStaysEmpty)
{
    std::string folder = testFolder("password");
    const char* layout = "<configuration><parameters><authentication><Password value=\"%s\"/>"
                         "</authentication></parameters></configuration>";
    struct Case { const char* value; const char* stored; };
    const Case cases[] = {
        {"secret", "##Xr4ilOzQ4PCOq3aQ0qbuaQ=="},
        {"##Xr4ilOzQ4PCOq3aQ0qbuaQ==", "##Xr4ilOzQ4PCOq3aQ0qbuaQ=="},
        {"##kept", "##kept"},
        {"", ""},
    };
    for (const Case& c : cases) {
        resetSettings();
        std::string path = folder + "/HalvexLite.cfg";
        char text[256];
        std::snprintf(text, sizeof text, layout, c.value);
        writeText(path, text);
        Configuration configuration{String(path.c_str())};
        ASSERT_TRUE(readConfig(configuration, nullptr));
        configuration.applyObjects(nullptr);
        EXPECT_STREQ(Password.data(), c.stored) << c.value;
        EXPECT_NE(readText(path).find(std::string("<Password value=\"") + c.stored + "\"/>"), std::string::npos)
            << readText(path);
    }
}
