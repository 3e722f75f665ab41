/*
 * Sends raw SCSI commands to virtual CD, DVD and disk drives and checks the status, sense data,
 * byte counts and buffer contents that come back. The fixture writes pattern images to a temporary
 * folder, parses a drive map that names them and opens the map into a drive set. Most of its tests
 * then hand tables of rows to run(), which finds the drive, executes the CDB and compares the
 * result. Drives keep state between commands (a pending unit attention, tray and lock state,
 * written blocks), so the rows of a table depend on their order. The tests without the fixture
 * build their own folder and map to cover addressing, map switches, images that cannot be opened
 * and image folders.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

#include "DriveMap.h"
#include "ScsiBytes.h"
#include "TempFolder.h"
#include "VirtualCdDrive.h"
#include "VirtualDiskCommands.h"
#include "VirtualDriveSet.h"

namespace {

// The CDBs in the tables are written for this count: 1000 is 0x03E8, so the last block is 0x03E7
// and 0x03E8 is the first address past the end. A different value needs new CDBs and new expected
// bytes.
constexpr uint32_t Blocks = 1000;
// Extra bytes behind the length a drive is told about. They show a write past the end, and they
// keep the vector non-empty when a row has length 0.
constexpr uint32_t Guard = 64;
// Also fills a buffer before the command runs, so a byte the drive did not touch still reads 0xA5.
// It turns up in read-back rows too, as the tail of a block whose row gave fewer data-out bytes
// than the length.
constexpr uint8_t GuardByte = 0xA5;
constexpr uint8_t OutByte = 0x5A;

// Block b holds its number (8 bytes, big-endian), then its low byte over and over.
std::vector<uint8_t> patternImage(uint32_t blockSize)
{
    // The cast makes the product a size_t calculation instead of a 32-bit one.
    std::vector<uint8_t> image(static_cast<size_t>(Blocks) * blockSize);
    for (uint32_t b = 0; b < Blocks; ++b) {
        uint8_t* block = image.data() + static_cast<size_t>(b) * blockSize;
        // The fill comes first because the number then overwrites the first 8 bytes. Block 999
        // becomes 00 00 00 00 00 00 03 E7 followed by E7 to its end, so a wrong block shows at the
        // start of the data and, unless the low bytes agree, at the end as well.
        memset(block, static_cast<uint8_t>(b), blockSize);
        putBe64(block, b);
    }
    return image;
}

std::vector<uint8_t> be32(uint32_t value)
{
    std::vector<uint8_t> bytes(4);
    putBe32(bytes.data(), value);
    return bytes;
}

std::vector<uint8_t> be64(uint64_t value)
{
    std::vector<uint8_t> bytes(8);
    putBe64(bytes.data(), value);
    return bytes;
}

// The pattern of one block of a 512-byte image.
std::vector<uint8_t> diskBlock(uint32_t b)
{
    // Must give the same bytes as patternImage(512) gives for block b, since tests compare it with
    // what a drive read from that image.
    std::vector<uint8_t> block(512, static_cast<uint8_t>(b));
    putBe64(block.data(), b);
    return block;
}

std::vector<uint8_t> text(const char* value)
{
    // strlen leaves out the terminating null, so the bytes can be compared with space-padded SCSI
    // fields, which carry no terminator.
    return std::vector<uint8_t>(value, value + strlen(value));
}

// Bytes that must stand at an offset of the buffer after the command. The range is checked against
// the buffer's length and not against the transferred count, so a row must not list bytes beyond
// what the drive returns: they would still be GuardByte.
struct Expect {
    uint32_t offset;
    std::vector<uint8_t> bytes;
};

// Compared with bytes 2, 12 and 13 of fixed-format sense data.
struct Sense {
    uint8_t key, asc, ascq;
};

// A sense key is a 4-bit value, so 0xFF can never be a real one and can mark success. run() looks
// at the key alone to tell the two cases apart.
constexpr Sense Good = {0xFF, 0, 0};

// One command and its expected outcome. The name in what need not be unique, as run() puts the
// drive in front of it and a failed check prints the bytes as well.
struct Row {
    const char* what;
    const char* drive;
    std::vector<uint8_t> cdb;
    ScsiDirection direction;
    // Size of the buffer handed to the drive, independent of the allocation length or block count
    // in the CDB. Rows make the two differ on purpose, for example an INQUIRY for 36 bytes into a
    // 3-byte buffer. With 0 the drive gets a null pointer.
    uint32_t length;
    Sense sense;               // Good, or the CHECK CONDITION's sense
    // Signed and wider than the drive's count, so that -1 can stand beside any 32-bit value. Rows
    // that expect sense data leave it at -1, because run() already demands 0 bytes for them.
    int64_t transferred;       // -1: not checked
    std::vector<Expect> data;
    // When these are fewer than length, the remaining bytes sent are GuardByte; when they are
    // more, the surplus is dropped. {1, 2, 3} over 512 bytes therefore writes 1, 2, 3 and then 509
    // times 0xA5.
    std::vector<uint8_t> out = {};  // data-out bytes; empty: OutByte over the length
};

constexpr ScsiDirection In = ScsiDirection::In;
constexpr ScsiDirection Out = ScsiDirection::Out;
constexpr ScsiDirection None = ScsiDirection::None;

class VirtualDriveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // E: and F: share one CD image, while the two disks have separate ones. Writes to
        // PhysicalDrive1 thus cannot show up on the read-only PhysicalDrive2, whose blocks are
        // later compared with the original pattern.
        m_folder.write("cd.img", patternImage(2048));
        m_folder.write("disk.img", patternImage(512));
        m_folder.write("ro.img", patternImage(512));
        // The order of the lines gives the target numbers, from 0 for E: to 4 for PhysicalDrive2,
        // and AddressesAndIdentities relies on them. G: has no image, which makes it the drive for
        // the no-medium rows.
        const std::string map =
            "E: cdrom cd.img\n"
            "F: dvdrom cd.img recorder=dvdr,dvdplusr\n"
            "G: cdrom - nomedium\n"
            "PhysicalDrive1 disk disk.img\n"
            "PhysicalDrive2 disk ro.img readonly\n";
        // A fatal failure in SetUp() keeps GoogleTest from running the test body, so no test works
        // with a half-built set.
        ASSERT_TRUE(m_map.parse(map, m_folder.path(), "map")) << m_map.error();
        m_drives.open(m_map, "");
        // The streamed message is evaluated only when the assertion fails, that is when the list
        // has an entry, so front() is not called on an empty list.
        ASSERT_TRUE(m_drives.leftOut().empty()) << m_drives.leftOut().front();
    }

    // Every drive reports its power-on unit attention once.
    void clearUnitAttention()
    {
        // Sends TEST UNIT READY to each drive and expects CHECK CONDITION (2) with sense key 6 and
        // code 0x29. G: answers the same, since the unit attention comes ahead of its missing
        // medium. A test that skips this call gets the unit attention in place of its first media
        // command's result.
        for (const auto& drive : m_drives.drives()) {
            const uint8_t tur[6] = {};
            const ScsiResult result = drive->execute(tur, 6, None, nullptr, 0);
            ASSERT_EQ(result.status, 2) << drive->name();
            ASSERT_EQ(result.sense[2], 6) << drive->name();
            ASSERT_EQ(result.sense[12], 0x29) << drive->name();
        }
    }

    // Runs one row and checks call, status, sense, byte count, data and guard in that order. A
    // fatal assertion leaves only this function, so the caller's loop goes on with the next row,
    // and later rows that build on the failed one may then fail as well.
    void run(const Row& row)
    {
        SCOPED_TRACE(std::string(row.drive) + ": " + row.what);
        VirtualDrive* drive = m_drives.find(row.drive);
        ASSERT_NE(drive, nullptr);
        // Whatever the direction, the buffer starts out as guard bytes, guard area included.
        // Data-out rows then overwrite the front part.
        std::vector<uint8_t> buffer(row.length + Guard, GuardByte);
        if (row.direction == Out) {
            // The size is limited to the row's length because several MODE SELECT rows pass the
            // full 20-byte list with a buffer of 19, 10 or 3 bytes.
            if (row.out.empty())
                memset(buffer.data(), OutByte, row.length);
            else
                memcpy(buffer.data(), row.out.data(), std::min<size_t>(row.out.size(), row.length));
        }
        // Taken after the data-out bytes are in place, for the check below that the drive did not
        // alter them.
        const std::vector<uint8_t> before = buffer;
        // A row of length 0 must pass a null pointer: a drive refuses a buffer given without a
        // data direction as a failed call, as ForcedFailuresChecksAndLimits shows.
        const ScsiResult result = drive->execute(row.cdb.data(), static_cast<uint32_t>(row.cdb.size()), row.direction,
                                                 row.length ? buffer.data() : nullptr, row.length);
        // callOk tells whether the call itself went through. A command the drive rejects is still
        // a successful call with status 2, so this holds for failing rows too.
        ASSERT_TRUE(result.callOk) << result.error;
        if (row.sense.key == Good.key) {
            EXPECT_EQ(result.status, 0) << "sense " << int(result.sense[2]) << "/" << std::hex << int(result.sense[12])
                                        << "/" << int(result.sense[13]);
        } else {
            EXPECT_EQ(result.status, 2);
            // 18 is the 8-byte start of fixed-format sense data plus the 10 additional bytes it
            // announces in byte 7.
            EXPECT_EQ(result.senseLength, 18);
            // Bit 7 says that the information field is valid and is masked out, because a
            // miscompare sets it (0xF0) while other errors may not. The remaining 0x70 means
            // current error, fixed format.
            EXPECT_EQ(result.sense[0] & 0x7F, 0x70);
            EXPECT_EQ(result.sense[2], row.sense.key);
            EXPECT_EQ(result.sense[12], row.sense.asc);
            EXPECT_EQ(result.sense[13], row.sense.ascq);
            EXPECT_EQ(result.transferred, 0u);
        }
        if (row.transferred >= 0) {
            EXPECT_EQ(result.transferred, static_cast<uint32_t>(row.transferred));
        }
        for (const Expect& e : row.data) {
            // Keeps the iterators of the next check inside the buffer and stops a row from taking
            // guard bytes for data.
            ASSERT_LE(e.offset + e.bytes.size(), row.length);
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + e.offset, buffer.begin() + e.offset + e.bytes.size()), e.bytes)
                << "at offset " << e.offset;
        }
        // Compares the whole buffer, guard included. Data-in rows are left out because their
        // buffer is meant to change; for them the loop below still covers the guard.
        if (row.direction != In) {
            EXPECT_EQ(buffer, before) << "the drive wrote into a data-out or unused buffer";
        }
        // Starts at the first byte past the length the drive was given. Being fatal, it reports
        // the first damaged byte and not all 64.
        for (uint32_t i = row.length; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], GuardByte) << "written past the buffer at " << i;
    }

    // Members are destroyed in reverse order, so the drive set goes before the folder that holds
    // its images. Keep the folder first.
    TempFolder m_folder;
    DriveMap m_map;
    VirtualDriveSet m_drives;
};

// The rows are one script played on shared drives. Read-backs follow their writes, and the first
// media event query takes the new-medium event so that the second reports no change. The tray rows
// come last: ejecting E: makes it answer 2/0x3A until it is loaded again, and the load then leaves
// one 6/0x28 to collect before E: is ready.
TEST_F(VirtualDriveTest, AnswersTheCdbTable)
{
    clearUnitAttention();
    // An 8-byte MODE SELECT(10) header of zeros, then the 12-byte control page: code 0x0A, length
    // 0x0A and ten zero bytes. These are the values the drive already has, so the drive accepts
    // the list. Cut to 19 bytes the page runs past the list and gives 5/0x1A.
    const std::vector<uint8_t> controlPage = {0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> changedControl = controlPage;
    // Byte 10 is byte 2 of the page, right after the header and the page's code and length. Asking
    // for a value other than the current one must be refused with 5/0x26.
    changedControl[10] = 0x04;
    // Expected numbers follow from the 1000 blocks. READ CAPACITY gives the last address, 999, but
    // the TOC's lead-out gives 1000. As minute, second and frame the lead-out is 1000 + 150 = 1150
    // frames, which is 15 seconds of 75 frames and 25 left: 0, 15, 25. READ(6) with count 0 from
    // block 10 covers blocks 10 to 265, and the last of them has the low byte 265 - 256 = 9 at
    // offset 255 * 512 + 7.
    const Row rows[] = {
        // INQUIRY
        {"standard inquiry", "E:", {0x12, 0, 0, 0, 96, 0}, In, 96, Good, 96,
         {{0, {0x05, 0x80, 0x05, 0x12, 91}}, {8, text("HALVEX  Virtual CD-ROM  1.0 ")}, {58, {0x00, 0x60, 0x03, 0x00, 0x04, 0x20, 0, 0}}}},
        {"disk version descriptors: SAM-3, SPC-3, SBC-3", "PhysicalDrive1", {0x12, 0, 0, 0, 255, 0}, In, 255, Good, 96,
         {{58, {0x00, 0x60, 0x03, 0x00, 0x04, 0xC0, 0, 0}}}},
        {"standard inquiry", "F:", {0x12, 0, 0, 0, 36, 0}, In, 36, Good, 36, {{16, text("Virtual DVD-ROM ")}}},
        {"standard inquiry", "PhysicalDrive1", {0x12, 0, 0, 0, 36, 0}, In, 36, Good, 36,
         {{0, {0x00, 0x00}}, {7, {0x02}}, {16, text("Virtual Disk    ")}}},
        {"inquiry allocation 5", "E:", {0x12, 0, 0, 0, 5, 0}, In, 36, Good, 5, {{4, {91}}}},
        {"inquiry into a 3-byte buffer", "E:", {0x12, 0, 0, 0, 36, 0}, In, 3, Good, 3, {}},
        {"VPD pages", "PhysicalDrive1", {0x12, 1, 0x00, 0, 64, 0}, In, 64, Good, 8, {{0, {0, 0, 0, 4, 0x00, 0x80, 0x83, 0xB0}}}},
        {"VPD pages", "E:", {0x12, 1, 0x00, 0, 64, 0}, In, 64, Good, 7, {{0, {5, 0, 0, 3, 0x00, 0x80, 0x83}}}},
        {"VPD serial", "E:", {0x12, 1, 0x80, 0, 64, 0}, In, 64, Good, 20, {{0, {5, 0x80, 0, 16}}}},
        {"VPD identification", "E:", {0x12, 1, 0x83, 0, 64, 0}, In, 64, Good, 32,
         {{0, {5, 0x83, 0, 28, 0x02, 0x01, 0, 24}}, {8, text("HALVEX  ")}}},
        {"VPD block limits", "PhysicalDrive1", {0x12, 1, 0xB0, 0, 64, 0}, In, 64, Good, 64,
         {{0, {0, 0xB0, 0, 0x3C, 0x00}}, {8, be32(2048)}}},
        {"VPD block limits on an MMC drive", "E:", {0x12, 1, 0xB0, 0, 64, 0}, In, 64, {5, 0x24, 0}, -1, {}},
        {"page code without EVPD", "E:", {0x12, 0, 0x80, 0, 64, 0}, In, 64, {5, 0x24, 0}, -1, {}},
        // capacity
        {"READ CAPACITY(10)", "E:", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, In, 8, Good, 8, {{0, be32(999)}, {4, be32(2048)}}},
        {"READ CAPACITY(10)", "PhysicalDrive1", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, In, 8, Good, 8, {{0, be32(999)}, {4, be32(512)}}},
        {"READ CAPACITY(16)", "PhysicalDrive1", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, In, 32, Good, 32,
         {{0, {0, 0, 0, 0}}, {4, be32(999)}, {8, be32(512)}}},
        {"READ CAPACITY(16), allocation 12", "PhysicalDrive1", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0}, In, 32, Good, 12, {}},
        {"SERVICE ACTION IN, other action", "PhysicalDrive1", {0x9E, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, In, 32, {5, 0x24, 0}, -1, {}},
        {"READ CAPACITY(16) on an MMC drive", "E:", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, In, 32, {5, 0x20, 0}, -1, {}},
        // reads
        {"first block", "E:", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, In, 2048, Good, 2048, {{0, {0, 0, 0, 0, 0, 0, 0, 0, 0}}, {2047, {0}}}},
        {"last block", "E:", {0x28, 0, 0, 0, 0x03, 0xE7, 0, 0, 1, 0}, In, 2048, Good, 2048, {{4, {0, 0, 0x03, 0xE7, 0xE7}}, {2047, {0xE7}}}},
        {"one past the last block", "E:", {0x28, 0, 0, 0, 0x03, 0xE8, 0, 0, 1, 0}, In, 2048, {5, 0x21, 0}, -1, {}},
        {"over the end", "E:", {0x28, 0, 0, 0, 0x03, 0xE7, 0, 0, 2, 0}, In, 4096, {5, 0x21, 0}, -1, {}},
        {"no blocks at the end", "E:", {0x28, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0}, In, 0, Good, 0, {}},
        {"READ(16) LBA + count wraps", "PhysicalDrive1",
         {0x88, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0}, In, 1024, {5, 0x21, 0}, -1, {}},
        {"READ(16) count wraps", "PhysicalDrive1", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, In, 1024, {5, 0x21, 0}, -1, {}},
        {"READ(16) last block", "PhysicalDrive1", {0x88, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE7, 0, 0, 0, 1, 0, 0}, In, 512, Good, 512, {{6, {0x03, 0xE7, 0xE7}}}},
        {"READ(12) two blocks", "PhysicalDrive1", {0xA8, 0, 0, 0, 0x03, 0xE6, 0, 0, 0, 2, 0, 0}, In, 1024, Good, 1024,
         {{6, {0x03, 0xE6, 0xE6}}, {518, {0x03, 0xE7, 0xE7}}}},
        {"READ(6) count 0 is 256 blocks", "PhysicalDrive1", {0x08, 0, 0, 10, 0, 0}, In, 256 * 512, Good, 256 * 512,
         {{7, {10}}, {255 * 512 + 7, {9}}}},
        {"READ(6) one past the last block", "PhysicalDrive1", {0x08, 0, 0x03, 0xE8, 1, 0}, In, 512, {5, 0x21, 0}, -1, {}},
        {"read longer than the buffer", "E:", {0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, In, 2048, Good, 2048, {{0, {0, 0, 0, 0}}}},
        {"read without a data-in buffer", "E:", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, None, 0, Good, 0, {}},
        {"read with a data-out buffer", "E:", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, Out, 2048, Good, 0, {}},
        {"read with protection information", "PhysicalDrive1", {0x28, 0x20, 0, 0, 0, 0, 0, 0, 1, 0}, In, 512, {5, 0x24, 0}, -1, {}},
        // TOC, configuration, events, disc and track
        {"READ TOC, LBA", "E:", {0x43, 0, 0, 0, 0, 0, 0, 0, 0x20, 0}, In, 32, Good, 20,
         {{0, {0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x14, 0xAA, 0}}, {16, be32(1000)}}},
        {"READ TOC, MSF", "E:", {0x43, 0x02, 0, 0, 0, 0, 0, 0, 0x20, 0}, In, 32, Good, 20,
         {{8, {0, 0, 2, 0}}, {16, {0, 0, 15, 25}}}},
        {"READ TOC, lead-out only", "E:", {0x43, 0, 0, 0, 0, 0, 0xAA, 0, 0x20, 0}, In, 32, Good, 12,
         {{0, {0, 10, 1, 1, 0, 0x14, 0xAA, 0}}, {8, be32(1000)}}},
        {"READ TOC, allocation 4", "E:", {0x43, 0, 0, 0, 0, 0, 0, 0, 4, 0}, In, 32, Good, 4, {{0, {0, 18, 1, 1}}}},
        {"READ TOC, no track 2", "E:", {0x43, 0, 0, 0, 0, 0, 2, 0, 0x20, 0}, In, 32, {5, 0x24, 0}, -1, {}},
        {"READ TOC, session info", "E:", {0x43, 0, 1, 0, 0, 0, 0, 0, 0x20, 0}, In, 32, Good, 12,
         {{0, {0, 10, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}}}},
        {"READ TOC, session info MSF", "E:", {0x43, 0x02, 1, 0, 0, 0, 0, 0, 0x20, 0}, In, 32, Good, 12, {{8, {0, 0, 2, 0}}}},
        {"READ TOC, full TOC", "E:", {0x43, 0x02, 2, 0, 0, 0, 0, 0, 0x40, 0}, In, 64, Good, 48,
         {{0, {0, 46, 1, 1}},
          {4, {1, 0x14, 0, 0xA0, 0, 0, 0, 0, 1, 0, 0}},
          {15, {1, 0x14, 0, 0xA1, 0, 0, 0, 0, 1, 0, 0}},
          {26, {1, 0x14, 0, 0xA2, 0, 0, 0, 0, 0, 15, 25}},
          {37, {1, 0x14, 0, 0x01, 0, 0, 0, 0, 0, 2, 0}}}},
        {"READ TOC, format in the control byte", "E:", {0x43, 0, 0, 0, 0, 0, 0, 0, 0x20, 0x40}, In, 32, Good, 12, {{0, {0, 10}}}},
        {"READ TOC, PMA", "E:", {0x43, 0, 3, 0, 0, 0, 0, 0, 0x20, 0}, In, 32, {5, 0x24, 0}, -1, {}},
        {"READ TOC on a disk", "PhysicalDrive1", {0x43, 0, 0, 0, 0, 0, 0, 0, 0x20, 0}, In, 32, {5, 0x20, 0}, -1, {}},
        {"current profile CD-ROM", "E:", {0x46, 0x01, 0, 0, 0, 0, 0, 0, 8, 0}, In, 8, Good, 8, {{6, {0x00, 0x08}}}},
        {"current profile DVD-ROM", "F:", {0x46, 0x01, 0, 0, 0, 0, 0, 0, 8, 0}, In, 8, Good, 8, {{6, {0x00, 0x10}}}},
        {"profile list", "E:", {0x46, 0x02, 0, 0, 0, 0, 0, 0, 64, 0}, In, 64, Good, 16,
         {{0, be32(12)}, {6, {0, 0x08, 0, 0, 0x03, 4, 0, 0x08, 1, 0}}}},
        {"recorder profile list", "F:", {0x46, 0x02, 0, 0, 0, 0, 0, 0, 64, 0}, In, 64, Good, 28,
         {{8, {0, 0, 0x03, 16, 0, 0x1B, 0, 0, 0, 0x11, 0, 0, 0, 0x10, 1, 0, 0, 0x08, 0, 0}}}},
        {"DVD+R write feature", "F:", {0x46, 0x02, 0, 0x2B, 0, 0, 0, 0, 16, 0}, In, 16, Good, 16,
         {{0, be32(12)}, {8, {0, 0x2B, 0, 4, 0x01}}}},
        {"no DVD+RW write feature", "F:", {0x46, 0x02, 0, 0x2A, 0, 0, 0, 0, 16, 0}, In, 16, Good, 8, {{0, be32(4)}}},
        {"no write feature on a ROM drive", "E:", {0x46, 0x02, 0, 0x2B, 0, 0, 0, 0, 16, 0}, In, 16, Good, 8, {{0, be32(4)}}},
        {"current features from 0x10", "E:", {0x46, 0x01, 0, 0x10, 0, 0, 0, 0, 64, 0}, In, 64, Good, 28,
         {{8, {0, 0x10, 0x01, 8, 0, 0, 0x08, 0, 0, 1}}, {20, {0, 0x1E, 0x09, 4}}}},
        {"GET CONFIGURATION, reserved type", "E:", {0x46, 0x03, 0, 0, 0, 0, 0, 0, 8, 0}, In, 8, {5, 0x24, 0}, -1, {}},
        {"media event: new medium", "E:", {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, In, 8, Good, 8,
         {{0, {0, 6, 0x04, 0x10, 2, 0x02, 0, 0}}}},
        {"media event: no change", "E:", {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, In, 8, Good, 8,
         {{0, {0, 6, 0x04, 0x10, 0, 0x02, 0, 0}}}},
        {"events of other classes", "E:", {0x4A, 0x01, 0, 0, 0x04, 0, 0, 0, 8, 0}, In, 8, Good, 4, {{0, {0, 2, 0x80, 0x10}}}},
        {"asynchronous events", "E:", {0x4A, 0x00, 0, 0, 0x10, 0, 0, 0, 8, 0}, In, 8, {5, 0x24, 0}, -1, {}},
        {"disc information", "E:", {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}, In, 64, Good, 34,
         {{0, {0, 32, 0x0E, 1, 1, 1, 1, 0x20, 0}}, {16, be32(0xFFFFFFFF)}}},
        {"disc information, other data type", "E:", {0x51, 1, 0, 0, 0, 0, 0, 0, 34, 0}, In, 64, {5, 0x24, 0}, -1, {}},
        {"track 1 information", "E:", {0x52, 1, 0, 0, 0, 1, 0, 0, 36, 0}, In, 64, Good, 36,
         {{0, {0, 34, 1, 1, 0, 0x04, 0x01}}, {8, be32(0)}, {24, be32(1000)}, {28, be32(999)}}},
        {"track of the last block", "E:", {0x52, 0, 0, 0, 0x03, 0xE7, 0, 0, 36, 0}, In, 64, Good, 36, {{2, {1}}}},
        {"track of a block past the end", "E:", {0x52, 0, 0, 0, 0x03, 0xE8, 0, 0, 36, 0}, In, 64, {5, 0x21, 0}, -1, {}},
        {"track 2 information", "E:", {0x52, 1, 0, 0, 0, 2, 0, 0, 36, 0}, In, 64, {5, 0x24, 0}, -1, {}},
        // mode pages
        {"capabilities page of a recorder", "F:", {0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0, 32, 0}, In, 32, Good, 32,
         {{0, {0, 32, 0, 0, 0, 0, 0, 0, 0x2A, 0x18, 0x3B, 0x10}}}},
        {"capabilities page of a ROM drive", "E:", {0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0, 32, 0}, In, 32, Good, 32,
         {{8, {0x2A, 0x18, 0x03, 0x00}}, {14, {0x29}}}},
        {"all pages", "E:", {0x5A, 0, 0x3F, 0, 0, 0, 0, 0, 0xFF, 0}, In, 255, Good, 74,
         {{0, {0, 72, 0, 0, 0, 0, 0, 8}}, {13, {0, 0x08, 0}}, {16, {0x08, 0x12}}, {36, {0x0A, 0x0A}}, {48, {0x2A, 0x18}}}},
        {"changeable values", "E:", {0x1A, 0x08, 0x7F, 0, 0xFF, 0}, In, 255, Good, 62, {{4, {0x08, 0x12, 0, 0}}, {36, {0x2A, 0x18, 0, 0}}}},
        {"saved values", "E:", {0x1A, 0x08, 0xC8, 0, 0xFF, 0}, In, 255, {5, 0x39, 0}, -1, {}},
        {"subpage", "E:", {0x1A, 0x08, 0x08, 1, 0xFF, 0}, In, 255, {5, 0x24, 0}, -1, {}},
        {"unknown page", "E:", {0x1A, 0x08, 0x1C, 0, 0xFF, 0}, In, 255, {5, 0x24, 0}, -1, {}},
        {"capabilities page of a disk", "PhysicalDrive1", {0x1A, 0x08, 0x2A, 0, 0xFF, 0}, In, 255, {5, 0x24, 0}, -1, {}},
        {"disk caching page", "PhysicalDrive1", {0x1A, 0, 0x08, 0, 0xFF, 0}, In, 255, Good, 32,
         {{0, {31, 0, 0x10, 8}}, {4, be32(1000)}, {9, {0, 0x02, 0}}, {12, {0x08, 0x12, 0x04}}}},
        {"write-protected disk", "PhysicalDrive2", {0x1A, 0x08, 0x08, 0, 0xFF, 0}, In, 255, Good, 24, {{0, {23, 0, 0x90, 0}}, {6, {0}}}},
        {"MODE SELECT of the current values", "E:", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 20, 0}, Out, 20, Good, -1, {}, controlPage},
        {"MODE SELECT changing a value", "E:", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 20, 0}, Out, 20, {5, 0x26, 0}, -1, {}, changedControl},
        {"MODE SELECT longer than its buffer", "E:", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 20, 0}, Out, 10, {5, 0x24, 0}, -1, {}, controlPage},
        {"MODE SELECT, page past the list", "E:", {0x55, 0x10, 0, 0, 0, 0, 0, 0, 19, 0}, Out, 19, {5, 0x1A, 0}, -1, {}, controlPage},
        {"MODE SELECT, short header", "E:", {0x15, 0x10, 0, 0, 3, 0}, Out, 3, {5, 0x1A, 0}, -1, {}, controlPage},
        {"MODE SELECT, save pages", "E:", {0x15, 0x11, 0, 0, 0, 0}, None, 0, {5, 0x24, 0}, -1, {}},
        {"MODE SELECT, nothing", "PhysicalDrive1", {0x15, 0x10, 0, 0, 0, 0}, None, 0, Good, 0, {}},
        // writes
        {"WRITE(10)", "PhysicalDrive1", {0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0}, Out, 512, Good, 512, {}},
        {"read back", "PhysicalDrive1", {0x28, 0, 0, 0, 0, 4, 0, 0, 3, 0}, In, 1536, Good, 1536,
         {{0, {0, 0, 0, 0, 0, 0, 0, 4, 4}}, {512, {OutByte, OutByte}}, {1023, {OutByte, 0}}, {1031, {6}}}},
        {"WRITE(16) with FUA", "PhysicalDrive1", {0x8A, 0x08, 0, 0, 0, 0, 0, 0, 0x03, 0xE7, 0, 0, 0, 1, 0, 0}, Out, 512, Good, 512, {}, {1, 2, 3}},
        {"read back", "PhysicalDrive1", {0x28, 0, 0, 0, 0x03, 0xE7, 0, 0, 1, 0}, In, 512, Good, 512, {{0, {1, 2, 3, GuardByte}}}},
        {"WRITE(6)", "PhysicalDrive1", {0x0A, 0, 0, 7, 1, 0}, Out, 512, Good, 512, {}},
        {"WRITE(12) past the end", "PhysicalDrive1", {0xAA, 0, 0, 0, 0x03, 0xE7, 0, 0, 0, 2, 0, 0}, Out, 1024, {5, 0x21, 0}, -1, {}},
        {"WRITE(16) LBA + count wraps", "PhysicalDrive1",
         {0x8A, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 0, 0}, Out, 1024, {5, 0x21, 0}, -1, {}},
        {"write longer than the buffer", "PhysicalDrive1", {0x2A, 0, 0, 0, 0, 8, 0, 0, 2, 0}, Out, 700, Good, 512, {}},
        {"write with a data-in buffer", "PhysicalDrive1", {0x2A, 0, 0, 0, 0, 9, 0, 0, 1, 0}, In, 512, Good, 0, {}},
        {"the whole block that fitted", "PhysicalDrive1", {0x28, 0, 0, 0, 0, 8, 0, 0, 2, 0}, In, 1024, Good, 1024,
         {{0, {OutByte}}, {511, {OutByte}}, {512, be64(9)}, {1023, {9}}}},
        {"write to a read-only disk", "PhysicalDrive2", {0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0}, Out, 512, {7, 0x27, 0}, -1, {}},
        {"WRITE(6) to a read-only disk", "PhysicalDrive2", {0x0A, 0, 0, 5, 1, 0}, Out, 512, {7, 0x27, 0}, -1, {}},
        {"read-only disk unchanged", "PhysicalDrive2", {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}, In, 512, Good, 512, {{7, {5, 5}}}},
        {"write to an MMC drive", "E:", {0x2A, 0, 0, 0, 0, 5, 0, 0, 1, 0}, Out, 2048, {5, 0x20, 0}, -1, {}},
        {"SYNCHRONIZE CACHE(10)", "PhysicalDrive1", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, None, 0, Good, 0, {}},
        {"SYNCHRONIZE CACHE(16) past the end", "PhysicalDrive1", {0x91, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 1, 0, 0}, None, 0, {5, 0x21, 0}, -1, {}},
        // no medium, sense, unknown commands
        {"no medium", "G:", {0x00, 0, 0, 0, 0, 0}, None, 0, {2, 0x3A, 0}, -1, {}},
        {"read without medium", "G:", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, In, 2048, {2, 0x3A, 0}, -1, {}},
        {"capacity without medium", "G:", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, In, 8, {2, 0x3A, 0}, -1, {}},
        {"TOC without medium", "G:", {0x43, 0, 0, 0, 0, 0, 0, 0, 0x20, 0}, In, 32, {2, 0x3A, 0}, -1, {}},
        {"profile without medium", "G:", {0x46, 0x01, 0, 0, 0, 0, 0, 0, 8, 0}, In, 8, Good, 8, {{6, {0, 0}}}},
        {"media status without medium", "G:", {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, In, 8, Good, 8, {{4, {0, 0}}}},
        {"sense without medium", "G:", {0x03, 0, 0, 0, 18, 0}, In, 32, Good, 18, {{0, {0x70, 0, 2}}, {7, {10}}, {12, {0x3A, 0}}}},
        {"sense", "E:", {0x03, 0, 0, 0, 252, 0}, In, 252, Good, 18, {{0, {0x70, 0, 0}}, {12, {0, 0}}}},
        {"sense, allocation 8", "E:", {0x03, 0, 0, 0, 8, 0}, In, 252, Good, 8, {}},
        {"descriptor sense", "E:", {0x03, 1, 0, 0, 252, 0}, In, 252, {5, 0x24, 0}, -1, {}},
        {"READ CD", "E:", {0xBE, 0, 0, 0, 0, 0, 0, 0, 1, 0x10, 0, 0}, In, 2352, {5, 0x20, 0}, -1, {}},
        {"REPORT LUNS", "PhysicalDrive1", {0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, In, 16, {5, 0x20, 0}, -1, {}},
        {"vendor opcode", "PhysicalDrive1", {0xC0, 0, 0, 0, 0, 0}, None, 0, {5, 0x20, 0}, -1, {}},
        {"GET CONFIGURATION on a disk", "PhysicalDrive1", {0x46, 0x01, 0, 0, 0, 0, 0, 0, 8, 0}, In, 8, {5, 0x20, 0}, -1, {}},
        // tray
        {"prevent removal", "E:", {0x1E, 0, 0, 0, 1, 0}, None, 0, Good, 0, {}},
        {"lock state shows", "E:", {0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0, 32, 0}, In, 32, Good, 32, {{14, {0x2B}}}},
        {"eject while prevented", "E:", {0x1B, 0, 0, 0, 0x02, 0}, None, 0, {5, 0x53, 0x02}, -1, {}},
        {"allow removal", "E:", {0x1E, 0, 0, 0, 0, 0}, None, 0, Good, 0, {}},
        {"eject", "E:", {0x1B, 0, 0, 0, 0x02, 0}, None, 0, Good, 0, {}},
        {"ejected", "E:", {0x00, 0, 0, 0, 0, 0}, None, 0, {2, 0x3A, 0}, -1, {}},
        {"media event: removed", "E:", {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, In, 8, Good, 8, {{4, {3, 0}}}},
        {"load", "E:", {0x1B, 0, 0, 0, 0x03, 0}, None, 0, Good, 0, {}},
        {"medium changed", "E:", {0x00, 0, 0, 0, 0, 0}, None, 0, {6, 0x28, 0}, -1, {}},
        {"ready again", "E:", {0x00, 0, 0, 0, 0, 0}, None, 0, Good, 0, {}},
        {"power condition with eject keeps the medium", "E:", {0x1B, 0, 0, 0, 0x32, 0}, None, 0, Good, 0, {}},
        {"still ready", "E:", {0x00, 0, 0, 0, 0, 0}, None, 0, Good, 0, {}},
        {"load without an image", "G:", {0x1B, 0, 0, 0, 0x03, 0}, None, 0, Good, 0, {}},
        {"still no medium", "G:", {0x00, 0, 0, 0, 0, 0}, None, 0, {2, 0x3A, 0}, -1, {}},
        {"eject a disk", "PhysicalDrive1", {0x1B, 0, 0, 0, 0x02, 0}, None, 0, {5, 0x24, 0}, -1, {}},
        {"stop a disk", "PhysicalDrive1", {0x1B, 0, 0, 0, 0x00, 0}, None, 0, Good, 0, {}},
    };
    // Must go front to back. For example, the 700-byte write of two blocks at 8 stores block 8
    // alone, and the write with a data-in buffer stores nothing at 9; a later row reads both
    // blocks to prove that 8 changed and 9 still holds its pattern.
    for (const Row& row : rows)
        run(row);
}

// GoogleTest builds a new fixture for each test, so the images are fresh here: block 7, which the
// table above overwrites, holds its pattern again. Writes in this table go to blocks 20, 30 to 32,
// 40, 998 and 999, away from blocks 3 and 7, whose original contents other rows expect.
TEST_F(VirtualDriveTest, AnswersTheSbcCommandsOfARealDisk)
{
    clearUnitAttention();
    std::vector<uint8_t> differing = diskBlock(3);
    // One flipped bit in the middle of an otherwise equal block has to be enough for the
    // miscompare, 0x0E/0x1D.
    differing[100] ^= 1;
    // The count comes from the drive's own command table, so the expected list lengths follow when
    // a command is added: 4 bytes of header plus 8 per command, or 20 with timeouts. The 4096-byte
    // buffer of these rows holds 204 commands with timeouts, (4096 - 4) / 20 rounded down.
    uint32_t commands;
    virtualDiskCommands(commands);
    // WRITE SAME takes one block of data however many it writes, hence 512 bytes transferred for 3
    // blocks. A count of 0 runs to the end: from 0x03E6 it fills 998 and 999. ORWRITE on block 40
    // combines the sent bytes with the stored ones, so from byte 7 on the result is 0xA5 | 0x28 =
    // 0xAD, while the zero bytes before it take the sent values. GET LBA STATUS from block 10
    // reports the 990 blocks left.
    const Row rows[] = {
        // VERIFY
        {"VERIFY(10) of the medium", "PhysicalDrive1", {0x2F, 0, 0, 0, 0, 0, 0, 0, 8, 0}, None, 0, Good, 0, {}},
        {"VERIFY(10) with DPO", "PhysicalDrive1", {0x2F, 0x10, 0, 0, 0, 0, 0, 0, 8, 0}, None, 0, Good, 0, {}},
        {"VERIFY(10) past the end", "PhysicalDrive1", {0x2F, 0, 0, 0, 0x03, 0xE0, 0, 0, 9, 0}, None, 0, {5, 0x21, 0}, -1, {}},
        {"VERIFY(16) of equal data", "PhysicalDrive1", {0x8F, 0x02, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0}, Out, 512, Good, 512, {},
         diskBlock(3)},
        {"VERIFY(12) of differing data", "PhysicalDrive1", {0xAF, 0x02, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0}, Out, 512, {0x0E, 0x1D, 0}, -1, {},
         differing},
        {"VERIFY(10) with protection", "PhysicalDrive1", {0x2F, 0x20, 0, 0, 0, 0, 0, 0, 1, 0}, None, 0, {5, 0x24, 0}, -1, {}},
        {"VERIFY(10), BYTCHK 2", "PhysicalDrive1", {0x2F, 0x04, 0, 0, 0, 0, 0, 0, 1, 0}, Out, 512, {5, 0x24, 0}, -1, {}},
        {"VERIFY(10) of the medium of a CD", "E:", {0x2F, 0, 0, 0, 0x03, 0xE7, 0, 0, 1, 0}, None, 0, Good, 0, {}},
        {"VERIFY(12) on an MMC drive", "E:", {0xAF, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, None, 0, {5, 0x20, 0}, -1, {}},
        // WRITE AND VERIFY, WRITE SAME, ORWRITE
        {"WRITE AND VERIFY(12)", "PhysicalDrive1", {0xAE, 0x02, 0, 0, 0, 20, 0, 0, 0, 1, 0, 0}, Out, 512, Good, 512, {}},
        {"read back", "PhysicalDrive1", {0x28, 0, 0, 0, 0, 20, 0, 0, 1, 0}, In, 512, Good, 512, {{0, {OutByte, OutByte}}, {511, {OutByte}}}},
        {"WRITE AND VERIFY(16) on a read-only disk", "PhysicalDrive2", {0x8E, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0}, Out, 512,
         {7, 0x27, 0}, -1, {}},
        {"WRITE SAME(10) of 3 blocks", "PhysicalDrive1", {0x41, 0, 0, 0, 0, 30, 0, 0, 3, 0}, Out, 512, Good, 512, {}, {1, 2, 3}},
        {"read back", "PhysicalDrive1", {0x28, 0, 0, 0, 0, 29, 0, 0, 5, 0}, In, 2560, Good, 2560,
         {{0, be64(29)}, {512, {1, 2, 3, GuardByte}}, {1536, {1, 2, 3, GuardByte}}, {2047, {GuardByte}}, {2048, be64(33)}}},
        {"WRITE SAME(16) of 0 blocks: to the end", "PhysicalDrive1", {0x93, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE6, 0, 0, 0, 0, 0, 0}, Out, 512,
         Good, 512, {}, {7}},
        {"read back", "PhysicalDrive1", {0x28, 0, 0, 0, 0x03, 0xE5, 0, 0, 3, 0}, In, 1536, Good, 1536,
         {{0, be64(997)}, {512, {7, GuardByte}}, {1024, {7, GuardByte}}}},
        {"WRITE SAME(16) with UNMAP", "PhysicalDrive1", {0x93, 0x08, 0, 0, 0, 0, 0, 0, 0, 30, 0, 0, 0, 1, 0, 0}, Out, 512, {5, 0x24, 0}, -1, {}},
        {"WRITE SAME(16) of 0 blocks past the end", "PhysicalDrive1", {0x93, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE9, 0, 0, 0, 0, 0, 0}, Out, 512,
         {5, 0x21, 0}, -1, {}},
        {"WRITE SAME(10) past the end", "PhysicalDrive1", {0x41, 0, 0, 0, 0x03, 0xE7, 0, 0, 2, 0}, Out, 512, {5, 0x21, 0}, -1, {}},
        {"WRITE SAME(10) without a block", "PhysicalDrive1", {0x41, 0, 0, 0, 0, 30, 0, 0, 1, 0}, Out, 256, {5, 0x24, 0}, -1, {}},
        {"WRITE SAME(10) on a read-only disk", "PhysicalDrive2", {0x41, 0, 0, 0, 0, 5, 0, 0, 1, 0}, Out, 512, {7, 0x27, 0}, -1, {}},
        {"ORWRITE", "PhysicalDrive1", {0x8B, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0}, Out, 512, Good, 512, {}, {0x80, 0x01}},
        {"read back", "PhysicalDrive1", {0x28, 0, 0, 0, 0, 40, 0, 0, 1, 0}, In, 512, Good, 512,
         {{0, {0x80, 0x01, GuardByte, GuardByte, GuardByte, GuardByte, GuardByte, GuardByte | 40, GuardByte | 40}}}},
        {"ORWRITE with protection", "PhysicalDrive1", {0x8B, 0x20, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0, 1, 0, 0}, Out, 512, {5, 0x24, 0}, -1, {}},
        {"ORWRITE on a read-only disk", "PhysicalDrive2", {0x8B, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0}, Out, 512, {7, 0x27, 0}, -1, {}},
        {"read-only disk unchanged", "PhysicalDrive2", {0x28, 0, 0, 0, 0, 5, 0, 0, 1, 0}, In, 512, Good, 512, {{0, diskBlock(5)}}},
        // DPO and FUA, PRE-FETCH, GET LBA STATUS
        {"READ(10) with DPO and FUA", "PhysicalDrive1", {0x28, 0x18, 0, 0, 0, 7, 0, 0, 1, 0}, In, 512, Good, 512, {{0, be64(7)}}},
        {"PRE-FETCH(10)", "PhysicalDrive1", {0x34, 0x02, 0, 0, 0, 0, 0, 0, 10, 0}, None, 0, Good, 0, {}},
        {"PRE-FETCH(16) past the end", "PhysicalDrive1", {0x90, 0, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 1, 0, 0}, None, 0,
         {5, 0x21, 0}, -1, {}},
        {"GET LBA STATUS", "PhysicalDrive1", {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0, 0, 24, 0, 0}, In, 24, Good, 24,
         {{0, be32(20)}, {8, be64(10)}, {16, be32(990)}, {20, {0}}}},
        {"GET LBA STATUS past the end", "PhysicalDrive1", {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 24, 0, 0}, In, 24,
         {5, 0x21, 0}, -1, {}},
        // REPORT SUPPORTED OPERATION CODES
        {"all commands", "PhysicalDrive1", {0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, In, 4096, Good, 4 + commands * 8,
         {{0, be32(commands * 8)}, {4, {0x00, 0, 0, 0, 0, 0x00, 0, 6}}}},
        {"all commands with timeouts", "PhysicalDrive1", {0xA3, 0x0C, 0x80, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, In, 4096, Good,
         4 + commands * 20, {{4, {0x00, 0, 0, 0, 0, 0x02, 0, 6, 0, 0x0A}}}},
        {"READ(10) alone", "PhysicalDrive1", {0xA3, 0x0C, 0x01, 0x28, 0, 0, 0, 0, 0, 64, 0, 0}, In, 64, Good, 14,
         {{0, {0, 0x03, 0, 10, 0x28, 0xF8, 0xFF}}}},
        {"READ CAPACITY(16) alone", "PhysicalDrive1", {0xA3, 0x0C, 0x02, 0x9E, 0, 0x10, 0, 0, 0, 64, 0, 0}, In, 64, Good, 20,
         {{0, {0, 0x03, 0, 16, 0x9E, 0x1F}}}},
        {"an opcode with service actions as one without", "PhysicalDrive1", {0xA3, 0x0C, 0x01, 0x9E, 0, 0x10, 0, 0, 0, 64, 0, 0}, In, 64,
         {5, 0x24, 0}, -1, {}},
        {"an opcode without service actions as one with", "PhysicalDrive1", {0xA3, 0x0C, 0x02, 0x28, 0, 0, 0, 0, 0, 64, 0, 0}, In, 64,
         {5, 0x24, 0}, -1, {}},
        {"an opcode it does not answer", "PhysicalDrive1", {0xA3, 0x0C, 0x01, 0x89, 0, 0, 0, 0, 0, 64, 0, 0}, In, 64, Good, 4,
         {{0, {0, 0x01, 0, 0}}}},
        {"reserved reporting options", "PhysicalDrive1", {0xA3, 0x0C, 0x04, 0, 0, 0, 0, 0, 0, 64, 0, 0}, In, 64, {5, 0x24, 0}, -1, {}},
        {"on an MMC drive", "E:", {0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0}, In, 4096, {5, 0x20, 0}, -1, {}},
    };
    for (const Row& row : rows)
        run(row);

    // Every command the list names is answered by the disk, and none the list leaves out.
    uint32_t count;
    // Fetched again after the rows to walk the same table that REPORT SUPPORTED OPERATION CODES
    // was measured against.
    const VirtualDiskCommand* table = virtualDiskCommands(count);
    VirtualDrive* disk = m_drives.find("PhysicalDrive1");
    for (uint32_t i = 0; i < count; ++i) {
        // 16 bytes hold the longest CDB the drives take. The rest stays zero, which means address
        // 0, count 0 and no option bits.
        uint8_t cdb[16] = {table[i].opcode};
        // The service action sits in byte 1 of the CDB. Without it, commands that share an opcode
        // could not be told apart.
        cdb[1] = table[i].hasServiceAction ? static_cast<uint8_t>(table[i].serviceAction) : 0;
        const ScsiResult result = disk->execute(cdb, table[i].cdbLength, None, nullptr, 0);
        // Only the sense code for an unknown opcode, 0x20, counts as not answered. With zeroed
        // fields and no buffer a command may well be refused for another reason, such as 0x24 for
        // an invalid field, and still prove that it is known.
        EXPECT_FALSE(result.status == 2 && result.sense[12] == 0x20) << "opcode " << std::hex << int(table[i].opcode);
    }
    // A sample from outside the list: the table above also asks about 0x89 and expects the answer
    // that it is not supported, so the report and the execution have to agree.
    const uint8_t compareAndWrite[16] = {0x89};
    EXPECT_EQ(disk->execute(compareAndWrite, 16, None, nullptr, 0).sense[12], 0x20);
}

// What does not fit in the caller's buffer is not moved and is reported as the overflow; a
// write moves whole blocks only.
TEST_F(VirtualDriveTest, ATransferLongerThanItsBufferMovesWhatFitsAndReportsTheRest)
{
    clearUnitAttention();
    // Hides the outer Row inside this test. It has an overflow count in place of sense data,
    // because each of these commands has to succeed although its buffer may not fit.
    struct Row {
        const char* what;
        std::vector<uint8_t> cdb;
        ScsiDirection direction;
        uint32_t length;
        uint32_t transferred;
        // Counted against the buffer and not against what was moved. A two-block write from 1000
        // bytes stores one block, 512 bytes, and reports 1024 - 1000 = 24. A one-block write from
        // 200 bytes stores nothing and reports 512 - 200 = 312.
        uint32_t overflow;
    };
    // The reads use block 50, and the writes start at 60, 61 and 63. The VERIFY at the end depends
    // on the WRITE(12) row, which has filled block 61 with OutByte; its second block, 62, has no
    // data to compare with and counts as overflow.
    const Row rows[] = {
        {"READ(10) of a block into nothing", {0x28, 0, 0, 0, 0, 50, 0, 0, 1, 0}, None, 0, 0, 512},
        {"READ(10) of a block into 10000 bytes", {0x28, 0, 0, 0, 0, 50, 0, 0, 1, 0}, In, 10000, 512, 0},
        {"READ(10) of a block into 200 bytes", {0x28, 0, 0, 0, 0, 50, 0, 0, 1, 0}, In, 200, 200, 312},
        {"READ(16) of two blocks into one", {0x88, 0, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 2, 0, 0}, In, 512, 512, 512},
        {"WRITE(10) of a block from nothing", {0x2A, 0, 0, 0, 0, 60, 0, 0, 1, 0}, Out, 0, 0, 512},
        {"WRITE(10) of a block from 200 bytes", {0x2A, 0, 0, 0, 0, 60, 0, 0, 1, 0}, Out, 200, 0, 312},
        {"WRITE(12) of two blocks from one", {0xAA, 0, 0, 0, 0, 61, 0, 0, 0, 2, 0, 0}, Out, 512, 512, 512},
        {"WRITE AND VERIFY(10) of two blocks from 1000 bytes", {0x2E, 0, 0, 0, 0, 63, 0, 0, 2, 0}, Out, 1000, 512, 24},
        {"VERIFY(10) of two blocks against one", {0x2F, 0x02, 0, 0, 0, 61, 0, 0, 2, 0}, Out, 512, 512, 512},
    };
    VirtualDrive* disk = m_drives.find("PhysicalDrive1");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The guard area gets the same fill as the data, so the check after the command has to
        // expect OutByte or GuardByte depending on the direction.
        std::vector<uint8_t> buffer(row.length + Guard, row.direction == Out ? OutByte : GuardByte);
        const ScsiResult result = disk->execute(row.cdb.data(), static_cast<uint32_t>(row.cdb.size()), row.direction,
                                                row.length ? buffer.data() : nullptr, row.length);
        ASSERT_TRUE(result.callOk);
        EXPECT_EQ(result.status, 0) << "sense " << int(result.sense[2]) << "/" << std::hex << int(result.sense[12]);
        EXPECT_EQ(result.transferred, row.transferred);
        EXPECT_EQ(result.overflow, row.overflow);
        // Block 50 alone is enough for the comparison: the two-block read also stops after 512
        // bytes, and the 200-byte read ends inside the block.
        if (row.direction == In) {
            const std::vector<uint8_t> block = diskBlock(50);
            EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + row.transferred),
                      std::vector<uint8_t>(block.begin(), block.begin() + row.transferred));
        }
        EXPECT_EQ(buffer[row.length], row.direction == Out ? OutByte : GuardByte) << "nothing past the buffer";
    }
    // Reads blocks 60 to 63 in one go to see what the write rows left behind. Block 60 was the
    // target of two writes that had less than a block of data and must be unchanged, 61 must hold
    // the one full block of the WRITE(12), and 62, its second block, must be untouched.
    const uint8_t read[10] = {0x28, 0, 0, 0, 0, 60, 0, 0, 4, 0};
    std::vector<uint8_t> back(2048);
    ASSERT_EQ(disk->execute(read, 10, In, back.data(), 2048).status, 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 512), diskBlock(60)) << "no partial block written";
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 512, back.begin() + 1024), std::vector<uint8_t>(512, OutByte));
    EXPECT_EQ(std::vector<uint8_t>(back.begin() + 1024, back.begin() + 1536), diskBlock(62)) << "nor one past the data";
    // Blocks 999 and 1000 are asked for with room for one. Although 999 exists and would fit, the
    // range check covers the whole request, so nothing is moved and no overflow is reported.
    const uint8_t pastTheEnd[10] = {0x28, 0, 0, 0, 0x03, 0xE7, 0, 0, 2, 0};
    const ScsiResult refused = disk->execute(pastTheEnd, 10, In, back.data(), 512);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.overflow, 0u) << "a refused command moves nothing and reports no residual";
}

TEST_F(VirtualDriveTest, AMiscompareSaysWhereTheDataDiffer)
{
    clearUnitAttention();
    std::vector<uint8_t> data = diskBlock(3);
    const std::vector<uint8_t> next = diskBlock(4);
    data.insert(data.end(), next.begin(), next.end());
    // Damages byte 9 of the second block, so the position must be counted over the whole data and
    // not within one block.
    data[512 + 9] ^= 0xFF;
    // Bit 0x02 in byte 1 asks VERIFY to compare the medium with the sent data. Without it the
    // drive would check the medium alone and no difference could be found.
    const uint8_t cdb[10] = {0x2F, 0x02, 0, 0, 0, 3, 0, 0, 2, 0};
    const ScsiResult result = m_drives.find("PhysicalDrive1")->execute(cdb, 10, Out, data.data(), 1024);
    ASSERT_EQ(result.status, 2);
    // 0x80, the valid bit, plus the 0x70 of a current error in fixed format.
    EXPECT_EQ(result.sense[0], 0xF0) << "the information field is valid";
    // Bytes 3 to 6 hold the big-endian offset of the first differing byte in the sent data: 512 +
    // 9 = 521.
    EXPECT_EQ(getBe32(result.sense + 3), 521u);
    EXPECT_EQ(result.sense[2], 0x0E);
}

TEST_F(VirtualDriveTest, UnitAttentionOnceAfterPowerOn)
{
    // clearUnitAttention() is left out here, since the unit attention is what the rows examine.
    // INQUIRY, GET CONFIGURATION and GET EVENT STATUS NOTIFICATION succeed and leave it pending.
    // TEST UNIT READY and a read fail with it once. REQUEST SENSE returns it as ordinary data with
    // good status and so uses it up. Each drive has its own, which is why the rows change drives
    // for a new case.
    const Row rows[] = {
        {"inquiry does not take it", "E:", {0x12, 0, 0, 0, 36, 0}, In, 36, Good, 36, {}},
        {"nor does GET CONFIGURATION", "E:", {0x46, 0x01, 0, 0, 0, 0, 0, 0, 8, 0}, In, 8, Good, 8, {}},
        {"nor GET EVENT STATUS NOTIFICATION", "E:", {0x4A, 0x01, 0, 0, 0x10, 0, 0, 0, 8, 0}, In, 8, Good, 8, {}},
        {"the device test sees it", "E:", {0x00, 0, 0, 0, 0, 0}, None, 0, {6, 0x29, 0}, -1, {}},
        {"once", "E:", {0x00, 0, 0, 0, 0, 0}, None, 0, Good, 0, {}},
        {"a read sees it", "PhysicalDrive1", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, In, 512, {6, 0x29, 0}, -1, {}},
        {"and reads afterwards", "PhysicalDrive1", {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, In, 512, Good, 512, {}},
        {"REQUEST SENSE reports it", "PhysicalDrive2", {0x03, 0, 0, 0, 18, 0}, In, 18, Good, 18, {{0, {0x70, 0, 6}}, {12, {0x29, 0}}}},
        {"and clears it", "PhysicalDrive2", {0x00, 0, 0, 0, 0, 0}, None, 0, Good, 0, {}},
        {"before no medium", "G:", {0x00, 0, 0, 0, 0, 0}, None, 0, {6, 0x29, 0}, -1, {}},
        {"then no medium", "G:", {0x00, 0, 0, 0, 0, 0}, None, 0, {2, 0x3A, 0}, -1, {}},
    };
    for (const Row& row : rows)
        run(row);
}

TEST_F(VirtualDriveTest, AddressesAndIdentities)
{
    // The lookup takes the Windows device path as well as the plain name, and ignores case.
    const VirtualDrive* e = m_drives.find("\\\\.\\e:");
    const VirtualDrive* f = m_drives.find("F:");
    const VirtualDrive* disk = m_drives.find("PhysicalDrive2");
    ASSERT_TRUE(e && f && disk);
    EXPECT_EQ(m_drives.port(), DriveMap::DefaultPort);
    EXPECT_EQ(e->address().port, DriveMap::DefaultPort);
    EXPECT_EQ(e->address().target, 0);
    EXPECT_EQ(f->address().target, 1);
    // Target numbers count the map's entries from 0, whatever their kind, so the fifth entry is
    // target 4 and not the second disk.
    EXPECT_EQ(disk->address().target, 4);
    EXPECT_EQ(disk->address().bus, 0);
    EXPECT_EQ(disk->address().lun, 0);
    EXPECT_EQ(m_drives.at(0, 4, 0), disk);
    // One past the last target, and below it a second unit on an existing target: both must give
    // null and not the nearest drive.
    EXPECT_EQ(m_drives.at(0, 5, 0), nullptr);
    EXPECT_EQ(m_drives.at(0, 4, 1), nullptr);

    EXPECT_EQ(e->identity().peripheralType, 5);
    EXPECT_TRUE(e->identity().removable);
    EXPECT_EQ(e->identity().vendor, "HALVEX");
    EXPECT_EQ(e->identity().product, "Virtual CD-ROM");
    EXPECT_EQ(e->identity().revision, "1.0");
    EXPECT_EQ(e->identity().busType, VirtualDrive::BusTypeFileBackedVirtual);
    // The same 16 that the serial number page gives as its length in the CDB table.
    EXPECT_EQ(e->identity().serial.size(), 16u);
    // E: and F: serve the same image, so a serial number made from the image alone would fail
    // here.
    EXPECT_NE(e->identity().serial, f->identity().serial);
    EXPECT_EQ(disk->identity().peripheralType, 0);
    EXPECT_FALSE(disk->identity().removable);
    // The number comes with the PhysicalDrive name; a drive known by a letter has none.
    EXPECT_EQ(disk->deviceNumber(), 2u);
    EXPECT_EQ(e->deviceNumber(), std::nullopt);
    EXPECT_EQ(e->blockSize(), 2048u);
    EXPECT_EQ(disk->blockSize(), 512u);
    EXPECT_EQ(disk->blockCount(), Blocks);
    // 1 MiB is the limit of a drive whose map line has no limits switch. It agrees with the block
    // limits page of the disk, which reports 2048 blocks of 512 bytes.
    EXPECT_EQ(e->limits().maxTransferLength, 1024u * 1024);
    EXPECT_EQ(e->limits().maxPhysicalPages, 257u);
    // static_cast does no check at run time and is valid because F: is a dvdrom entry. The profile
    // is the one GET CONFIGURATION reports for F: in the CDB table.
    EXPECT_EQ(static_cast<const VirtualCdDrive*>(f)->currentProfile(), 0x10);
}

TEST(VirtualPort, ListsClaimedAndUnclaimedDrives)
{
    TempFolder folder;
    folder.write("a.iso", std::string(2048 * 4, 'a'));
    DriveMap map;
    // A port line replaces the default port for the drives of the map. The name - makes a drive
    // that no name finds, only its address, and that counts as unclaimed.
    ASSERT_TRUE(map.parse("port 3\nE: cdrom a.iso\n- cdrom a.iso\n", folder.path(), "map")) << map.error();
    VirtualDriveSet set;
    set.open(map, "");
    ASSERT_TRUE(set.leftOut().empty()) << set.leftOut().front();
    EXPECT_EQ(set.port(), 3);
    // The port line takes no target number: E: is still target 0 and the unclaimed drive target 1.
    EXPECT_EQ(set.find("E:"), set.at(0, 0, 0));
    EXPECT_EQ(set.find("-"), nullptr);
    EXPECT_EQ(set.find(""), nullptr);
    VirtualDrive* unclaimed = set.at(0, 1, 0);
    ASSERT_NE(unclaimed, nullptr);
    EXPECT_FALSE(unclaimed->claimed());
    EXPECT_EQ(unclaimed->address().port, 3);

    const std::vector<VirtualDriveSet::PortDevice> devices = set.portInquiry();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices[0].claimed);
    EXPECT_FALSE(devices[1].claimed);
    EXPECT_EQ(devices[1].target, 1);
    EXPECT_EQ(devices[1].inquiry[0], 5);
    // Bytes 8 to 35 are vendor (8), product (16) and revision (4), padded with spaces. They have
    // no terminator, so the length of 28 must be given.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(devices[1].inquiry + 8), 28), "HALVEX  Virtual CD-ROM  1.0 ");

    // Two identical drives differ only in their address.
    uint8_t first[36];
    uint8_t second[36];
    set.at(0, 0, 0)->standardInquiry(first);
    unclaimed->standardInquiry(second);
    EXPECT_EQ(memcmp(first, second, sizeof first), 0);
}

TEST(VirtualSwitches, ForcedFailuresChecksAndLimits)
{
    TempFolder folder;
    // 200 blocks, fewer than the 256 that a READ(6) with count 0 asks for further down.
    folder.write("d.raw", std::string(512 * 200, 'd'));
    DriveMap map;
    // fail makes a command fail as a call, for the opcode given or, as on PhysicalDrive0, without
    // naming one. check makes it end in CHECK CONDITION, either with the listed key/asc/ascq or,
    // when none is listed, with 4/0x44. Opcodes not named, such as INQUIRY on PhysicalDrive1, work
    // as usual. The variable hides the helper text() in this test.
    const char* text =
        "PhysicalDrive0 disk d.raw fail\n"
        "PhysicalDrive1 disk d.raw fail=0x28 check=0x2A:3/0x0C/0x02 check=0x00 limits=small\n"
        "PhysicalDrive2 disk d.raw limits=0\n"
        "PhysicalDrive3 disk d.raw limits=large\n";
    ASSERT_TRUE(map.parse(text, folder.path(), "map")) << map.error();
    VirtualDriveSet set;
    set.open(map, "");
    ASSERT_TRUE(set.leftOut().empty()) << set.leftOut().front();
    std::vector<uint8_t> buffer(1024 * 1024);
    const uint8_t tur[6] = {};
    const uint8_t read[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    const uint8_t write[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    const uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};

    ScsiResult r = set.find("PhysicalDrive0")->execute(tur, 6, ScsiDirection::None, nullptr, 0);
    EXPECT_FALSE(r.callOk);
    EXPECT_NE(r.error.find("forced"), std::string::npos) << r.error;

    VirtualDrive* one = set.find("PhysicalDrive1");
    r = one->execute(read, 10, ScsiDirection::In, buffer.data(), 512);
    EXPECT_FALSE(r.callOk);
    // No command has taken the unit attention of PhysicalDrive1 yet, still the write returns
    // 3/0x0C/0x02 and the TEST UNIT READY after it 4/0x44. Forced sense therefore has to be
    // decided before the power-on unit attention.
    r = one->execute(write, 10, ScsiDirection::Out, buffer.data(), 512);
    EXPECT_TRUE(r.callOk);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.sense[2], 3);
    EXPECT_EQ(r.sense[12], 0x0C);
    EXPECT_EQ(r.sense[13], 0x02);
    r = one->execute(tur, 6, ScsiDirection::None, nullptr, 0);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.sense[2], 4);
    EXPECT_EQ(r.sense[12], 0x44);
    r = one->execute(inquiry, 6, ScsiDirection::In, buffer.data(), 36);
    EXPECT_TRUE(r.callOk);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(one->limits().maxTransferLength, 32u * 1024);
    // INQUIRY would return 36 bytes at most, so the buffer length alone, one byte over 32 KiB,
    // makes this fail. It fails as a call, with no sense data involved.
    r = one->execute(inquiry, 6, ScsiDirection::In, buffer.data(), 32 * 1024 + 1);
    EXPECT_FALSE(r.callOk) << "longer than the adapter's maximum transfer length";

    VirtualDrive* zero = set.find("PhysicalDrive2");
    // Limits of 0 are reported as they are but do not block transfers: the read below passes 256 *
    // 512 = 131072 bytes and is accepted as a call.
    EXPECT_EQ(zero->limits().maxTransferLength, 0u);
    EXPECT_EQ(zero->limits().maxPhysicalPages, 0u);
    const uint8_t read6[6] = {0x08, 0, 0, 0, 0, 0};   // 256 blocks
    // Uses up the power-on unit attention, which would otherwise answer the read with 0x29 in
    // place of 0x21.
    zero->execute(tur, 6, ScsiDirection::None, nullptr, 0);
    r = zero->execute(read6, 6, ScsiDirection::In, buffer.data(), 256 * 512);
    EXPECT_TRUE(r.callOk);
    EXPECT_EQ(r.status, 2) << "256 blocks are past the end of 200";
    EXPECT_EQ(r.sense[12], 0x21);
    EXPECT_EQ(set.find("PhysicalDrive3")->limits().maxTransferLength, 16u * 1024 * 1024);

    // CDBs of the wrong length fail as calls; a short CDB is never read past its end.
    EXPECT_FALSE(zero->execute(tur, 5, ScsiDirection::None, nullptr, 0).callOk);
    // One byte more than the longest CDB accepted, 16. Together with the 5-byte one above it
    // covers both ends of the range.
    uint8_t longCdb[17] = {};
    EXPECT_FALSE(zero->execute(longCdb, 17, ScsiDirection::None, nullptr, 0).callOk);
    EXPECT_FALSE(zero->execute(nullptr, 6, ScsiDirection::None, nullptr, 0).callOk);
    // Length, pointer and direction must agree: a length without a buffer fails, and so does a
    // buffer with no direction.
    EXPECT_FALSE(zero->execute(read, 10, ScsiDirection::In, nullptr, 512).callOk);
    EXPECT_FALSE(zero->execute(tur, 6, ScsiDirection::None, buffer.data(), 512).callOk);
    // A heap block of exactly 6 bytes lets a memory checker such as AddressSanitizer notice a read
    // beyond the CDB; the 10-byte array it is copied from would hide it. READ(10) keeps its block
    // count in bytes 7 and 8, which are cut off here and have to count as zero.
    auto shortRead = std::make_unique<uint8_t[]>(6);
    memcpy(shortRead.get(), read, 6);
    r = zero->execute(shortRead.get(), 6, ScsiDirection::In, buffer.data(), 512);
    EXPECT_TRUE(r.callOk);
    EXPECT_EQ(r.status, 0) << "READ(10) cut to 6 bytes reads zero blocks";
    EXPECT_EQ(r.transferred, 0u);
}

TEST(VirtualDriveCreate, RefusesImagesItCannotUse)
{
    TempFolder folder;
    // Each image is one byte short of a block for its kind of drive, 2048 for a CD and 512 for a
    // disk, so it holds no usable block at all.
    folder.write("tiny.iso", std::string(2047, 't'));
    folder.write("tiny.raw", std::string(511, 't'));
    DriveEntry entry;
    std::string error;
    entry.name = "E:";
    entry.image = folder.file("tiny.iso");
    // create() reports failure by returning null and putting the reason in error, without
    // throwing. The default kind of a DriveEntry leads to 2048-byte blocks here, which is why the
    // disk cases set kind first.
    EXPECT_EQ(VirtualDrive::create(entry, 1, 0, "", error), nullptr);
    EXPECT_EQ(error, "The image '" + entry.image + "' holds less than one block of 2048 bytes");

    entry.name = "PhysicalDrive0";
    entry.kind = DriveKind::Disk;
    entry.image = folder.file("tiny.raw");
    EXPECT_EQ(VirtualDrive::create(entry, 1, 0, "", error), nullptr);
    EXPECT_EQ(error, "The image '" + entry.image + "' holds less than one block of 512 bytes");

    entry.image = folder.file("gone.raw");
    EXPECT_EQ(VirtualDrive::create(entry, 1, 0, "", error), nullptr);
    EXPECT_EQ(error, "Cannot open the image '" + entry.image + "': No such file or directory");

    // Outside every image folder a FIFO is refused at once, not waited on.
    ASSERT_EQ(mkfifo(folder.file("pipe.raw").c_str(), 0600), 0);
    entry.image = folder.file("pipe.raw");
    EXPECT_EQ(VirtualDrive::create(entry, 1, 0, "", error), nullptr);
    EXPECT_EQ(error, "The image '" + entry.image + "' is not a regular file");

    // The set leaves out the drives whose image failed, each named with why, and serves the
    // rest at their own addresses.
    DriveMap map;
    folder.write("good.raw", std::string(1024, 'g'));
    // The usable drive stands between two that fail, so the checks below can see both that opening
    // goes on after a failure and that its target number stays.
    ASSERT_TRUE(map.parse("PhysicalDrive0 disk tiny.raw\nPhysicalDrive1 disk good.raw\nE: cdrom gone.iso\n", folder.path(),
                          "map"));
    VirtualDriveSet set;
    set.open(map, "");
    // Messages come in the order of the map and give the name passed to parse() with the line
    // number.
    EXPECT_EQ(set.leftOut(), (std::vector<std::string>{
                                 "The virtual drive 'PhysicalDrive0' (map, line 1) is left out: The image '" +
                                     folder.file("tiny.raw") + "' holds less than one block of 512 bytes",
                                 "The virtual drive 'E:' (map, line 3) is left out: Cannot open the image '" +
                                     folder.file("gone.iso") + "': No such file or directory",
                             }));
    ASSERT_EQ(set.drives().size(), 1u);
    EXPECT_EQ(set.find("PhysicalDrive0"), nullptr);
    // Target 0 stays empty and the good drive keeps target 1. Addresses come from the position in
    // the map and do not close up when a drive is left out.
    EXPECT_EQ(set.at(0, 0, 0), nullptr);
    ASSERT_NE(set.find("PhysicalDrive1"), nullptr);
    EXPECT_EQ(set.at(0, 1, 0), set.find("PhysicalDrive1"));
}

// An image that names a listed image folder is served only when what it leads to lies beneath
// that folder by its real path: links inside, absolute or relative, serve; a name swapped for a
// link out of it, "..", or a folder link out open nothing. Outside every folder the map's own
// rules hold, links included.
TEST(VirtualDriveSet, ImagesOfAnImageFolderServeOnlyWhatLiesBeneathIt)
{
    TempFolder images;
    TempFolder elsewhere;
    images.write("disk.raw", std::string(512 * 4, 'd'));
    const std::string secret(512 * 4, 's');
    const std::string outside = elsewhere.write("secret.raw", secret);
    // Four links: one straight to a file outside, one relative and one absolute to a file inside,
    // and one to a whole folder outside. The contents tell them apart, d for a file inside and s
    // for the one outside.
    ASSERT_EQ(symlink(outside.c_str(), images.file("swapped.raw").c_str()), 0);
    ASSERT_EQ(symlink("disk.raw", images.file("inside.raw").c_str()), 0);
    ASSERT_EQ(symlink(images.file("disk.raw").c_str(), images.file("absolute.raw").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.path().c_str(), images.file("sub").c_str()), 0);
    // Works only because both temporary folders lie in the same parent directory. The path has to
    // name an existing file, so that it is refused for leading out of the folder and not for being
    // missing.
    const std::string up = "../" + std::filesystem::path(elsewhere.path()).filename().string() + "/secret.raw";
    const struct {
        // Relative names are resolved against the images folder, which is passed to parse() as the
        // base.
        std::string image;
        // Folders are separated by semicolons. One case lists a folder that does not exist before
        // the real one, written with a trailing slash, and the rule must still apply. The last two
        // cases list no folder that holds the image's own name, so the link is followed and the
        // file outside is served.
        std::string folders;
        char served;   // the byte the drive reads, or 0 when it does not open
        // A part of the message and not all of it. It is looked at only when no drive was opened.
        const char* error;
    } cases[] = {
        {"disk.raw", images.path(), 'd', ""},
        {"inside.raw", images.path(), 'd', ""},
        {"absolute.raw", images.path(), 'd', ""},
        {"swapped.raw", images.path(), 0, "leads out of the image folder"},
        {"swapped.raw", "/nonexistent;" + images.path() + "/", 0, "leads out of the image folder"},
        {up, images.path(), 0, "leads out of the image folder"},
        {"sub/secret.raw", images.path(), 0, "leads out of the image folder"},
        {"swapped.raw", "", 's', ""},
        {"swapped.raw", elsewhere.path(), 's', ""},
    };
    for (const auto& c : cases) {
        DriveMap map;
        ASSERT_TRUE(map.parse("PhysicalDrive0 disk " + c.image + "\n", images.path(), "map")) << map.error();
        VirtualDriveSet set;
        set.open(map, c.folders);
        VirtualDrive* drive = set.find("PhysicalDrive0");
        // Not fatal, so the remaining cases still run after a wrong result; the branch below
        // follows what really happened, not what was expected.
        EXPECT_EQ(drive != nullptr, c.served != 0) << c.image << " in " << c.folders;
        if (!drive) {
            ASSERT_EQ(set.leftOut().size(), 1u);
            EXPECT_NE(set.leftOut()[0].find(c.error), std::string::npos) << set.leftOut()[0];
            continue;
        }
        std::vector<uint8_t> block(512);
        const uint8_t read[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        drive->execute(read, sizeof read, ScsiDirection::In, block.data(), 512);   // the power-on unit attention
        // The same read again, now answered with data. Its first byte tells which of the two files
        // was opened.
        const ScsiResult result = drive->execute(read, sizeof read, ScsiDirection::In, block.data(), 512);
        EXPECT_EQ(result.status, 0) << c.image;
        EXPECT_EQ(block[0], c.served) << c.image;
    }
    // Read directly and not through a drive, to show that serving or refusing the links left the
    // outside file unchanged.
    std::ifstream file(outside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), secret);

    // A FIFO put in the image's place is refused at once, not waited on.
    ASSERT_EQ(mkfifo(images.file("pipe.raw").c_str(), 0600), 0);
    DriveEntry entry;
    entry.name = "PhysicalDrive0";
    entry.kind = DriveKind::Disk;
    entry.image = images.file("pipe.raw");
    std::string error;
    EXPECT_EQ(VirtualDrive::create(entry, 1, 0, images.path(), error), nullptr);
    EXPECT_EQ(error, "The image '" + entry.image + "' is not a regular file");
}

} // namespace
