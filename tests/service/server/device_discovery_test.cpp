#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

#include "ConfCommand.h"
#include "ConfTestSupport.h"
#include "ConfTokenizer.h"
#include "TempFolder.h"
#include "DeviceEventRecords.h"
#include "HalvexService.h"
#include "ScriptedDrives.h"
#include "iScsiServer.h"
#include "iScsiTarget.h"

namespace {

class DeviceDiscovery : public ::testing::Test {
protected:
    DeviceDiscovery()
    {
        // In the layer's discovery order: letters, then Cdrom, then PhysicalDrive.
        drives.drives = {
            {"\\\\.\\C:", "SPTI:Disk", "DISK", 1, 0},
            {"\\\\.\\D:", "SPTI:CD/DVD", "CD DRIVE", 0, 0, true},
            {"\\\\.\\E:", "SPTI:CD/DVD", "CD DRIVE", 0, 1},
            {"\\\\.\\Cdrom0", "SPTI:CD/DVD", "CD DRIVE", 0, 0, true},
            {"\\\\.\\PhysicalDrive0", "SPTI:Disk", "DISK", 1, 0},
        };
        server.setDeviceSource(&drives);
    }

    std::vector<std::string> registered()
    {
        std::vector<std::string> names;
        CritSectionLock guard(server.lock());
        for (ListWalk<iScsiDevice> walk(server.devices()); walk; walk.advance())
            names.push_back((*walk)->name().data());
        return names;
    }
    std::vector<std::string> exported()
    {
        std::vector<std::string> names;
        CritSectionLock guard(server.lock());
        for (ListWalk<iScsiDevice> walk(server.devices()); walk; walk.advance())
            if ((*walk)->target())
                names.push_back((*walk)->name().data());
        return names;
    }
    int add(const char* line, int flag)
    {
        auto command = std::make_unique<ConfCommand>();
        ConfTokenizer tokenizer(line);
        String error;
        EXPECT_EQ(command->parse(tokenizer, error), 0);
        String message;
        int result = server.add(*command, message, flag);
        commands.push_back(std::move(command));
        return result;
    }

    struct Defaults {
        Defaults() { resetSettings(); }
    } defaults;
    LogCapture log;
    std::vector<std::unique_ptr<ConfCommand>> commands;
    ScriptedDrives drives;
    iScsiServer server{""};
};

TEST_F(DeviceDiscovery, FullScanKeepsTheOrderRefusesAliasesAndDisksByLetter)
{
    server.refreshDeviceList(true);
    EXPECT_EQ(registered(), (std::vector<std::string>{"\\\\.\\D:", "\\\\.\\E:", "\\\\.\\PhysicalDrive0"}));
    EXPECT_TRUE(log.contains("Refreshing device list (complete)..."));
    EXPECT_TRUE(log.contains("'\\\\.\\C:': hard drive may not be accessed through '\\\\.\\<X>:' symlink."));
    EXPECT_TRUE(log.contains("SPTI device '\\\\.\\Cdrom0' is an alias of '\\\\.\\D:'"));
    EXPECT_TRUE(log.contains("'\\\\.\\Cdrom0' is not allowed by the server."));
    EXPECT_TRUE(log.contains("Found SPTI device '\\\\.\\E:': 'HALVEX CD DRIVE 1.0'"));
    EXPECT_TRUE(exported().empty());
}

TEST_F(DeviceDiscovery, SecondScanKeepsExportedDevicesAndReprobesTheOthers)
{
    server.refreshDeviceList(true);
    ASSERT_EQ(add("add \"\\\\.\\D:\" \"iqn.2026-12.example.halvex:d\"", 0), 0);
    iScsiDevice* exportedDevice = server.findDevice("\\\\.\\D:");
    server.refreshDeviceList(true);
    EXPECT_EQ(server.findDevice("\\\\.\\D:"), exportedDevice);
    EXPECT_TRUE(log.contains("SPTI device '\\\\.\\D:' is attached to target iqn.2026-12.example.halvex:d."));
    EXPECT_TRUE(log.contains("Refreshing SPTI device '\\\\.\\E:'..."));
    EXPECT_EQ(registered(), (std::vector<std::string>{"\\\\.\\D:", "\\\\.\\E:", "\\\\.\\PhysicalDrive0"}));
}

TEST_F(DeviceDiscovery, RecordersOnlyWhenAllowOnlyRecordableCd)
{
    AllowOnlyRecordableCd = true;
    server.refreshDeviceList(true);
    EXPECT_EQ(registered(), (std::vector<std::string>{"\\\\.\\D:"}));
    EXPECT_TRUE(log.contains("'\\\\.\\E:': not a CD/DVD recordable device."));
    EXPECT_TRUE(log.contains("'\\\\.\\PhysicalDrive0': not a CD/DVD recordable device."));
}

TEST_F(DeviceDiscovery, DeviceThatFailsToOpenLeavesNoTrace)
{
    drives.failing = {"\\\\.\\E:"};
    server.refreshDeviceList(true);
    EXPECT_EQ(registered(), (std::vector<std::string>{"\\\\.\\D:", "\\\\.\\PhysicalDrive0"}));
    EXPECT_TRUE(log.contains("Failed to open the device '\\\\.\\E:'."));
}

TEST_F(DeviceDiscovery, AutoExportByTypeList)
{
    struct Case {
        const char* types;
        const char* mode;
        std::vector<std::string> exported;
        bool readOnly;
    };
    const Case cases[] = {
        {"SPTI:CD/DVD", "", {"\\\\.\\D:", "\\\\.\\E:"}, false},
        {"spti:cd/dvd,SPTI:DISK", "", {"\\\\.\\D:", "\\\\.\\E:", "\\\\.\\PhysicalDrive0"}, false},
        {"*", "ro", {"\\\\.\\D:", "\\\\.\\E:", "\\\\.\\PhysicalDrive0"}, true},
        {"SPTI:Disk", "RO", {"\\\\.\\PhysicalDrive0"}, false},
        {"SPTI:Tape", "", {}, false},
        {"", "", {}, false},
    };
    for (const Case& c : cases) {
        iScsiServer fresh("");
        fresh.setDeviceSource(&drives);
        AutoExportDevices = c.types;
        AutoExportMode = c.mode;
        fresh.discoverDevices();
        std::vector<std::string> names;
        CritSectionLock guard(fresh.lock());
        for (ListWalk<iScsiDevice> walk(fresh.devices()); walk; walk.advance()) {
            iScsiDevice* device = *walk;
            if (!device->target())
                continue;
            names.push_back(device->name().data());
            bool readOnly = false;
            for (ListWalk<ParamItem> parameter(device->parameters()); parameter; parameter.advance())
                readOnly |= (*parameter)->name.equals("readonly") && (*parameter)->value.equals("yes");
            EXPECT_EQ(readOnly, c.readOnly) << c.types << " " << device->name().data();
        }
        EXPECT_EQ(names, c.exported) << c.types;
    }
    EXPECT_TRUE(log.contains("Exporting device '\\\\.\\D:': 'SPTI:CD/DVD' [readonly]..."));
    EXPECT_TRUE(log.contains("Refreshing device list (plugins)..."));
}

TEST_F(DeviceDiscovery, FailedAutoExportGoesOnWithTheNextDevice)
{
    server.refreshDeviceList(true);
    drives.failing = {"\\\\.\\D:"};
    EXPECT_TRUE(server.autoExport("SPTI:CD/DVD", false));
    EXPECT_TRUE(log.contains("Auto exporting error (2)!"));
    EXPECT_EQ(exported(), (std::vector<std::string>{"\\\\.\\E:"}));
    EXPECT_EQ(server.findDevice("\\\\.\\D:"), nullptr);
}

TEST_F(DeviceDiscovery, UnavailableTargetsAreReattachedByTheNextProbe)
{
    drives.failing = {"\\\\.\\D:"};
    ASSERT_EQ(add("add \"\\\\.\\D:\"", 1), 0);
    iScsiDevice* device = server.findDevice("\\\\.\\D:");
    ASSERT_NE(device->target(), nullptr);
    EXPECT_FALSE(device->available());
    EXPECT_FALSE(device->target()->isActive());
    drives.failing.clear();
    server.tryToAddDevice("\\\\.\\E:");
    EXPECT_TRUE(log.contains("Trying to reinitialize device '\\\\.\\D:'..."));
    EXPECT_TRUE(device->available());
    ASSERT_NE(device->target(), nullptr);
    EXPECT_TRUE(device->target()->isActive());
}

TEST_F(DeviceDiscovery, ReattachRefusedByTheServerEndsTheExport)
{
    drives.failing = {"\\\\.\\E:"};
    ASSERT_EQ(add("add \"\\\\.\\E:\"", 1), 0);
    iScsiDevice* device = server.findDevice("\\\\.\\E:");
    AllowOnlyRecordableCd = true;
    drives.failing.clear();
    server.tryToAddDevice("\\\\.\\D:");
    EXPECT_EQ(server.findDevice("\\\\.\\E:"), device);
    EXPECT_EQ(device->target(), nullptr);
    EXPECT_TRUE(log.contains("*ERROR* Device '\\\\.\\E:' is no longer exported."));
    EXPECT_EQ(add("add \"\\\\.\\D:\"", 0), 0);
}

TEST_F(DeviceDiscovery, ListRescanOptions)
{
    auto list = std::make_unique<ConfCommand>();
    String error;
    ConfTokenizer plugins("list -rescan:1");
    ASSERT_EQ(list->parse(plugins, error), 0);
    String message;
    server.list(*list, message);
    EXPECT_TRUE(registered().empty());
    EXPECT_STREQ(message.data(), "Nothing found.");

    ConfTokenizer complete("list -rescan:7");
    ASSERT_EQ(list->parse(complete, error), 0);
    server.list(*list, message);
    EXPECT_EQ(registered().size(), 3u);
    EXPECT_TRUE(log.contains("  -rescan:'2'"));
}

TEST_F(DeviceDiscovery, DeviceEventsReachDiscovery)
{
    ServerControl& control = server;
    DeviceInterfaceEvent arrival("\\\\.\\PhysicalDrive0");
    EXPECT_EQ(control.OnDeviceInterfaceChange(DeviceEventArrival, &arrival), 0u);
    EXPECT_TRUE(log.contains("Found device '\\\\.\\PhysicalDrive0'."));
    EXPECT_EQ(registered(), (std::vector<std::string>{"\\\\.\\PhysicalDrive0"}));

    EXPECT_EQ(control.OnDeviceInterfaceChange(DeviceEventRemoveComplete, &arrival), 0u);
    EXPECT_TRUE(log.contains("Remove Complete '\\\\.\\PhysicalDrive0'"));
    EXPECT_EQ(registered().size(), 1u);

    EXPECT_EQ(control.OnDeviceInterfaceChange(0x8001, &arrival), 0u);
    EXPECT_TRUE(log.contains("Unknown"));

    DeviceEventHeader bare{sizeof(DeviceEventHeader), DeviceTypeInterface, 0};
    EXPECT_EQ(control.OnDeviceInterfaceChange(DeviceEventArrival, &bare), 0u);
    EXPECT_EQ(registered().size(), 1u);

    DeviceHandleEvent handle;
    handle.handle = 0x2A;
    EXPECT_EQ(control.OnDeviceHandleChange(DeviceEventRemoveComplete, &handle), 0u);
    EXPECT_TRUE(log.contains("Handle (0x2A) device notification type 32772..."));
}

// Hands the service's disk-watch callback to the test.
class WatchedSystem : public ScsiSystem {
public:
    std::unique_ptr<ScsiHandle> open(const std::string&, uint32_t, std::string& error) override
    {
        error = "no devices";
        return nullptr;
    }
    std::vector<std::string> enumerate() override { return {}; }
    bool announceLayoutChange(const std::string&, std::string&) override { return true; }
    std::unique_ptr<ScsiDiskWatch> watchDisks(ScsiDiskCallback callback, std::string&) override
    {
        m_callback = std::move(callback);
        return std::make_unique<ScsiDiskWatch>();
    }

    ScsiDiskCallback m_callback;
};

TEST_F(DeviceDiscovery, DisksThatArriveInServiceModeAreProbed)
{
    TempFolder root;
    setenv("HALVEX_SERVICE_ROOT", root.path().c_str(), 1);
    drives.drives.push_back({"\\\\.\\PhysicalDrive1", "SPTI:Disk", "DISK", 1, 1});
    auto* owned = new iScsiServer("");
    owned->setDeviceSource(&drives);
    WatchedSystem system;
    {
        HalvexService service;
        service.setServer(owned);
        ASSERT_EQ(service.registerDeviceNotifications(system), 0);
        ASSERT_TRUE(system.m_callback);
        system.m_callback(ScsiDiskEvent::Arrival, "\\\\.\\PhysicalDrive1");
        EXPECT_NE(owned->findDevice("\\\\.\\PhysicalDrive1"), nullptr);
        system.m_callback(ScsiDiskEvent::Removal, "\\\\.\\PhysicalDrive1");
        EXPECT_TRUE(log.contains("Remove Complete '\\\\.\\PhysicalDrive1'"));
        EXPECT_NE(owned->findDevice("\\\\.\\PhysicalDrive1"), nullptr);
        service.closeDeviceNotification();
    }
    unsetenv("HALVEX_SERVICE_ROOT");
}

}
