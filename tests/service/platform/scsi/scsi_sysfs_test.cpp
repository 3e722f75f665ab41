#include <gtest/gtest.h>

#include "FakeSysfs.h"
#include "InquiryData.h"
#include "ScsiSysfs.h"

namespace {

class ScsiSysfsTest : public ::testing::Test {
protected:
    FakeSysfs tree;
    ScsiSysfs sysfs{tree.sys()};
};

}

TEST_F(ScsiSysfsTest, ListsEachFamilyInIndexOrder)
{
    EXPECT_EQ(sysfs.present(ScsiNameKind::Cdrom), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(sysfs.present(ScsiNameKind::Disk), (std::vector<uint32_t>{0}));
    EXPECT_EQ(sysfs.present(ScsiNameKind::Tape), (std::vector<uint32_t>{0}));
    EXPECT_EQ(sysfs.present(ScsiNameKind::Changer), (std::vector<uint32_t>{0}));
    EXPECT_TRUE(sysfs.present(ScsiNameKind::Port).empty());
    EXPECT_TRUE(ScsiSysfs(tree.sys() + "/none").present(ScsiNameKind::Cdrom).empty());
}

TEST_F(ScsiSysfsTest, ReadsTheAddressFromTheDeviceLink)
{
    struct Case { const char* entry; ScsiAddress address; };
    const Case cases[] = {
        {"block/sr0", {0, 0, 0, 0}}, {"block/sda", {0, 0, 1, 0}}, {"block/sr1", {2, 0, 0, 0}},
        {"class/scsi_tape/st0", {0, 1, 4, 0}}, {"class/scsi_changer/sch0", {0, 1, 5, 0}},
    };
    for (const Case& c : cases) {
        ScsiAddress a;
        EXPECT_TRUE(sysfs.address(c.entry, a)) << c.entry;
        EXPECT_EQ(a, c.address) << c.entry;
    }
    ScsiAddress a;
    EXPECT_FALSE(sysfs.address("block/vda", a));
}

TEST(ScsiUnitName, ParsesHostChannelTargetLun)
{
    ScsiAddress a;
    EXPECT_TRUE(parseUnitName("3:0:12:1", a));
    EXPECT_EQ(a, (ScsiAddress{3, 0, 12, 1}));
    for (const char* bad : {"host0", "target0:0:0", "0:0:0:256", "0:0:0:", "0:0:0:0:0", "a:0:0:0", "-1:0:0:0"})
        EXPECT_FALSE(parseUnitName(bad, a)) << bad;
}

TEST_F(ScsiSysfsTest, ReadsTheCachedInquiryAndSerialNumber)
{
    std::vector<uint8_t> data;
    ASSERT_TRUE(sysfs.inquiry("block/sr0", data));
    ScsiIdentity id;
    ASSERT_TRUE(parseInquiry(data.data(), data.size(), id));
    EXPECT_EQ(id.deviceType, 5);
    EXPECT_TRUE(id.removable);
    EXPECT_EQ(id.vendor, "HL-DT-ST");
    EXPECT_EQ(id.product, "DVDRAM GH24NSD1");
    EXPECT_EQ(id.revision, "1.00");
    EXPECT_EQ(sysfs.serial("block/sr0"), "KZ123456");
    EXPECT_EQ(sysfs.serial("block/sda"), "");
    EXPECT_FALSE(parseInquiry(data.data(), 35, id));
}

TEST(SerialPage, TakesThePageLengthAndCutsBlanks)
{
    const uint8_t page[] = {0, 0x80, 0, 6, ' ', 'A', 'B', '1', ' ', ' ', 'X', 'Y'};
    EXPECT_EQ(parseSerialPage(page, sizeof page), "AB1");
    const uint8_t longer[] = {0, 0x80, 0, 40, 'A', 'B'};
    EXPECT_EQ(parseSerialPage(longer, sizeof longer), "AB");
    const uint8_t other[] = {0, 0x83, 0, 2, 'A', 'B'};
    EXPECT_EQ(parseSerialPage(other, sizeof other), "");
    EXPECT_EQ(parseSerialPage(page, 3), "");
}

TEST_F(ScsiSysfsTest, ReadsBlockQueueAndHostLimits)
{
    ScsiAdapterLimits l;
    ASSERT_TRUE(sysfs.blockLimits("block/sr0", l));
    EXPECT_EQ(l.maxTransferLength, 120u * 1024);
    EXPECT_EQ(l.maxPhysicalPages, 128u);
    EXPECT_EQ(l.alignmentMask, 3u);
    EXPECT_TRUE(l.commandQueueing);
    EXPECT_FALSE(sysfs.blockLimits("block/vda", l));

    ScsiAdapterLimits h;
    ASSERT_TRUE(sysfs.hostLimits(2, h));
    EXPECT_EQ(h.maxTransferLength, 0u);
    EXPECT_EQ(h.maxPhysicalPages, 2048u);
    EXPECT_FALSE(h.commandQueueing);
    EXPECT_FALSE(sysfs.hostLimits(1, h));
}

TEST_F(ScsiSysfsTest, TellsTheBusFromTheHostDriver)
{
    struct Case { const char* driver; uint32_t bus; };
    const Case cases[] = {
        {"ahci", ScsiBusSata}, {"usb-storage", ScsiBusUsb}, {"uas", ScsiBusUsb}, {"iscsi_tcp", ScsiBusIscsi},
        {"ata_piix", ScsiBusAta}, {"pata_via", ScsiBusAta}, {"mpt3sas", ScsiBusSas}, {"virtio_scsi", ScsiBusScsi},
    };
    for (const Case& c : cases) {
        tree.file("class/scsi_host/host9/proc_name", std::string(c.driver) + "\n");
        EXPECT_EQ(sysfs.busType(9), c.bus) << c.driver;
    }
    EXPECT_EQ(sysfs.busType(8), ScsiBusUnknown);
}

TEST_F(ScsiSysfsTest, ListsTheUnitsOfAHostInAddressOrder)
{
    const std::vector<SysfsUnit> units = sysfs.hostUnits(0);
    ASSERT_EQ(units.size(), 5u);
    struct Expect { ScsiAddress address; bool claimed; const char* generic; uint8_t type; };
    const Expect expected[] = {
        {{0, 0, 0, 0}, true, "sg0", 5}, {{0, 0, 1, 0}, true, "sg1", 0}, {{0, 0, 2, 0}, false, "sg2", 3},
        {{0, 1, 4, 0}, true, "", 1}, {{0, 1, 5, 0}, true, "", 8},
    };
    for (size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(units[i].address, expected[i].address) << i;
        EXPECT_EQ(units[i].claimed, expected[i].claimed) << i;
        EXPECT_EQ(units[i].genericNode, expected[i].generic) << i;
        ASSERT_EQ(units[i].inquiry.size(), 36u) << i;
        EXPECT_EQ(units[i].inquiry[0], expected[i].type) << i;
    }
    EXPECT_EQ(sysfs.hostUnits(2).size(), 1u);
    EXPECT_TRUE(sysfs.hostUnits(5).empty());
    EXPECT_TRUE(sysfs.hostExists(0));
    EXPECT_FALSE(sysfs.hostExists(5));
}

TEST_F(ScsiSysfsTest, AsksUdevToLookAgain)
{
    std::string error;
    EXPECT_TRUE(sysfs.triggerChange("block/sda", error)) << error;
    std::ifstream uevent(tree.sys() + "/block/sda/uevent");
    std::string action;
    uevent >> action;
    EXPECT_EQ(action, "change");
    EXPECT_FALSE(sysfs.triggerChange("block/sdq", error));
    EXPECT_EQ(error, "No such file or directory");
}
