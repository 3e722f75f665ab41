#include <gtest/gtest.h>

#include "DriveLetters.h"
#include "ScsiName.h"

TEST(ScsiName, ParsesEveryFamilyAndItsAliases)
{
    using K = ScsiNameKind;
    struct Case { const char* text; K kind; char letter; uint32_t index; };
    const Case cases[] = {
        {"E:", K::Letter, 'E', 0},
        {"e:", K::Letter, 'E', 0},
        {"\\\\.\\E:", K::Letter, 'E', 0},
        {"\\\\.\\z:", K::Letter, 'Z', 0},
        {"\\\\.\\CdRom0", K::Cdrom, 0, 0},
        {"\\\\.\\Cdrom31", K::Cdrom, 0, 31},
        {"CDROM7", K::Cdrom, 0, 7},
        {"/dev/sr2", K::Cdrom, 0, 2},
        {"\\\\.\\PhysicalDrive0", K::Disk, 0, 0},
        {"physicaldrive12", K::Disk, 0, 12},
        {"/dev/sda", K::Disk, 0, 0},
        {"/dev/sdab", K::Disk, 0, 27},
        {"\\\\.\\Tape0", K::Tape, 0, 0},
        {"/dev/st1", K::Tape, 0, 1},
        {"/dev/nst1", K::Tape, 0, 1},
        {"\\\\.\\Changer0", K::Changer, 0, 0},
        {"/dev/sch3", K::Changer, 0, 3},
        {"\\\\.\\Scsi0:", K::Port, 0, 0},
        {"Scsi2:", K::Port, 0, 2},
        // Refused: other devices, partitions, odd spellings, the unclaimed-device names.
        {"", K::Invalid, 0, 0},
        {"E", K::Invalid, 0, 0},
        {"EE:", K::Invalid, 0, 0},
        {"1:", K::Invalid, 0, 0},
        {"\\\\.\\E:\\", K::Invalid, 0, 0},
        {"\\\\.\\CdRom", K::Invalid, 0, 0},
        {"\\\\.\\CdRom01", K::Invalid, 0, 0},
        {"\\\\.\\CdRom-1", K::Invalid, 0, 0},
        {"\\\\.\\CdRom99999999999", K::Invalid, 0, 0},
        {"\\\\.\\PhysicalDrive1x", K::Invalid, 0, 0},
        {"\\\\.\\Scsi0", K::Invalid, 0, 0},
        {"\\\\.\\Scsi:", K::Invalid, 0, 0},
        {"ScsiDevice1", K::Invalid, 0, 0},
        {"/dev/sda1", K::Invalid, 0, 0},
        {"/dev/sg0", K::Invalid, 0, 0},
        {"/dev/vda", K::Invalid, 0, 0},
        {"/dev/st0l", K::Invalid, 0, 0},
        {"/dev/../etc/passwd", K::Invalid, 0, 0},
        {"sr0", K::Invalid, 0, 0},
        {"/DEV/sr0", K::Invalid, 0, 0},
        {"/dev/SR0", K::Invalid, 0, 0},
        {"C:\\image.iso", K::Invalid, 0, 0},
    };
    for (const Case& c : cases) {
        const ScsiName n = parseScsiName(c.text);
        EXPECT_EQ(n.kind, c.kind) << c.text;
        if (n.kind == c.kind && c.kind != K::Invalid) {
            EXPECT_EQ(n.letter, c.letter) << c.text;
            EXPECT_EQ(n.index, c.index) << c.text;
        }
    }
}

TEST(ScsiName, WindowsFormsReadBackAsTheSameName)
{
    const char* names[] = {"\\\\.\\D:", "\\\\.\\Cdrom3", "\\\\.\\PhysicalDrive31", "\\\\.\\Tape0",
                           "\\\\.\\Changer1", "\\\\.\\Scsi4:"};
    for (const char* text : names)
        EXPECT_EQ(windowsName(parseScsiName(text)), text);
}

TEST(ScsiName, DiskNodeNamesCountLikeTheDiskDriver)
{
    struct Case { const char* node; uint32_t index; };
    const Case cases[] = {{"sda", 0}, {"sdz", 25}, {"sdaa", 26}, {"sdaz", 51}, {"sdba", 52},
                          {"sdzz", 701}, {"sdaaa", 702}};
    for (const Case& c : cases) {
        uint32_t index = 0;
        EXPECT_TRUE(parseDiskNodeName(c.node, index)) << c.node;
        EXPECT_EQ(index, c.index) << c.node;
        EXPECT_EQ(diskNodeName(c.index), c.node);
    }
    uint32_t index = 0;
    EXPECT_FALSE(parseDiskNodeName("sd", index));
    EXPECT_FALSE(parseDiskNodeName("sdA", index));
}

TEST(ScsiName, TheRefusalSaysWhatIsAccepted)
{
    const std::string text = badScsiNameText("/dev/vda");
    EXPECT_NE(text.find("'/dev/vda' is not a SCSI device name"), std::string::npos);
    EXPECT_NE(text.find("\\\\.\\PhysicalDriveN"), std::string::npos);
}

TEST(DriveLetters, RealDrivesTakeFreeLettersFromDInOrder)
{
    using Letters = std::map<char, uint32_t>;
    struct Case { const char* what; std::set<uint32_t> cdroms; std::map<uint32_t, char> pins;
                  std::set<char> taken; Letters expected; };
    const Case cases[] = {
        {"none", {}, {}, {}, {}},
        {"in N order", {0, 1, 3}, {}, {}, {{'D', 0}, {'E', 1}, {'F', 3}}},
        {"virtual letters are skipped", {0, 1}, {}, {'D', 'F'}, {{'E', 0}, {'G', 1}}},
        {"a pin holds its letter", {0, 1}, {{1, 'D'}}, {}, {{'D', 1}, {'E', 0}}},
        {"a pin far up", {0, 1}, {{0, 'X'}}, {'E'}, {{'X', 0}, {'D', 1}}},
        {"a pin of an absent drive keeps its letter free of others", {1}, {{0, 'D'}}, {}, {{'E', 1}}},
        {"a pin on a virtual letter loses", {0}, {{0, 'D'}}, {'D'}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(assignDriveLetters(c.cdroms, c.pins, c.taken), c.expected) << c.what;

    std::set<uint32_t> many;
    for (uint32_t i = 0; i < 30; ++i)
        many.insert(i);
    const Letters letters = assignDriveLetters(many, {}, {});
    EXPECT_EQ(letters.size(), 23u);
    EXPECT_EQ(letters.at('Z'), 22u);
}
