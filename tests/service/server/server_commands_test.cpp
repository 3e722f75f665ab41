#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "AllowEntry.h"
#include "ConfCommand.h"
#include "ConfSection.h"
#include "ConfTestSupport.h"
#include "ConfTokenizer.h"
#include "ConfVariable.h"
#include "Configuration.h"
#include "ObjectId.h"
#include "ScriptedDrives.h"
#include "Uptime.h"
#include "iScsiServer.h"
#include "iScsiSession.h"
#include "iScsiTarget.h"

namespace {

std::unique_ptr<ConfCommand> parsed(const std::string& line)
{
    auto command = std::make_unique<ConfCommand>();
    ConfTokenizer tokenizer(line.c_str());
    String error;
    EXPECT_EQ(command->parse(tokenizer, error), 0) << line << ": " << error.data();
    return command;
}

std::string valueOf(const ItemList& items, const char* name)
{
    for (ListWalk<ParamItem> walk(items); walk; walk.advance())
        if ((*walk)->name.equals(name))
            return (*walk)->value.data();
    return "<none>";
}

std::vector<std::string> valuesOf(const ItemList& items, const char* name)
{
    std::vector<std::string> values;
    for (ListWalk<ParamItem> walk(items); walk; walk.advance())
        if ((*walk)->name.equals(name))
            values.push_back((*walk)->value.data());
    return values;
}

class ServerCommands : public ::testing::Test {
protected:
    ServerCommands()
    {
        drives.drives = {{"E:"}, {"F:", "SPTI:CD/DVD", "CD DRIVE", 0, 1}, {"G:", "SPTI:CD/DVD", "CD DRIVE", 0, 2}};
        drives.failing = {"G:"};
        server.setDeviceSource(&drives);
        server.setNotificationSink([this](int event, const String& text) {
            events.push_back(std::to_string(event) + " " + text.data());
        });
    }

    int add(const std::string& line, String& message, int flag = 0)
    {
        commands.push_back(parsed(line));
        return server.add(*commands.back(), message, flag);
    }
    // The target name that "$(host).$(symid)" gives for an optical drive letter.
    std::string cdTarget(char letter) const
    {
        std::string host = server.hostName().data();
        for (char& c : host)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return std::string("iqn.2026-12.example.halvex:") + host + ".spti:cddvd." + letter;
    }
    iScsiDevice* device(const char* name) { return server.findDevice(name); }
    uint64_t idOf(const char* name) { return objectIdOf(device(name)); }
    std::string idText(const char* name) { return formatObjectId(device(name)).data(); }

    iScsiSession* openSession(const char* deviceName, const char* initiator)
    {
        iScsiSession* session = new iScsiSession(&server);
        session->setInitiator(initiator);
        session->setTarget(device(deviceName)->target());
        EXPECT_TRUE(session->openDevice());
        server.addSession(session);
        return session;
    }
    void closeSession(iScsiSession* session)
    {
        server.removeSession(session);
        {
            CritSectionLock guard(server.lock());
            session->closeDevice();
        }
        session->release();
    }

    struct Defaults {
        Defaults() { resetSettings(); }
    } defaults;
    LogCapture log;
    std::vector<std::string> events;
    std::vector<std::unique_ptr<ConfCommand>> commands;
    ScriptedDrives drives;
    iScsiServer server{""};
};

TEST_F(ServerCommands, AddTable)
{
    struct Case {
        std::string line;
        int result;
        std::string message;
    };
    const std::string e = cdTarget('e');
    const Case cases[] = {
        {"add", 1, "Device name should be provided."},
        {"add -share:r \"E:\"", 1, "Device name should be provided."},
        {"add \"E:\"", 0, ""},
        {"add \"E:\"", 2, "Device name 'E:' is already mapped as target 'iqn.2026-12.example.halvex:$(host).$(symid)'."},
        {"add \"F:\" \"" + e + "\"", 2, "Target name '" + e + "' is already used!"},
        {"add \"F:\" \"IQN.2026-12.example.halvex:" + e.substr(27) + "\"", 2,
         "Target name 'IQN.2026-12.example.halvex:" + e.substr(27) + "' is already used!"},
        {"add \"G:\"", 2, "Device test failed for 'G:'."},
        {"add \"Q:\"", 2, "Device test failed for 'Q:'."},
        {"add \"F:\" \"Bad Name\"", 2, "Device test failed for 'F:'."},
    };
    for (const Case& c : cases) {
        String message;
        EXPECT_EQ(add(c.line, message), c.result) << c.line;
        std::string expected = c.message.empty()
            ? "Target [" + idText("E:") + "] has been created. Device 'E:' is accesible as target '" + e + "'."
            : c.message;
        EXPECT_EQ(message.data(), expected) << c.line;
        if (c.result != 0) {
            EXPECT_TRUE(log.contains("* " + c.message)) << c.line;
        }
    }
    // Only E: is left: the failed adds took their devices away again.
    EXPECT_EQ(server.devices().count(), 1);
    EXPECT_EQ(device("G:"), nullptr);
    EXPECT_EQ(device("F:"), nullptr);
    EXPECT_EQ(commands[2]->m_object, device("E:"));
    EXPECT_EQ(valueOf(commands[2]->m_results, "TargetName"), e);
    EXPECT_EQ(valueOf(commands[2]->m_results, "DeviceId"), idText("E:"));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0], "1 Target [" + idText("E:") + "] has been created. Device 'E:' is accesible as target '" + e + "'.");
    EXPECT_EQ(events[1], "3 Device test failed for 'G:'.");
}

TEST_F(ServerCommands, AddReusesARegisteredDeviceWithTheNewParameters)
{
    server.refreshDeviceList(true);
    iScsiDevice* found = device("F:");
    ASSERT_NE(found, nullptr);
    String message;
    ASSERT_EQ(add("add \"F:\" \"iqn.2026-12.example.halvex:f\" -share:rw", message), 0) << message.data();
    EXPECT_EQ(device("F:"), found);
    EXPECT_EQ(valueOf(found->parameters(), "share"), "rw");
    EXPECT_EQ(found->target()->name().data(), std::string("iqn.2026-12.example.halvex:f"));
    EXPECT_TRUE(log.contains("Reusing an existing device: F:"));
}

TEST_F(ServerCommands, IdsThatAreMissingMalformedStaleOrForeign)
{
    String message;
    ASSERT_EQ(add("add \"E:\"", message), 0);
    server.refreshDeviceList(true);
    uint64_t exported = idOf("E:");
    uint64_t unexported = idOf("F:");
    ASSERT_NE(unexported, 0u);
    int stackObject = 0;
    uint64_t foreign = objectIdOf(&stackObject);
    auto command = parsed("remove");
    auto disconnect = parsed("disconnect -initiator:iqn.i");

    struct Case {
        const char* what;
        int result;
        std::string message;
    };
    auto check = [&](const Case& c, int result) {
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(message.data(), c.message) << c.what;
    };
    auto invalid = [](uint64_t id) { return "Invalid target id - " + std::string(formatObjectId(id).data()) + "."; };
    check({"remove 0", 1, "Target Id required!"}, server.remove(0, *command, message));
    check({"remove junk", 1, "Target Id required!"}, server.remove(parseObjectId("0xjunk"), *command, message));
    check({"remove foreign", 2, invalid(foreign)}, server.remove(foreign, *command, message));
    check({"remove without target", 2, invalid(unexported)}, server.remove(unexported, *command, message));
    check({"update 0", 1, "Id required."}, server.updateDevice(0, *command, *command, message));
    check({"disconnect 0", 1, "Target Id required!"}, server.disconnectInitiator(0, *disconnect, message));
    check({"disconnect no name", 1, "Initiator Name required!"}, server.disconnectInitiator(exported, *command, message));
    check({"disconnect foreign", 2, invalid(foreign)}, server.disconnectInitiator(foreign, *disconnect, message));
    check({"refused 0", 1, "Target Id required!"}, server.removeFromTargetRefusedList(0, *disconnect, message));
    check({"refused foreign", 2, invalid(foreign)}, server.removeFromTargetRefusedList(foreign, *disconnect, message));

    ItemList reply;
    ConfTokenizer foreignStats(formatObjectId(foreign).data());
    check({"statistics foreign", 2, "Wrong device id [" + std::string(formatObjectId(foreign).data()) + "]."},
          server.statistics(foreignStats, reply, message));
    EXPECT_EQ(valuesOf(reply, "Uptime").size(), 1u);

    check({"remove exported", 0, "Target '" + cdTarget('e') + "' has been removed."},
          server.remove(exported, *command, message));
    check({"remove stale", 2, invalid(exported)}, server.remove(exported, *command, message));
    check({"update stale", 2, invalid(exported)}, server.updateDevice(exported, *commands[0], *command, message));
    ConfTokenizer staleStats(formatObjectId(exported).data());
    check({"statistics stale", 2, "Wrong device id [" + std::string(formatObjectId(exported).data()) + "]."},
          server.statistics(staleStats, reply, message));
}

TEST_F(ServerCommands, SessionsMakeRemoveBusyUntilForcedAndDisconnectRefuses)
{
    String message;
    ASSERT_EQ(add("add \"E:\"", message), 0);
    uint64_t id = idOf("E:");
    iScsiTarget* target = device("E:")->target();
    iScsiSession* first = openSession("E:", "iqn.i1");
    iScsiSession* second = openSession("E:", "iqn.i2");

    ItemList reply;
    ConfTokenizer stats((formatObjectId(id) + " -refused:YES").data());
    EXPECT_EQ(server.statistics(stats, reply, message), 0);
    EXPECT_EQ(valuesOf(reply, "InitiatorName"), (std::vector<std::string>{"iqn.i1", "iqn.i2"}));
    EXPECT_TRUE(valuesOf(reply, "RefusedInitiatorName").empty());

    auto disconnect = parsed("disconnect -initiator:other -initiator:iqn.i1");
    EXPECT_EQ(server.disconnectInitiator(id, *disconnect, message), 0);
    EXPECT_STREQ(message.data(), "Initiator 'iqn.i1' has been disconnected.");
    reply.clear();
    ConfTokenizer refused((formatObjectId(id) + " -refused:yes").data());
    EXPECT_EQ(server.statistics(refused, reply, message), 0);
    EXPECT_EQ(valuesOf(reply, "RefusedInitiatorName"), (std::vector<std::string>{"iqn.i1"}));
    EXPECT_EQ(server.removeFromTargetRefusedList(id, *disconnect, message), 0);
    EXPECT_STREQ(message.data(), "Initiator 'iqn.i1' has been removed from list of refused.");
    reply.clear();
    ConfTokenizer again((formatObjectId(id) + " -refused:yes").data());
    server.statistics(again, reply, message);
    EXPECT_TRUE(valuesOf(reply, "RefusedInitiatorName").empty());

    auto remove = parsed("remove");
    EXPECT_EQ(server.remove(id, *remove, message), 2);
    EXPECT_EQ(message.data(), "The target '" + cdTarget('e') + "' is busy.");
    EXPECT_FALSE(target->isActive());
    EXPECT_EQ(device("E:")->target(), target);

    auto force = parsed("remove -force:1");
    EXPECT_EQ(server.remove(id, *force, message), 0);
    EXPECT_EQ(device("E:"), nullptr);
    EXPECT_EQ(events.back(), "1 Target '" + cdTarget('e') + "' has been removed.");
    closeSession(first);
    closeSession(second);
}

TEST_F(ServerCommands, UpdateOfABusyTargetWaitsForItsLastSession)
{
    String message;
    ASSERT_EQ(add("add \"E:\" -readonly:no", message), 0);
    ConfCommand& addCommand = *commands.back();
    iScsiDevice* old = device("E:");
    iScsiSession* session = openSession("E:", "iqn.i1");

    auto update = parsed("update -READONLY:yes \"stray\"");
    EXPECT_EQ(server.updateDevice(idOf("E:"), addCommand, *update, message), 2);
    EXPECT_EQ(message.data(), "The target '" + cdTarget('e') + "' is busy.");
    EXPECT_EQ(old->pendingUpdate(), &addCommand);
    EXPECT_EQ(valueOf(addCommand.m_arguments, "readonly"), "yes");
    EXPECT_EQ(valueOf(addCommand.m_arguments, ""), "E:");

    closeSession(session);
    EXPECT_TRUE(log.contains("No sessions are opened. Re-adding device 'E:' since it was updated"));
    iScsiDevice* renewed = device("E:");
    ASSERT_NE(renewed, nullptr);
    ASSERT_NE(renewed->target(), nullptr);
    EXPECT_EQ(valueOf(renewed->parameters(), "readonly"), "yes");
    EXPECT_EQ(addCommand.m_object, renewed);
    EXPECT_EQ(renewed->pendingUpdate(), nullptr);

    auto idle = parsed("update -readonly:no");
    EXPECT_EQ(server.updateDevice(idOf("E:"), addCommand, *idle, message), 0);
    EXPECT_EQ(message.data(), "Target [" + idText("E:") + "] has been created. Device 'E:' is accesible as target '" +
                                  cdTarget('e') + "'.");
    EXPECT_EQ(valueOf(device("E:")->parameters(), "readonly"), "no");
}

TEST_F(ServerCommands, SetAndGetVariables)
{
    struct Case {
        const char* line;
        int result;
        const char* message;
        const char* stored; // in the configuration tree afterwards; null: no variable
    };
    const Case sets[] = {
        {"LogMask = 0x10", 0, "Variable 'LogMask' is set to '0x10'.", "0x10"},
        {"LogMask =", 0, "Variable 'LogMask' is set to '0xffff'.", "0xffff"},
        {"iScsiMaxBurstLength = 65536", 0, "Variable 'iScsiMaxBurstLength' is set to '65536'.", "65536"},
        {"iScsiMaxBurstLength = 1000", 1, "Invalid variable 'iScsiMaxBurstLength'.", "65536"},
        {"NoSuchKey = 1", 1, "Invalid variable 'NoSuchKey'.", nullptr},
        {"LogMask", 1, "Variable name required.", "0xffff"},
        {"", 1, "Variable name required.", nullptr},
        {"AclMode = devices", 0, "Variable 'AclMode' is set to 'devices'.", "devices"},
    };
    for (const Case& c : sets) {
        ItemList reply;
        String message;
        ConfTokenizer tokenizer(c.line);
        EXPECT_EQ(server.setVariable(tokenizer, reply, message), c.result) << c.line;
        EXPECT_STREQ(message.data(), c.message) << c.line;
        std::string name = std::string(c.line).substr(0, std::string(c.line).find(' '));
        if (name.empty())
            continue;
        ConfSection* section = server.configuration().findSection(name == "AclMode" ? "acl" : "parameters");
        ConfVariable* variable = section ? section->findVariable(name.c_str()) : nullptr;
        if (!c.stored) {
            EXPECT_EQ(variable, nullptr) << c.line;
            continue;
        }
        ASSERT_NE(variable, nullptr) << c.line;
        EXPECT_STREQ(variable->m_value.data(), c.stored) << c.line;
        if (c.result == 0) {
            EXPECT_EQ(valueOf(reply, "Name"), name);
            EXPECT_EQ(valueOf(reply, "Value"), c.stored);
        }
    }
    EXPECT_EQ(iScsiMaxBurstLength, 65536);

    struct Get {
        const char* line;
        int result;
        const char* value;
        const char* message;
    };
    const Get gets[] = {
        {"LogMask", 0, "0xffff", ""},
        {"AclMode", 0, "devices", ""},
        {"AccessPolicy", 0, "allow", ""},
        {"Port", 2, "<none>", "Variable 'Port' not found."},
        {"", 1, "<none>", "Variable name required."},
    };
    for (const Get& g : gets) {
        ItemList reply;
        String message;
        ConfTokenizer tokenizer(g.line);
        EXPECT_EQ(server.getVariable(tokenizer, reply, message), g.result) << g.line;
        EXPECT_EQ(valueOf(reply, "Value"), g.value) << g.line;
        EXPECT_STREQ(message.data(), g.message) << g.line;
    }
}

TEST_F(ServerCommands, SecretVariablesAreMaskedInReplies)
{
    for (const char* line : {"Password = \"clear text password\"", "CtlAuthServerSecret = \"server secret 1\""}) {
        ItemList reply;
        String message;
        ConfTokenizer tokenizer(line);
        ASSERT_EQ(server.setVariable(tokenizer, reply, message), 0) << line;
        EXPECT_EQ(valueOf(reply, "Value"), "********") << line;
        EXPECT_EQ(std::string(message.data()).find("********"), std::string(message.data()).size() - 10)
            << message.data();
    }
    ConfVariable* password = server.configuration().findSection("parameters")->findVariable("Password");
    EXPECT_EQ(std::string(password->m_value.data()).rfind("##", 0), 0u) << password->m_value.data();
    EXPECT_FALSE(log.contains("clear text password")) << log.all();
    EXPECT_FALSE(log.contains("server secret 1")) << log.all();
    for (const char* name : {"Password", "CtlAuthServerSecret"}) {
        ItemList reply;
        String message;
        ConfTokenizer tokenizer(name);
        ASSERT_EQ(server.getVariable(tokenizer, reply, message), 0);
        EXPECT_EQ(valueOf(reply, "Value"), "********") << name;
    }
}

TEST_F(ServerCommands, AllowChecksTheSecretsAndRemoveTakesTheRecordAway)
{
    struct Case {
        const char* line;
        int result;
        const char* message;
    };
    const Case cases[] = {
        {"allow -device:E: -chapLocalSecret:\"12345678901\"", 1, "Minimal length of '-chapLocalSecret' is 96 bits."},
        {"allow -device:E: -chapPeerSecret:\"123456789012\"", 1, "Minimal length of '-chapLocalSecret' is 96 bits."},
        {"allow -chapLocalSecret:\"123456789012\" -chapPeerSecret:short", 1,
         "Minimal length of '-chapPeerSecret' is 96 bits."},
        {"allow -chapLocalSecret:\"123456789012\" -chapPeerSecret:\"123456789012\"", 1,
         "'chapLocalSecret' and 'chapPeerSecret' may not be the same."},
        {"allow -device:E: -chapLocalName:tgt -chapLocalSecret:\"123456789012\"", 0,
         "CHAP secret(s) for 'tgt' loaded successfully."},
        {"allow -device:E: -chapLocalName:x -chapLocalName:tgt2 -chapLocalSecret:\"local secret 1\" "
         "-chapPeerName:ini -chapPeerSecret:\"peer secret 12\" -other:1",
         0, "CHAP secret(s) for 'tgt2' loaded successfully."},
    };
    std::vector<std::unique_ptr<ConfCommand>> done;
    for (const Case& c : cases) {
        auto command = parsed(c.line);
        String message;
        EXPECT_EQ(server.allow(*command, message, 0), c.result) << c.line;
        EXPECT_STREQ(message.data(), c.message) << c.line;
        done.push_back(std::move(command));
    }
    ASSERT_EQ(server.allowList().count(), 2);
    const ConfCommand& mutual = *done.back();
    auto* entry = static_cast<AllowEntry*>(mutual.m_object);
    ASSERT_EQ(entry, server.allowList().last());
    EXPECT_STREQ(entry->m_chapLocalName.data(), "tgt2");
    EXPECT_STREQ(entry->m_chapPeerSecret.data(), "peer secret 12");
    EXPECT_EQ(valueOf(mutual.m_results, "Id"), formatObjectId(entry).data());
    EXPECT_EQ(valueOf(mutual.m_results, "chapLocalSecret"), "********");
    EXPECT_EQ(valueOf(mutual.m_results, "chapPeerSecret"), "********");
    EXPECT_EQ(valueOf(mutual.m_results, "chapPeerName"), "ini");
    EXPECT_EQ(mutual.m_result.data(), "[" + std::string(formatObjectId(entry).data()) +
                                          "] allow -device:\"E:\" -chapLocalName:\"tgt2\" -chapLocalSecret:\"********\" "
                                          "-chapPeerName:\"ini\" -chapPeerSecret:\"********\"\n");
    EXPECT_EQ(valuesOf(done[4]->m_results, "chapPeerSecret").size(), 0u);

    auto remove = parsed("remove");
    String message;
    EXPECT_EQ(server.remove(objectIdOf(entry), *remove, message), 0);
    EXPECT_STREQ(message.data(), "Completed.");
    EXPECT_EQ(server.allowList().count(), 1);
}

TEST_F(ServerCommands, ListWhatAndShutdown)
{
    String message;
    ASSERT_EQ(add("add \"E:\"", message), 0);
    struct Case {
        const char* line;
        std::vector<std::string> deviceNames;
        const char* text; // null: the devices' own lines
    };
    const Case cases[] = {
        {"list", {"E:"}, nullptr},
        {"list -what:devices -rescan:0", {"E:"}, nullptr},
        {"list -what:devices -rescan:2", {"E:", "F:"}, nullptr},
        {"list -what:nosuch", {}, "Nothing found."},
        {"list -what:plugins", {}, "Nothing found."},
        {"list -what:acl", {}, "Nothing found."},
    };
    for (const Case& c : cases) {
        auto command = parsed(c.line);
        EXPECT_EQ(server.list(*command, message), 0) << c.line;
        EXPECT_EQ(valuesOf(command->m_results, "DeviceName"), c.deviceNames) << c.line;
        std::string text = command->m_result.data();
        if (c.text) {
            EXPECT_EQ(text, c.text) << c.line;
        } else {
            EXPECT_EQ(text.rfind("[" + idText("E:") + "]: 'E:' accesible as target '", 0), 0u) << text;
        }
        EXPECT_STREQ(message.data(), command->m_result.data());
    }
    EXPECT_TRUE(log.contains("* Section 'nosuch' not found!"));

    EXPECT_EQ(server.shutdownCommand(message), 0);
    EXPECT_STREQ(message.data(), "Shutdown is in progress.");
    EXPECT_EQ(events.back(), "6 Service has been shut down");
}

TEST_F(ServerCommands, ConfigurationAddsAndAllowsThroughTheServer)
{
    std::string folder = testFolder("server_commands_conf");
    std::string file = folder + "/halvex.conf";
    writeText(file, "[devices]\nadd \"E:\"\nadd \"G:\"\n[permissions]\n"
                    "allow -device:\"E:\" -chapLocalName:tgt -chapLocalSecret:\"123456789012\"\n");
    Configuration& configuration = server.configuration();
    configuration.m_fileName = file.c_str();
    ASSERT_TRUE(readConfig(configuration, &server));
    configuration.applyObjects(&server);
    ASSERT_NE(device("E:"), nullptr);
    EXPECT_NE(device("E:")->target(), nullptr);
    // The file's adds may leave a device that cannot open as an inactive target.
    ASSERT_NE(device("G:"), nullptr);
    EXPECT_FALSE(device("G:")->available());
    EXPECT_EQ(server.allowList().count(), 1);

    auto list = parsed("list -what:permissions");
    String message;
    EXPECT_EQ(server.list(*list, message), 0);
    EXPECT_EQ(valueOf(list->m_results, "chapLocalName"), "tgt");
    EXPECT_EQ(valueOf(list->m_results, "chapLocalSecret"), "********");
    EXPECT_TRUE(log.contains("Section 'permissions' found. Enumerating it..."));
}

TEST_F(ServerCommands, ARefusedRecordOfTheFileIsAnErrorThatClosesItsDevice)
{
    std::string file = testFolder("server_commands_refused") + "/halvex.conf";
    writeText(file, "[permissions]\n"
                    "allow -device:\"E:\" -chapPeerName:ini -chapPeerSecret:\"peer-secret-123\"\n"
                    "allow -chapPeerSecret:\"peer-secret-123\" -chapLocalSecret:\"peer-secret-123\"\n");
    Configuration& configuration = server.configuration();
    configuration.m_fileName = file.c_str();
    ASSERT_TRUE(readConfig(configuration, &server));
    configuration.applyObjects(&server);
    EXPECT_TRUE(log.contains("*ERROR* Permission for 'E:' refused: Minimal length of '-chapLocalSecret' is 96 bits. "
                             "'E:' accepts no login until the record is mended."))
        << log.all();
    EXPECT_TRUE(log.contains("*ERROR* Permission refused: 'chapLocalSecret' and 'chapPeerSecret' may not be the same."))
        << log.all();
    // Only the record that names a device is kept, and it describes nothing.
    ASSERT_EQ(server.allowList().count(), 1);
    EXPECT_TRUE(AllowEntry::namesDevice(server.allowList(), String("E:")));
    auto list = parsed("list -what:permissions");
    String message;
    EXPECT_EQ(server.list(*list, message), 0);
    EXPECT_EQ(list->m_results.count(), 0);
}

TEST(ServerCommandHelpers, UptimeAndIds)
{
    EXPECT_STREQ(formatUptime(5).data(), "0 day(s) 0:00:05");
    EXPECT_STREQ(formatUptime(86400 * 3 + 3600 * 23 + 60 * 4 + 9).data(), "3 day(s) 23:04:09");
    int object = 0;
    String id = formatObjectId(&object);
    EXPECT_EQ(id.length(), 18);
    EXPECT_EQ(parseObjectId(id.data()), objectIdOf(&object));
    EXPECT_EQ(parseObjectId("0xFFFFFFFFFFFFFFFF"), 0xFFFFFFFFFFFFFFFFull);
    for (const char* bad : {"", "junk", "0x", "12abc", "-1", " 1", "0x10000000000000000"})
        EXPECT_EQ(parseObjectId(bad), 0u) << bad;
    EXPECT_EQ(parseObjectId("010"), 8u);
    EXPECT_EQ(parseObjectId("42"), 42u);
}

}
