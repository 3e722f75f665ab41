#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "FakeSysfs.h"
#include "UniqueFd.h"
#include "SgIoSystem.h"

namespace {

class SgIoSystemTest : public ::testing::Test {
protected:
    SgIoConfig config(std::map<uint32_t, char> pins = {}, std::set<char> taken = {}) const
    {
        SgIoConfig c;
        c.sysfsRoot = tree.sys();
        c.devRoot = tree.dev();
        c.pinnedLetters = std::move(pins);
        c.takenLetters = std::move(taken);
        return c;
    }
    std::unique_ptr<ScsiHandle> open(SgIoSystem& system, const std::string& name, uint32_t share = 1)
    {
        std::string error;
        auto handle = system.open(name, share, error);
        EXPECT_TRUE(handle) << name << ": " << error;
        return handle;
    }

    FakeSysfs tree;
};

ScsiIdentity identityOf(ScsiHandle& handle)
{
    ScsiIdentity id;
    std::string error;
    EXPECT_TRUE(handle.identity(id, error)) << error;
    return id;
}

}

TEST_F(SgIoSystemTest, EnumeratesInDiscoveryOrder)
{
    SgIoSystem system(config());
    const std::vector<std::string> expected = {
        "\\\\.\\D:", "\\\\.\\E:", "\\\\.\\Cdrom0", "\\\\.\\Cdrom1", "\\\\.\\PhysicalDrive0",
        "\\\\.\\Tape0", "\\\\.\\Changer0",
    };
    EXPECT_EQ(system.enumerate(), expected);

    SgIoSystem pinned(config({{1, 'D'}}, {'E'}));
    EXPECT_EQ(pinned.enumerate()[0], "\\\\.\\D:");
    EXPECT_EQ(pinned.enumerate()[1], "\\\\.\\F:");
}

TEST_F(SgIoSystemTest, ALetterOpensTheDriveThatHasIt)
{
    SgIoSystem pinned(config({{1, 'D'}}, {'E'}));
    auto d = open(pinned, "\\\\.\\D:");
    auto f = open(pinned, "f:");
    ASSERT_TRUE(d && f);
    EXPECT_EQ(identityOf(*d).vendor, "ASUS");
    EXPECT_EQ(identityOf(*f).vendor, "HL-DT-ST");
    uint32_t number = 9;
    std::string error;
    EXPECT_TRUE(f->deviceNumber(number, error));
    EXPECT_EQ(number, 0u);
}

TEST_F(SgIoSystemTest, RefusesWithAReadableReason)
{
    SgIoSystem system(config());
    struct Case { const char* name; const char* error; };
    const Case cases[] = {
        {"/dev/vda", "'/dev/vda' is not a SCSI device name"},
        {"ScsiDevice0", "'ScsiDevice0' is not a SCSI device name"},
        {"\\\\.\\G:", "no CD/DVD drive has the letter G:"},
        {"\\\\.\\Cdrom5", "No such file or directory"},
        {"\\\\.\\Scsi7:", "No such device"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(system.open(c.name, 1, error)) << c.name;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    }
}

TEST_F(SgIoSystemTest, ADiskReportsIdentityLimitsAndItsOneVolume)
{
    SgIoSystem system(config());
    auto disk = open(system, "\\\\.\\PhysicalDrive0");
    ASSERT_TRUE(disk);
    const ScsiIdentity id = identityOf(*disk);
    EXPECT_EQ(id.deviceType, 0);
    EXPECT_FALSE(id.removable);
    EXPECT_EQ(id.product, "Samsung SSD 870");
    EXPECT_EQ(id.busType, ScsiBusSata);

    std::string error;
    ScsiAddress address;
    EXPECT_TRUE(disk->address(address, error));
    EXPECT_EQ(address, (ScsiAddress{0, 0, 1, 0}));
    ScsiAdapterLimits limits;
    ASSERT_TRUE(disk->adapterLimits(limits, error)) << error;
    EXPECT_EQ(limits.maxTransferLength, 32767u * 1024);
    EXPECT_EQ(limits.maxPhysicalPages, 168u);
    EXPECT_EQ(limits.alignmentMask, 511u);
    EXPECT_EQ(limits.busType, ScsiBusSata);

    std::vector<std::string> volumes;
    EXPECT_TRUE(disk->volumes(volumes, error));
    EXPECT_EQ(volumes, std::vector<std::string>{"/dev/sda"});
    std::unique_ptr<ScsiVolumeLock> lock;
    EXPECT_EQ(disk->lockVolume("/dev/sdb", lock, error), ScsiLockResult::Failed);
    EXPECT_EQ(disk->lockVolume("/dev/sda", lock, error), ScsiLockResult::Locked) << error;
    EXPECT_TRUE(lock);

    // The fake node is a plain file: the kernel refuses the disk and SCSI calls, and says so.
    EXPECT_FALSE(disk->updateDiskProperties(error));
    EXPECT_EQ(error, "Inappropriate ioctl for device");
    const uint8_t tur[6] = {};
    ScsiCommand command;
    command.cdb = tur;
    command.cdbLength = 6;
    command.timeoutSeconds = 5;
    const ScsiResult r = disk->passThrough(command);
    EXPECT_FALSE(r.callOk);
    EXPECT_EQ(r.error, "Inappropriate ioctl for device");

    std::string announced;
    EXPECT_TRUE(system.announceLayoutChange("\\\\.\\PhysicalDrive0", announced)) << announced;
    EXPECT_FALSE(system.announceLayoutChange("\\\\.\\Cdrom0", announced));
}

TEST_F(SgIoSystemTest, OtherDevicesHaveNoVolumesAndTapesUseTheHostLimits)
{
    SgIoSystem system(config());
    auto tape = open(system, "\\\\.\\Tape0");
    ASSERT_TRUE(tape);
    EXPECT_EQ(identityOf(*tape).deviceType, 1);
    std::string error;
    ScsiAdapterLimits limits;
    ASSERT_TRUE(tape->adapterLimits(limits, error)) << error;
    EXPECT_EQ(limits.maxTransferLength, 0u);
    EXPECT_EQ(limits.maxPhysicalPages, 168u);
    std::vector<std::string> volumes{"x"};
    EXPECT_TRUE(tape->volumes(volumes, error));
    EXPECT_TRUE(volumes.empty());
    EXPECT_FALSE(tape->updateDiskProperties(error));
    ScsiPortInquiry inquiry;
    EXPECT_FALSE(tape->portInquiry(inquiry, error));

    auto changer = open(system, "/dev/sch0");
    ASSERT_TRUE(changer);
    EXPECT_EQ(identityOf(*changer).product, "MSL G3 Series");
}

TEST_F(SgIoSystemTest, APortListsItsUnitsByBus)
{
    SgIoSystem system(config());
    auto port = open(system, "\\\\.\\Scsi0:");
    ASSERT_TRUE(port);
    std::string error;
    ScsiPortInquiry inquiry;
    ASSERT_TRUE(port->portInquiry(inquiry, error));
    ASSERT_EQ(inquiry.buses.size(), 2u);
    ASSERT_EQ(inquiry.buses[0].size(), 3u);
    EXPECT_EQ(inquiry.buses[0][2].target, 2);
    EXPECT_FALSE(inquiry.buses[0][2].claimed);
    EXPECT_TRUE(inquiry.buses[0][0].claimed);
    ASSERT_EQ(inquiry.buses[1].size(), 2u);
    EXPECT_EQ(inquiry.buses[1][1].target, 5);

    ScsiAdapterLimits limits;
    ASSERT_TRUE(port->adapterLimits(limits, error));
    EXPECT_EQ(limits.maxPhysicalPages, 168u);
    EXPECT_EQ(limits.busType, ScsiBusSata);

    const uint8_t tur[6] = {};
    ScsiCommand command;
    command.cdb = tur;
    command.cdbLength = 6;
    command.bus = 0;
    command.target = 2;
    // The unit's generic node is a plain file here: it opens, and SG_IO is refused on it.
    EXPECT_EQ(port->passThrough(command).error, "Inappropriate ioctl for device");
    command.bus = 1;
    command.target = 4;
    EXPECT_EQ(port->passThrough(command).error, "the unit has no SCSI generic node (is the sg module loaded?)");
    command.target = 9;
    EXPECT_EQ(port->passThrough(command).error, "no unit 1.9.0 on SCSI port 0");
}

// A loop device stands in for a disk: the kernel's exclusive-open rules are the real ones.
TEST_F(SgIoSystemTest, ShareModeZeroAndTheVolumeLockAreExclusiveOpens)
{
    UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    const int loop = control.isOk() ? ioctl(control.get(), LOOP_CTL_GET_FREE) : -1;
    const std::string node = tree.dev() + "/sdc";
    if (loop < 0 || mknod(node.c_str(), S_IFBLK | 0600, makedev(7, loop)) != 0)
        GTEST_SKIP() << "needs a free loop device and the right to make a block node";

    SgIoSystem system(config());
    auto shared = open(system, "\\\\.\\PhysicalDrive2", 1);
    auto exclusive = open(system, "\\\\.\\PhysicalDrive2", 0);
    ASSERT_TRUE(shared && exclusive);
    std::string error;
    EXPECT_FALSE(system.open("\\\\.\\PhysicalDrive2", 0, error));
    EXPECT_EQ(error, "Device or resource busy");

    std::unique_ptr<ScsiVolumeLock> lock;
    EXPECT_EQ(shared->lockVolume("/dev/sdc", lock, error), ScsiLockResult::InUse);
    exclusive.reset();
    ASSERT_EQ(shared->lockVolume("/dev/sdc", lock, error), ScsiLockResult::Locked) << error;
    EXPECT_TRUE(lock->dismount(error)) << error;
    EXPECT_FALSE(system.open("\\\\.\\PhysicalDrive2", 0, error));
    lock.reset();
    EXPECT_TRUE(system.open("\\\\.\\PhysicalDrive2", 0, error)) << error;
}
