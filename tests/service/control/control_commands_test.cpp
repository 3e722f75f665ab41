#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "TempFolder.h"

#include "ControlFixture.h"
#include "ConfCommand.h"
#include "ConfTokenizer.h"
#include "ConfSettings.h"
#include "ObjectId.h"
#include "RunOptions.h"
#include "iScsiDevice.h"
#include "iScsiSession.h"

namespace {

const std::string Rejected = "104 Command rejected by the server.\r\n";
const std::string SyntaxError = "103 Syntax error(s) in the command.\r\n";

std::string message(const std::string& code, const std::string& text)
{
    return code + "\r\n" + text + "\r\n\r\n";
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class ControlCommands : public ControlFixture {
protected:
    void SetUp() override
    {
        ControlFixture::SetUp();
        client = connect(true);
    }
    // A logged-in client of a listener that sees the settings as they are now.
    void reconnect()
    {
        client.reset();
        restartListener();
        client = connect(true);
    }
    std::string idOf(const char* name)
    {
        iScsiDevice* device = server->findDevice(name);
        return device ? formatObjectId(device).data() : "<none>";
    }
    // A refused command answers as given and leaves the file as it was.
    void expectRefused(const std::string& line, const std::string& reply)
    {
        std::string before = savedFile();
        EXPECT_EQ(client->command(line), reply) << line;
        EXPECT_EQ(savedFile(), before) << line;
    }

    void addProvider(const std::string& prefix, const std::string& file)
    {
        ConfCommand command;
        ConfTokenizer tokenizer(("addplugin p -" + prefix + ":\"" + std::string(HALVEX_BINARY_DIR) +
                                 "/service/providers/" + file + "|0|||\"")
                                    .c_str());
        String error;
        ASSERT_EQ(command.parse(tokenizer, error), 0) << error.data();
        ASSERT_EQ(server->addPlugin(command, error), 0) << error.data();
    }

    std::unique_ptr<ControlClient> client;
};

// True when bytes wait to be read, without reading them.
bool readable(const ControlClient& peer)
{
    pollfd one{peer.socket(), POLLIN, 0};
    return ::poll(&one, 1, 0) == 1;
}

}

TEST_F(ControlCommands, AddListRemoveOnTheWireAndInTheFile)
{
    expectRefused("add \"E:", message(SyntaxError, "Broken command."));
    expectRefused("add -share:rw", message(SyntaxError, "Device name should be provided."));
    expectRefused("add \"Z:\"", message(Rejected, "Device test failed for 'Z:'."));

    std::string added = client->command("add \"E:\" -share:rw");
    EXPECT_EQ(added.substr(0, 16), "200 Completed.\r\n");
    EXPECT_TRUE(has(added, "DeviceName=\"E:\"\r\n")) << added;
    EXPECT_TRUE(has(added, "accesible as target")) << added;
    EXPECT_TRUE(has(savedFile(), "<device name=\"E:\" share=\"rw\"/>")) << savedFile();
    expectRefused("add \"E:\"", message(Rejected, "Device name 'E:' is already mapped as target '" +
                                                      std::string(DefTargetName.data()) + "'."));

    std::string listed = client->command("list");
    EXPECT_TRUE(has(listed, "DeviceId=\"")) << listed;
    EXPECT_TRUE(has(listed, "DeviceName=\"E:\"")) << listed;

    std::string id = idOf("E:");
    expectRefused("remove", message(Rejected, "Id required."));
    expectRefused("remove -force:yes", message(Rejected, "Id required."));
    expectRefused("remove abc", message(SyntaxError, "Target Id required!"));
    expectRefused("remove 0x1234", message(Rejected, "Invalid target id - " +
                                                         std::string(formatObjectId(uint64_t(0x1234)).data()) + "."));
    EXPECT_EQ(client->command("remove " + id).substr(0, 16), "200 Completed.\r\n");
    EXPECT_FALSE(has(savedFile(), "<device ")) << savedFile();
    EXPECT_EQ(client->command("list"), message("200 Completed.\r\n", "Nothing found."));
}

TEST_F(ControlCommands, UpdateWritesTheFileOnlyAfterItSucceeded)
{
    ASSERT_EQ(client->command("add \"E:\" -share:rw").substr(0, 16), "200 Completed.\r\n");
    std::string id = idOf("E:");
    expectRefused("update", message(Rejected, "Id required."));
    expectRefused("update " + id + " -share:\"ro", message(Rejected, "Command parse error!"));
    expectRefused("update 0x99", message(Rejected, "Invalid target id - " +
                                                      std::string(formatObjectId(uint64_t(0x99)).data()) + "."));

    // A busy target refuses the update now: the file keeps the device as it is.
    iScsiSession* session = new iScsiSession(server.get());
    session->setInitiator("iqn.i1");
    session->setTarget(server->findDevice("E:")->target());
    ASSERT_TRUE(session->openDevice());
    server->addSession(session);
    std::string before = savedFile();
    std::string busy = client->command("update " + id + " -share:rw");
    EXPECT_EQ(busy.substr(0, 37), Rejected) << busy;
    EXPECT_TRUE(has(busy, "is busy.")) << busy;
    EXPECT_EQ(savedFile(), before);
    server->removeSession(session);
    {
        CritSectionLock guard(server->lock());
        session->closeDevice();
    }
    session->release();
    id = idOf("E:");

    std::string updated = client->command("update " + id + " -share:ro");
    EXPECT_EQ(updated.substr(0, 16), "200 Completed.\r\n") << updated;
    std::string saved = savedFile();
    EXPECT_TRUE(has(saved, "<device name=\"E:\" share=\"ro\"/>")) << saved;
    EXPECT_FALSE(has(saved, "share=\"rw\"")) << saved;
    // The re-created device answers to the id that list shows now.
    EXPECT_NE(idOf("E:"), "<none>");
}

TEST_F(ControlCommands, AllowAndAclAreSavedWithSecretsMaskedInReplies)
{
    expectRefused("allow -device:E: -chapLocalName:local -chapLocalSecret:short",
                  message(SyntaxError, "Minimal length of '-chapLocalSecret' is 96 bits."));
    std::string allowed = client->command("allow -device:E: -chapLocalName:local -chapLocalSecret:localsecret12");
    EXPECT_EQ(allowed.substr(0, 16), "200 Completed.\r\n") << allowed;
    EXPECT_FALSE(has(allowed, "localsecret12")) << allowed;
    EXPECT_TRUE(has(allowed, "********")) << allowed;
    EXPECT_TRUE(has(savedFile(), "<permission device=\"E:\" chapLocalName=\"local\"")) << savedFile();
    std::string listed = client->command("list -what:permissions");
    EXPECT_FALSE(has(listed, "localsecret12")) << listed;

    EXPECT_EQ(client->command("acl -table:initiators -initiator:iqn.x -device:E: -add:yes").substr(0, 16),
              "200 Completed.\r\n");
    EXPECT_TRUE(has(savedFile(), "iqn.x")) << savedFile();
}

// A change answered as done is in the file, also where the file had no group for it yet: every
// section that a control command writes, and the next start has it.
TEST_F(ControlCommands, ADoneChangeIsInTheFileThatLackedItsGroup)
{
    client.reset();
    listener.reset();
    server.reset();
    start(DefaultParameters, "");
    client = connect(true);
    const std::string done = "200 Completed.\r\n";
    EXPECT_EQ(client->command("add \"E:\" -share:rw").substr(0, 16), done);
    EXPECT_EQ(client->command("allow -device:F: -chapLocalName:local -chapLocalSecret:localsecret12").substr(0, 16),
              done);
    EXPECT_EQ(client->command("acl -table:initiators -initiator:iqn.x -device:E: -add:yes").substr(0, 16), done);
    EXPECT_EQ(client->command("set LogLevel = 2").substr(0, 16), done);
    EXPECT_EQ(client->command("set AccessPolicy = allow").substr(0, 16), done);
    std::string saved = savedFile();
    for (const char* part : {"<devices><device name=\"E:\" share=\"rw\"/>",
                             "<permissions><permission device=\"F:\" chapLocalName=\"local\"",
                             "<acl><initiators><initiator name=\"iqn.x\"/>", "<logging><LogLevel value=\"2\"/>",
                             "<AccessPolicy value=\"allow\"/>"})
        EXPECT_TRUE(has(saved, part)) << part << "\n" << saved;
    EXPECT_EQ(std::system(("xmllint --noout '" + path + "'").c_str()), 0);

    client.reset();
    listener.reset();
    server = std::make_unique<iScsiServer>(String(path.c_str()));
    ASSERT_TRUE(server->readConfig());
    server->setDeviceSource(&drives);
    server->applyConfig();
    ASSERT_NE(server->findDevice("E:"), nullptr);
    EXPECT_NE(server->findDevice("E:")->target(), nullptr);
    EXPECT_EQ(LogLevel, 2);
}

TEST_F(ControlCommands, SetGetAndTheirRefusals)
{
    const std::string login = "200 Completed.\r\nName=\"Login\"\r\nValue=\"operator\"\r\n\r\n";
    EXPECT_EQ(client->command("set Login = operator"), login + "Variable 'Login' is set to 'operator'.\r\n\r\n");
    EXPECT_TRUE(has(savedFile(), "<Login value=\"operator\"/>")) << savedFile();
    EXPECT_EQ(client->command("get Login"), login + "\r\n");

    const std::string password = "200 Completed.\r\nName=\"Password\"\r\nValue=\"********\"\r\n\r\n";
    EXPECT_EQ(client->command("set Password = another"),
              password + "Variable 'Password' is set to '********'.\r\n\r\n");
    EXPECT_FALSE(has(savedFile(), "another")) << savedFile();
    EXPECT_TRUE(has(savedFile(), "<Password value=\"##")) << savedFile();
    EXPECT_EQ(client->command("get Password"), password + "\r\n");
    EXPECT_EQ(connect()->command("logon operator another"), ControlDone);

    expectRefused("set", message(SyntaxError, "Variable name required."));
    expectRefused("get Nosuch", message(Rejected, "Variable 'Nosuch' not found."));
    expectRefused("get", message(SyntaxError, "Variable name required."));
}

TEST_F(ControlCommands, DisconnectRefusedListStatisticsAndControl)
{
    ASSERT_EQ(client->command("add \"E:\"").substr(0, 16), "200 Completed.\r\n");
    std::string id = idOf("E:");
    expectRefused("disconnect", message(Rejected, "Id required."));
    expectRefused("disconnect " + id, message(SyntaxError, "Initiator Name required!"));
    expectRefused("disconnect " + id + " -initiator:iqn.x",
                  message("200 Completed.\r\n", "Initiator 'iqn.x' has been disconnected."));
    std::string statistics = client->command("statistics " + id + " -refused:yes");
    EXPECT_TRUE(has(statistics, "Uptime=\"")) << statistics;
    EXPECT_TRUE(has(statistics, "RefusedInitiatorName=\"iqn.x\"")) << statistics;
    expectRefused("removeFromRefused " + id + " -initiator:iqn.x",
                  message("200 Completed.\r\n", "Initiator 'iqn.x' has been removed from list of refused."));
    std::string wrongId = client->command("statistics 0x1");
    EXPECT_EQ(wrongId.substr(0, 37), Rejected) << wrongId;
    EXPECT_TRUE(has(wrongId, "Wrong device id [" + std::string(formatObjectId(uint64_t(1)).data()) + "].")) << wrongId;

    expectRefused("control", message(SyntaxError, "Id required."));
    expectRefused("control 0x1234 -x:y", message(Rejected, "Id not found."));
    expectRefused("control img -x:y", message(Rejected, "Plugin not found."));
    expectRefused("control " + id + " -x:y", message(Rejected, "Control request failed."));
    expectRefused("control e: -x:y", message(Rejected, "Control request failed."));
    expectRefused("control \"E: -x:y", message(SyntaxError, "Id required."));
    expectRefused("control E: -x", message(SyntaxError, "Id not found."));
}

TEST_F(ControlCommands, GetlogStreamsTheLogFile)
{
    String savedDirectory = LogDirectory;
    String savedName = LogFilename;
    LogFilename = "";
    reconnect();
    EXPECT_EQ(client->command("getlog"), message(Rejected, "Log hasn't been redirected to file."));
    LogDirectory = (folder + "/").c_str();
    LogFilename = "missing.log";
    reconnect();
    EXPECT_EQ(client->command("getlog"), message(Rejected, "File not found."));

    writeText(folder + "/service.log", std::string("first\r\n\r\nthird has a ") + '\0' + " byte\nlast");
    LogFilename = "service.log";
    reconnect();
    client->send("getlog\r\n");
    std::string expected = "200 Completed.\r\nLogFilename=\"service.log\"\r\nLogSize=\"32\"\r\n\r\n"
                           "first\r\n \r\nthird has a . byte\r\nlast\r\n\r\n";
    EXPECT_EQ(client->read(expected.size()), expected);
    EXPECT_EQ(client->command("help"), ControlHelp);
    LogDirectory = savedDirectory;
    LogFilename = savedName;
}

TEST_F(ControlCommands, ShutdownStopsTheServer)
{
    EXPECT_EQ(client->command("shutdown"), message("200 Completed.\r\n", "Shutdown is in progress."));
    EXPECT_EQ(client->command("help"), ControlHelp);
}

TEST_F(ControlCommands, PeersThatVanishOrStopReadingHurtNoOne)
{
    {
        auto vanishing = connect(true);
        vanishing->sendRaw("add \"E:\" -sha");
    }
    String savedDirectory = LogDirectory;
    String savedName = LogFilename;
    LogDirectory = (folder + "/").c_str();
    LogFilename = "big.log";
    writeText(folder + "/big.log", std::string(8 << 20, 'x') + "\n");
    reconnect();
    auto stalled = connect(true);
    stalled->send("getlog\r\n");
    // Another session goes on while that one does not read.
    EXPECT_EQ(client->command("add \"E:\"").substr(0, 16), "200 Completed.\r\n");
    EXPECT_EQ(connect(true)->command("help"), ControlHelp);
    // The stop reaches the connection that waits to send.
    listener.reset();
    LogDirectory = savedDirectory;
    LogFilename = savedName;
}

TEST_F(ControlCommands, AddFindsADriveThatARescanRegisteredUnderAnotherSpelling)
{
    // One drive under two names, as the layer lists it: the rescan keeps the first.
    drives.drives = {{"\\\\.\\E:"}, {"E:"}};
    reconnect();
    EXPECT_EQ(client->command("list -rescan:2").substr(0, 16), "200 Completed.\r\n");
    ASSERT_NE(server->findDevice("\\\\.\\E:"), nullptr);

    std::string added = client->command("add \"E:\"");
    EXPECT_EQ(added.substr(0, 16), "200 Completed.\r\n") << added;
    EXPECT_TRUE(has(savedFile(), "<device name=\"E:\"/>")) << savedFile();
}

TEST_F(ControlCommands, ControlReachesAPluginByItsPrefix)
{
    ConfCommand command;
    ConfTokenizer tokenizer(("addplugin script -Test:\"" + std::string(HALVEX_BINARY_DIR) +
                             "/service/providers/ScriptProvider.so|0|||\"")
                                .c_str());
    String error;
    ASSERT_EQ(command.parse(tokenizer, error), 0) << error.data();
    ASSERT_EQ(server->addPlugin(command, error), 0) << error.data();
    reconnect();
    std::string reply = client->command("control test -counters:yes");
    EXPECT_EQ(reply.substr(0, 16), "200 Completed.\r\n") << reply;
    EXPECT_EQ(reply.substr(reply.size() - 4), "\r\n\r\n") << reply;
    expectRefused("control nosuch -x:y", message(Rejected, "Plugin not found."));
}

TEST_F(ControlCommands, ControlMakesOnlyRegularFilesOfTheListedFoldersAnImage)
{
    addProvider("Tarnel", "ImageDiskProvider.so");
    TempFolder images;
    TempFolder elsewhere;
    std::string disk = images.write("disk.img", std::vector<uint8_t>(64 * 512));
    std::string outside = elsewhere.write("secret.img", std::vector<uint8_t>(64 * 512));
    std::string link = images.file("link.img");
    ASSERT_EQ(symlink(outside.c_str(), link.c_str()), 0);
    std::string pipe = images.file("pipe.img");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const std::string imagesName = std::filesystem::path(images.path()).filename().string();
    const std::string elsewhereName = std::filesystem::path(elsewhere.path()).filename().string();
    ImageFolders = (images.path() + ";/nonexistent").c_str();

    const struct {
        std::string file;
        std::string problem;
    } refused[] = {
        {"/etc/shadow", "lies in no folder that ImageFolders names"},
        {outside, "lies in no folder that ImageFolders names"},
        {"\\\\.\\PhysicalDrive0", "lies in no folder that ImageFolders names"},
        {images.path(), "lies in no folder that ImageFolders names"},
        {link, "leads out of the image folder '" + images.path() + "' through a link"},
        {images.path() + "/../" + elsewhereName + "/secret.img",
         "leads out of the image folder '" + images.path() + "'"},
        {images.file("missing.img"), "does not exist"},
        {pipe, "is not a regular file"},
    };
    for (const auto& c : refused)
        expectRefused("add \"Tarnel0\" -file:\"" + c.file + "\"",
                      message(Rejected, "The file '" + c.file + "' " + c.problem + "."));
    EXPECT_EQ(server->findDevice("Tarnel0"), nullptr);

    // Links inside, absolute or relative, and ".." that stays inside are the folder's files.
    ASSERT_EQ(symlink(disk.c_str(), images.file("absolute.img").c_str()), 0);
    ASSERT_EQ(symlink("disk.img", images.file("relative.img").c_str()), 0);
    const std::string accepted[] = {disk, images.file("absolute.img"), images.file("relative.img"),
                                    elsewhere.path() + "/../" + imagesName + "/disk.img"};
    int number = 1;
    for (const std::string& file : accepted) {
        const std::string name = "Tarnel" + std::to_string(number++);
        std::string added = client->command("add \"" + name + "\" -file:\"" + file + "\"");
        EXPECT_EQ(added.substr(0, 16), "200 Completed.\r\n") << file << ": " << added;
        EXPECT_NE(server->findDevice(name.c_str()), nullptr) << file;
    }
    expectRefused("update " + idOf("Tarnel1") + " -file:\"/etc/shadow\"",
                  message(Rejected, "The file '/etc/shadow' lies in no folder that ImageFolders names."));
    expectRefused("set ImageFolders = /", message(Rejected, "'ImageFolders' is set in the configuration file only."));

    // A folder named through a link serves nothing, its real path being no listed folder.
    const std::string through = elsewhere.file("through");
    ASSERT_EQ(symlink(images.path().c_str(), through.c_str()), 0);
    ImageFolders = through.c_str();
    expectRefused("add \"Tarnel8\" -file:\"" + through + "/disk.img\"",
                  message(Rejected, "The file '" + through + "/disk.img' lies in the image folder '" + through +
                                        "', which is named through a link."));
    expectRefused("add \"Tarnel8\" -file:\"" + disk + "\"",
                  message(Rejected, "The file '" + disk + "' lies in no folder that ImageFolders names."));
    // With no folder listed, no file is.
    ImageFolders = "";
    expectRefused("add \"Tarnel9\" -file:\"" + disk + "\"",
                  message(Rejected, "The file '" + disk + "' lies in no folder that ImageFolders names."));
}

// The provider holds the request until it is released: meanwhile other commands, a remove of
// the very device included, go on, and the request still ends with its device.
TEST_F(ControlCommands, AControlRequestHoldsItsDeviceAndNotTheServerLock)
{
    addProvider("Test", "ScriptProvider.so");
    EXPECT_EQ(client->command("control test -devices:Test0").substr(0, 16), "200 Completed.\r\n");
    EXPECT_EQ(client->command("list -rescan:1").substr(0, 16), "200 Completed.\r\n");
    EXPECT_EQ(client->command("add \"Test0\"").substr(0, 16), "200 Completed.\r\n");
    std::string id = idOf("Test0");
    EXPECT_EQ(client->command("control test -hold:20000").substr(0, 16), "200 Completed.\r\n");

    auto slow = connect(true);
    slow->send("control Test0 -x:y\r\n");
    bool inProvider = false;
    for (int attempt = 0; attempt < 500 && !inProvider; ++attempt) {
        inProvider = has(client->command("control test -counters:yes"), "control=\"1\"");
        if (!inProvider)
            usleep(10000);
    }
    EXPECT_TRUE(inProvider);
    EXPECT_EQ(client->command("list").substr(0, 16), "200 Completed.\r\n");
    EXPECT_EQ(client->command("remove " + id + " -force:yes").substr(0, 16), "200 Completed.\r\n");
    EXPECT_EQ(server->findDevice("Test0"), nullptr);
    EXPECT_FALSE(readable(*slow));

    EXPECT_EQ(client->command("control test -release:yes").substr(0, 16), "200 Completed.\r\n");
    std::string reply = slow->readReply();
    EXPECT_EQ(reply.substr(0, 16), "200 Completed.\r\n") << reply;
    EXPECT_TRUE(has(reply, "device=\"Test0\"")) << reply;
}
