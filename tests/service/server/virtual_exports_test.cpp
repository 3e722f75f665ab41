#include <gtest/gtest.h>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "ConfCommand.h"
#include "ConfTestSupport.h"
#include "ConfTokenizer.h"
#include "DriveMap.h"
#include "HostScsiSystem.h"
#include "ObjectId.h"
#include "SptiDeviceSource.h"
#include "iScsiDevice.h"
#include "iScsiServer.h"
#include "iScsiTarget.h"

// Discovery and export of the virtual drives of a drive map, through the pass-through layer and
// the pass-through device.
namespace {

class VirtualExports : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder.write("cd.iso", std::vector<uint8_t>(40 * 2048, 0x11));
        folder.write("disk.img", std::vector<uint8_t>(64 * 512, 0x22));
        useMap("E: cdrom cd.iso\n"
               "F: cdrom cd.iso\n"
               "G: dvdrom cd.iso recorder\n"
               "H: cdrom cd.iso limits=small\n"
               "PhysicalDrive0 disk disk.img\n");
    }
    void TearDown() override { unsetenv(DriveMap::EnvName); }

    void useMap(const std::string& text)
    {
        setenv(DriveMap::EnvName, folder.write("drives.conf", text).c_str(), 1);
        std::string error;
        std::vector<std::string> leftOut;
        system = makeScsiSystem(folder.path(), "", error, leftOut);
        ASSERT_NE(system, nullptr) << error;
        source = std::make_unique<SptiDeviceSource>(*system);
        server = std::make_unique<iScsiServer>("");
        server->setDeviceSource(source.get());
    }
    std::vector<std::string> names(bool exportedOnly)
    {
        std::vector<std::string> result;
        CritSectionLock guard(server->lock());
        for (ListWalk<iScsiDevice> walk(server->devices()); walk; walk.advance())
            if (!exportedOnly || (*walk)->target())
                result.push_back((*walk)->name().data());
        return result;
    }
    int add(const char* line, String& message)
    {
        commands.push_back(std::make_unique<ConfCommand>());
        ConfTokenizer tokenizer(line);
        String error;
        EXPECT_EQ(commands.back()->parse(tokenizer, error), 0);
        return server->add(*commands.back(), message, 0);
    }
    std::string target(const char* symId) const
    {
        std::string host = server->hostName().data();
        for (char& c : host)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return std::string("iqn.2026-12.example.halvex:") + host + "." + symId;
    }

    struct Defaults {
        Defaults() { resetSettings(); }
    } defaults;
    LogCapture log;
    TempFolder folder;
    std::unique_ptr<ScsiSystem> system;
    std::unique_ptr<SptiDeviceSource> source;
    std::vector<std::unique_ptr<ConfCommand>> commands;
    std::unique_ptr<iScsiServer> server;
};

TEST_F(VirtualExports, DiscoveryFindsTheDrivesInOrderAndKeepsIdenticalOnes)
{
    server->refreshDeviceList(true);
    // H: reports adapter limits below the minimum buffer size and cannot open.
    EXPECT_EQ(names(false),
              (std::vector<std::string>{"\\\\.\\E:", "\\\\.\\F:", "\\\\.\\G:", "\\\\.\\PhysicalDrive0"}));
    EXPECT_TRUE(log.contains("Failed to open the device '\\\\.\\H:'."));
    EXPECT_TRUE(names(true).empty());
}

TEST_F(VirtualExports, AnotherNameOfAnAddedDriveIsAnAlias)
{
    String message;
    ASSERT_EQ(add("add \"E:\"", message), 0) << message.data();
    EXPECT_EQ(message.data(), "Target [" + std::string(formatObjectId(server->findDevice("E:")).data()) +
                                  "] has been created. Device 'E:' is accesible as target '" +
                                  target("spti:cddvd.e") + "'.");
    server->refreshDeviceList(true);
    // The rescan's name of the added drive is the same drive, not a new one.
    EXPECT_TRUE(log.contains("SPTI device '\\\\.\\E:' is attached to target")) << log.all();
    EXPECT_EQ(names(false), (std::vector<std::string>{"E:", "\\\\.\\F:", "\\\\.\\G:", "\\\\.\\PhysicalDrive0"}));

    ASSERT_EQ(add("add \"H:\"", message), 2);
    EXPECT_STREQ(message.data(), "Device test failed for 'H:'.");
    EXPECT_EQ(server->findDevice("H:"), nullptr);
}

TEST_F(VirtualExports, AutoExportOfTheCdDrives)
{
    AutoExportDevices = "SPTI:CD/DVD";
    server->discoverDevices();
    EXPECT_EQ(names(true), (std::vector<std::string>{"\\\\.\\E:", "\\\\.\\F:", "\\\\.\\G:"}));
    EXPECT_EQ(server->findTarget(target("spti:cddvd.e").c_str())->device(), server->findDevice("\\\\.\\E:"));
    EXPECT_EQ(server->findDevice("\\\\.\\PhysicalDrive0")->target(), nullptr);
}

TEST_F(VirtualExports, RecordersOnly)
{
    AllowOnlyRecordableCd = true;
    server->refreshDeviceList(true);
    EXPECT_EQ(names(false), (std::vector<std::string>{"\\\\.\\G:"}));
    EXPECT_TRUE(log.contains("'\\\\.\\E:': not a CD/DVD recordable device."));
}

TEST_F(VirtualExports, RemoveOfAnExportedDrive)
{
    String message;
    ASSERT_EQ(add("add \"F:\" -readonly:yes", message), 0) << message.data();
    uint64_t id = objectIdOf(server->findDevice("F:"));
    ConfCommand remove;
    EXPECT_EQ(server->remove(id, remove, message), 0);
    EXPECT_EQ(message.data(), "Target '" + target("spti:cddvd.f") + "' has been removed.");
    EXPECT_EQ(server->findDevice("F:"), nullptr);
    ASSERT_EQ(add("add \"F:\"", message), 0) << message.data();
}

}
