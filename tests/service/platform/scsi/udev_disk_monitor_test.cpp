#include <gtest/gtest.h>

#include "UdevDiskMonitor.h"

TEST(UdevDiskMonitor, TurnsDiskEventsIntoDeviceNames)
{
    struct Case { const char* action; const char* node; bool known; ScsiDiskEvent event; const char* name; };
    const Case cases[] = {
        {"add", "sda", true, ScsiDiskEvent::Arrival, "\\\\.\\PhysicalDrive0"},
        {"remove", "sdab", true, ScsiDiskEvent::Removal, "\\\\.\\PhysicalDrive27"},
        {"change", "sda", false, ScsiDiskEvent::Arrival, ""},
        {"add", "sda1", false, ScsiDiskEvent::Arrival, ""},
        {"add", "vda", false, ScsiDiskEvent::Arrival, ""},
        {"add", "sr0", false, ScsiDiskEvent::Arrival, ""},
    };
    for (const Case& c : cases) {
        ScsiDiskEvent event = ScsiDiskEvent::Arrival;
        std::string name;
        EXPECT_EQ(diskEventOf(c.action, c.node, event, name), c.known) << c.action << " " << c.node;
        if (c.known) {
            EXPECT_EQ(event, c.event) << c.node;
            EXPECT_EQ(name, c.name) << c.node;
        }
    }
}

TEST(UdevDiskMonitor, StopWakesTheWatchingThread)
{
    UdevDiskMonitor monitor([](ScsiDiskEvent, const std::string&) {});
    std::string error;
    ASSERT_TRUE(monitor.start(error)) << error;
    monitor.stop();
    monitor.stop();
}
