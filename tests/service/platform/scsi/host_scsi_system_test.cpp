#include <gtest/gtest.h>

#include <cstdlib>

#include "FakeSysfs.h"
#include "HostScsiSystem.h"

namespace {

// Two real CD/DVD drives (sr0, sr1) and a real disk in the fake sysfs tree, next to the
// virtual drives of a drive map.
class HostScsiSystemTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_images = tree.dev() + "/../images";
        std::filesystem::create_directories(m_images);
        image("cd.iso", 2048 * 50);
        image("disk.img", 512 * 1000);
        image("other.img", 512 * 100);
    }

    std::unique_ptr<HostScsiSystem> system(const std::string& mapText)
    {
        DriveMap map;
        EXPECT_TRUE(map.parse(mapText, m_images, "test map")) << map.error();
        auto drives = std::make_unique<VirtualDriveSet>();
        drives->open(map, "");
        EXPECT_TRUE(drives->leftOut().empty()) << drives->leftOut().front();
        SgIoConfig config;
        config.sysfsRoot = tree.sys();
        config.devRoot = tree.dev();
        return std::make_unique<HostScsiSystem>(map, std::move(drives), config);
    }

    void image(const std::string& name, size_t size) const
    {
        std::ofstream(m_images + "/" + name, std::ios::binary) << std::string(size, '\0');
    }

    FakeSysfs tree;
    std::string m_images;
};

const char* const Map = "port 7\n"
                        "E: cdrom cd.iso\n"
                        "PhysicalDrive3 disk disk.img\n"
                        "G: cdrom cd.iso\n"
                        "- disk other.img\n"
                        "D: real /dev/sr1\n";

std::unique_ptr<ScsiHandle> openOk(ScsiSystem& system, const std::string& name)
{
    std::string error;
    auto handle = system.open(name, 0, error);
    EXPECT_TRUE(handle) << name << ": " << error;
    return handle;
}

ScsiResult send(ScsiHandle& handle, const uint8_t* cdb, uint8_t length, ScsiDirection direction, void* buffer,
                uint32_t size, uint8_t target = 0)
{
    ScsiCommand command;
    command.cdb = cdb;
    command.cdbLength = length;
    command.direction = direction;
    command.buffer = buffer;
    command.length = size;
    command.timeoutSeconds = 5;
    command.target = target;
    return handle.passThrough(command);
}

ScsiAddress addressOf(ScsiHandle& handle)
{
    ScsiAddress address;
    std::string error;
    EXPECT_TRUE(handle.address(address, error)) << error;
    return address;
}

}

TEST_F(HostScsiSystemTest, EnumeratesVirtualAndRealDrivesInDiscoveryOrder)
{
    auto s = system(Map);
    // sr1 is pinned to D:, E: and G: are virtual, so sr0 takes F:.
    const std::vector<std::string> expected = {
        "\\\\.\\D:", "\\\\.\\E:", "\\\\.\\F:", "\\\\.\\G:", "\\\\.\\Cdrom0", "\\\\.\\Cdrom1",
        "\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive3", "\\\\.\\Tape0", "\\\\.\\Changer0",
    };
    EXPECT_EQ(s->enumerate(), expected);
}

TEST_F(HostScsiSystemTest, LettersReachVirtualAndPinnedRealDrives)
{
    auto s = system(Map);
    auto e = openOk(*s, "\\\\.\\E:");
    auto g = openOk(*s, "g:");
    auto d = openOk(*s, "\\\\.\\D:");
    auto f = openOk(*s, "\\\\.\\F:");
    ASSERT_TRUE(e && g && d && f);
    ScsiIdentity id;
    std::string error;
    ASSERT_TRUE(d->identity(id, error));
    EXPECT_EQ(id.vendor, "ASUS");
    ASSERT_TRUE(f->identity(id, error));
    EXPECT_EQ(id.vendor, "HL-DT-ST");
    ASSERT_TRUE(e->identity(id, error));
    EXPECT_EQ(id.deviceType, 5);
    EXPECT_EQ(id.busType, ScsiBusFileBackedVirtual);

    // Identical virtual drives differ by address, so discovery keeps both.
    EXPECT_EQ(addressOf(*e), (ScsiAddress{7, 0, 0, 0}));
    EXPECT_EQ(addressOf(*g), (ScsiAddress{7, 0, 2, 0}));
}

TEST_F(HostScsiSystemTest, AVirtualDriveAnswersThroughTheInterface)
{
    auto s = system(Map);
    auto e = openOk(*s, "\\\\.\\E:");
    ASSERT_TRUE(e);
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 96, 0};
    uint8_t data[96] = {};
    ScsiResult r = send(*e, inquiry, 6, ScsiDirection::In, data, sizeof data);
    ASSERT_TRUE(r.callOk) << r.error;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(data[0], 5);

    // A length with no data phase stays on this side, as with SG_IO.
    const uint8_t tur[6] = {};
    r = send(*e, tur, 6, ScsiDirection::None, data, sizeof data);
    EXPECT_TRUE(r.callOk) << r.error;

    auto disk = openOk(*s, "\\\\.\\PhysicalDrive3");
    ASSERT_TRUE(disk);
    const uint8_t capacity[10] = {0x25};
    uint8_t answer[8] = {};
    send(*disk, tur, 6, ScsiDirection::None, nullptr, 0);
    r = send(*disk, capacity, 10, ScsiDirection::In, answer, sizeof answer);
    ASSERT_TRUE(r.callOk) << r.error;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ((answer[2] << 8) | answer[3], 999);
    std::string error;
    uint32_t number = 0;
    EXPECT_TRUE(disk->deviceNumber(number, error));
    EXPECT_EQ(number, 3u);
    std::vector<std::string> volumes{"x"};
    EXPECT_TRUE(disk->volumes(volumes, error));
    EXPECT_TRUE(volumes.empty());
    EXPECT_TRUE(disk->updateDiskProperties(error)) << error;
    EXPECT_TRUE(s->announceLayoutChange("\\\\.\\PhysicalDrive3", error)) << error;
    EXPECT_FALSE(e->updateDiskProperties(error));
}

TEST_F(HostScsiSystemTest, TheVirtualPortReachesUnclaimedDrives)
{
    auto s = system(Map);
    auto port = openOk(*s, "\\\\.\\Scsi7:");
    ASSERT_TRUE(port);
    ScsiPortInquiry inquiry;
    std::string error;
    ASSERT_TRUE(port->portInquiry(inquiry, error)) << error;
    ASSERT_EQ(inquiry.buses.size(), 1u);
    ASSERT_EQ(inquiry.buses[0].size(), 4u);
    EXPECT_TRUE(inquiry.buses[0][0].claimed);
    EXPECT_FALSE(inquiry.buses[0][3].claimed);
    EXPECT_EQ(inquiry.buses[0][3].target, 3);
    EXPECT_EQ(inquiry.buses[0][3].inquiry.at(0), 0);

    const uint8_t tur[6] = {};
    EXPECT_TRUE(send(*port, tur, 6, ScsiDirection::None, nullptr, 0, 3).callOk);
    const ScsiResult missing = send(*port, tur, 6, ScsiDirection::None, nullptr, 0, 9);
    EXPECT_FALSE(missing.callOk);
    EXPECT_EQ(missing.error, "no unit 0.9.0 on the virtual SCSI port");
    ScsiAdapterLimits limits;
    EXPECT_TRUE(port->adapterLimits(limits, error));

    // Without virtual drives there is no virtual port, and the name is a real host's.
    auto empty = system("");
    EXPECT_FALSE(empty->open("\\\\.\\Scsi100:", 1, error));
    EXPECT_EQ(error, "No such device");
}

// A bad map stops the drives; an image that cannot be opened leaves out its own drive only.
TEST_F(HostScsiSystemTest, TheFactoryRefusesABadMapAndLeavesOutADriveItCannotOpen)
{
    const std::string path = m_images + "/drives.conf";
    std::string error;
    std::vector<std::string> leftOut;
    std::ofstream(path) << "E: cdrom cd.iso\nE: cdrom cd.iso\n";
    setenv(DriveMap::EnvName, path.c_str(), 1);
    EXPECT_FALSE(makeScsiSystem("/nonexistent", "", error, leftOut));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;

    std::ofstream(path) << "E: cdrom missing.iso\nF: cdrom cd.iso\n";
    auto s = makeScsiSystem("/nonexistent", "", error, leftOut);
    unsetenv(DriveMap::EnvName);
    ASSERT_TRUE(s) << error;
    EXPECT_TRUE(openOk(*s, "F:"));
    EXPECT_FALSE(s->open("E:", 0, error));
    ASSERT_EQ(leftOut.size(), 1u);
    EXPECT_EQ(leftOut[0], "The virtual drive 'E:' (" + path + ", line 1) is left out: Cannot open the image '" + m_images +
                              "/missing.iso': No such file or directory");
}
