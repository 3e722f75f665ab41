#include <gtest/gtest.h>

#include <cstdlib>

#include "DriveMap.h"
#include "TempFolder.h"

namespace {

class DriveMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder.write("cd.iso", std::string(4096, 'x'));
        m_folder.write("disk.raw", std::string(4096, 'x'));
        m_folder.write("with blank.iso", std::string(4096, 'x'));
        std::filesystem::create_directory(m_folder.file("sub"));
    }
    bool parse(const std::string& text) { return m_map.parse(text, m_folder.path(), "drives.conf"); }

    TempFolder m_folder;
    DriveMap m_map;
};

TEST_F(DriveMapTest, ReadsDrivesPinsAndOptions)
{
    const std::string text =
        "# virtual drives\n"
        "\n"
        "e:   cdrom  cd.iso                 # the demo drive\n"
        "PHYSICALDRIVE1 disk disk.raw readonly limits=small check=0x28:3/0x11/0x00 check=0x2a\n"
        "F:   dvdrom \"with blank.iso\" recorder=dvdr,dvdplusr fail=0x28 nomedium\n"
        "-    disk   " + m_folder.file("disk.raw") + " limits=0 fail\n"
        "G:   cdrom  - nomedium recorder\n"
        "H:   real   /dev/sr0\n"
        "port 7\n";
    ASSERT_TRUE(parse(text)) << m_map.error();
    ASSERT_EQ(m_map.drives().size(), 5u);
    EXPECT_EQ(m_map.port(), 7);

    const DriveEntry& cd = m_map.drives()[0];
    EXPECT_EQ(cd.name, "E:");
    EXPECT_EQ(cd.kind, DriveKind::CdRom);
    EXPECT_EQ(cd.image, m_folder.file("cd.iso"));
    EXPECT_FALSE(cd.readOnly || cd.noMedium || cd.failAll || cd.recorder);
    EXPECT_EQ(cd.limits, DriveLimits::Normal);
    EXPECT_EQ(cd.line, 3);

    const DriveEntry& disk = m_map.drives()[1];
    EXPECT_EQ(disk.name, "PhysicalDrive1");
    EXPECT_EQ(disk.kind, DriveKind::Disk);
    EXPECT_TRUE(disk.readOnly);
    EXPECT_EQ(disk.limits, DriveLimits::Small);
    ASSERT_EQ(disk.checks.size(), 2u);
    EXPECT_EQ(disk.checks[0].opcode, 0x28);
    EXPECT_EQ(disk.checks[0].senseKey, 3);
    EXPECT_EQ(disk.checks[0].asc, 0x11);
    EXPECT_EQ(disk.checks[0].ascq, 0x00);
    EXPECT_EQ(disk.checks[1].opcode, 0x2A);
    EXPECT_EQ(disk.checks[1].senseKey, 4);
    EXPECT_EQ(disk.checks[1].asc, 0x44);

    const DriveEntry& dvd = m_map.drives()[2];
    EXPECT_EQ(dvd.kind, DriveKind::DvdRom);
    EXPECT_EQ(dvd.image, m_folder.file("with blank.iso"));
    EXPECT_EQ(dvd.recorder, RecorderDvdR | RecorderDvdPlusR);
    EXPECT_EQ(dvd.failOpcodes, std::vector<uint8_t>{0x28});
    EXPECT_TRUE(dvd.noMedium);

    const DriveEntry& unclaimed = m_map.drives()[3];
    EXPECT_TRUE(unclaimed.name.empty());
    EXPECT_EQ(unclaimed.limits, DriveLimits::Zero);
    EXPECT_TRUE(unclaimed.failAll);

    const DriveEntry& empty = m_map.drives()[4];
    EXPECT_TRUE(empty.image.empty());
    EXPECT_EQ(empty.recorder, RecorderAll);

    ASSERT_EQ(m_map.pins().size(), 1u);
    EXPECT_EQ(m_map.pinnedLetter("/dev/sr0"), 'H');
    EXPECT_EQ(m_map.pinnedLetter("/dev/sr1"), std::nullopt);
    EXPECT_TRUE(m_map.letterTaken('e'));
    EXPECT_TRUE(m_map.letterTaken('H'));
    EXPECT_FALSE(m_map.letterTaken('D'));

    EXPECT_EQ(m_map.find("\\\\.\\e:"), &cd);
    EXPECT_EQ(m_map.find("physicaldrive1"), &disk);
    EXPECT_EQ(m_map.find("PhysicalDrive2"), nullptr);
    EXPECT_EQ(m_map.find(""), nullptr);
    EXPECT_EQ(m_map.find("-"), nullptr);
}

TEST_F(DriveMapTest, RefusesBadLinesWithTheirNumber)
{
    struct Case { std::string text; std::string error; };
    const Case cases[] = {
        {"E: disk disk.raw", "line 1: a disk cannot be named by a drive letter ('E:')"},
        {"# ok\nE: floppy cd.iso", "line 2: unknown kind 'floppy'"},
        {"E: cdrom", "line 1: expected '<name> <kind> <image> [options]'"},
        {"E: cdrom cd.iso\ne: dvdrom cd.iso", "line 2: the letter 'e:' is taken"},
        {"PhysicalDrive3 disk disk.raw\nphysicaldrive3 disk disk.raw", "line 2: 'PhysicalDrive3' is declared twice (first on line 1)"},
        {"PhysicalDrive32 disk disk.raw", "line 1: a disk is named PhysicalDrive0 to PhysicalDrive31"},
        {"PhysicalDrive0x1 disk disk.raw", "line 1: a disk is named PhysicalDrive0"},
        {"PhysicalDrive1 cdrom cd.iso", "line 1: an optical drive is named by its letter"},
        {"B: cdrom cd.iso", "line 1: the letter 'B:' is not in C: to Z:"},
        {"EE: cdrom cd.iso", "line 1: an optical drive is named by its letter"},
        {"E: cdrom cd.iso fast", "line 1: unknown option 'fast'"},
        {"E: cdrom cd.iso readonly=yes", "line 1: unknown option 'readonly=yes'"},
        {"E: cdrom cd.iso limits=huge", "line 1: bad limits 'huge'"},
        {"E: cdrom cd.iso recorder=bluray", "line 1: bad recorder list 'bluray'"},
        {"E: cdrom cd.iso fail=0x100", "line 1: bad opcode '0x100'"},
        {"E: cdrom cd.iso check=0x28:3/0x11", "line 1: bad check '0x28:3/0x11'"},
        {"E: cdrom cd.iso check=0x28:16/0/0", "line 1: bad check"},
        {"E: cdrom cd.iso check=0x28:3/0x11/0/0", "line 1: bad check"},
        {"PhysicalDrive1 disk disk.raw recorder", "line 1: a disk is no recorder"},
        {"E: cdrom -", "line 1: a drive without an image needs the option nomedium"},
        {"E: cdrom \"cd.iso", "line 1: a quoted field has no closing quote"},
        {"E: real /dev/sda", "line 1: only optical drives /dev/srN can be pinned, not '/dev/sda'"},
        {"E: real /dev/sr0x", "line 1: only optical drives /dev/srN"},
        {"PhysicalDrive1 real /dev/sr0", "line 1: a real drive is pinned to a letter"},
        {"E: real /dev/sr0 readonly", "line 1: a real drive takes no options"},
        {"E: cdrom cd.iso\nE: real /dev/sr0", "line 2: the letter 'E:' is taken"},
        {"E: real /dev/sr0\nF: real /dev/sr0", "line 2: '/dev/sr0' is pinned twice (first on line 1)"},
        {"port 255", "line 1: expected 'port <number>'"},
        {"port 1\nport 2", "line 2: the port is given twice"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(parse(c.text)) << c.text;
        EXPECT_EQ(m_map.error().rfind("drives.conf, " + c.error, 0), 0u) << c.text << "\n -> " << m_map.error();
        EXPECT_TRUE(m_map.drives().empty() && m_map.pins().empty()) << c.text;
    }
}

// Images are opened with the drives, each on its own: reading the map never looks at them.
TEST_F(DriveMapTest, TakesImagesItCannotOpenForTheDrivesToLeaveOut)
{
    ASSERT_TRUE(parse("E: cdrom missing.iso\nF: cdrom sub\n")) << m_map.error();
    ASSERT_EQ(m_map.drives().size(), 2u);
    EXPECT_EQ(m_map.drives()[0].image, m_folder.file("missing.iso"));
    EXPECT_EQ(m_map.drives()[1].image, m_folder.file("sub"));
}

TEST_F(DriveMapTest, FindsTheFileThroughTheEnvironmentOrTheProgramFolder)
{
    unsetenv(DriveMap::EnvName);
    EXPECT_TRUE(m_map.load(m_folder.path())) << m_map.error();
    EXPECT_TRUE(m_map.drives().empty());
    EXPECT_TRUE(m_map.path().empty());

    const std::string local = m_folder.write("drives.conf", "E: cdrom cd.iso\n");
    ASSERT_TRUE(m_map.load(m_folder.path())) << m_map.error();
    EXPECT_EQ(m_map.path(), local);
    ASSERT_EQ(m_map.drives().size(), 1u);

    // Relative images are found beside the map, wherever the program runs.
    std::filesystem::create_directory(m_folder.file("other"));
    m_folder.write("other/disk.raw", std::string(1024, 'y'));
    const std::string named = m_folder.write("other/map.txt", "PhysicalDrive0 disk disk.raw\n");
    setenv(DriveMap::EnvName, named.c_str(), 1);
    ASSERT_TRUE(m_map.load(m_folder.path())) << m_map.error();
    EXPECT_EQ(m_map.path(), named);
    ASSERT_EQ(m_map.drives().size(), 1u);
    EXPECT_EQ(m_map.drives()[0].image, m_folder.file("other/disk.raw"));

    setenv(DriveMap::EnvName, m_folder.file("none.conf").c_str(), 1);
    EXPECT_FALSE(m_map.load(m_folder.path()));
    EXPECT_EQ(m_map.error(), "Cannot read the drive map '" + m_folder.file("none.conf") + "': No such file or directory");
    setenv(DriveMap::EnvName, m_folder.file("sub").c_str(), 1);
    EXPECT_FALSE(m_map.load(m_folder.path()));
    EXPECT_EQ(m_map.error(), "Cannot read the drive map '" + m_folder.file("sub") + "': not a regular file");
    unsetenv(DriveMap::EnvName);

    m_folder.write("drives.conf", "port 9\nE: cdrom cd.iso\nE: cdrom cd.iso\n");
    EXPECT_FALSE(m_map.load(m_folder.path()));
    EXPECT_EQ(m_map.error(), local + ", line 3: the letter 'E:' is taken");
    EXPECT_TRUE(m_map.drives().empty());
    EXPECT_EQ(m_map.port(), DriveMap::DefaultPort);
}

TEST(DriveMapNames, CanonicalForms)
{
    struct Case { const char* name; const char* canonical; };
    const Case cases[] = {
        {"e:", "E:"}, {"\\\\.\\e:", "E:"}, {"Z:", "Z:"}, {"physicaldrive7", "PhysicalDrive7"},
        {"\\\\.\\PhysicalDrive01", "PhysicalDrive1"}, {"\\\\.\\CdRom0", "CdRom0"}, {"E", "E"},
        {"\\\\.\\", "\\\\.\\"}, {"PhysicalDrive", "PhysicalDrive"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DriveMap::canonicalName(c.name), c.canonical) << c.name;
}

} // namespace
