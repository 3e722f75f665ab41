#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <thread>

#include "DriveMap.h"
#include "ScsiBytes.h"
#include "TempFolder.h"
#include "VirtualDriveSet.h"

namespace {

std::string runCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char chunk[256];
    while (fgets(chunk, sizeof chunk, pipe))
        output += chunk;
    pclose(pipe);
    return output;
}

std::string sha256Of(const std::string& path)
{
    return runCommand("sha256sum '" + path + "'").substr(0, 64);
}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Builds the CDB of one of the four READ forms.
std::vector<uint8_t> readCdb(int form, uint32_t lba, uint32_t count)
{
    std::vector<uint8_t> cdb;
    switch (form % 4) {
    case 0:
        cdb = {0x08, 0, 0, 0, static_cast<uint8_t>(count == 256 ? 0 : count), 0};
        putBe24(cdb.data() + 1, lba);
        break;
    case 1:
        cdb.assign(10, 0);
        cdb[0] = 0x28;
        putBe32(cdb.data() + 2, lba);
        putBe16(cdb.data() + 7, static_cast<uint16_t>(count));
        break;
    case 2:
        cdb.assign(12, 0);
        cdb[0] = 0xA8;
        putBe32(cdb.data() + 2, lba);
        putBe32(cdb.data() + 6, count);
        break;
    default:
        cdb.assign(16, 0);
        cdb[0] = 0x88;
        putBe64(cdb.data() + 2, lba);
        putBe32(cdb.data() + 10, count);
        break;
    }
    return cdb;
}

// Reads the whole medium in chunks whose sizes cycle through the list, starting at a chosen
// entry, with every READ form in turn; false at the first failed read.
bool readWhole(VirtualDrive& drive, size_t start, std::vector<uint8_t>& image, std::string& failure)
{
    static const uint32_t chunks[] = {1, 3, 7, 16, 31, 64, 2, 127, 5, 256, 11, 500};
    const uint64_t blocks = drive.blockCount();
    image.assign(blocks * drive.blockSize(), 0);
    uint64_t lba = 0;
    for (size_t i = start; lba < blocks; ++i) {
        const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(chunks[i % std::size(chunks)], blocks - lba));
        const std::vector<uint8_t> cdb = readCdb(static_cast<int>(i), static_cast<uint32_t>(lba), count);
        const ScsiResult r = drive.execute(cdb.data(), static_cast<uint32_t>(cdb.size()), ScsiDirection::In,
                                           image.data() + lba * drive.blockSize(), count * drive.blockSize());
        if (!r.callOk || r.status != 0 || r.transferred != count * drive.blockSize()) {
            failure = "read of " + std::to_string(count) + " blocks at " + std::to_string(lba) + " failed: "
                + r.error + " status " + std::to_string(r.status) + " sense key " + std::to_string(r.sense[2]);
            return false;
        }
        lba += count;
    }
    return true;
}

class VirtualIsoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string source = m_folder.file("source");
        std::filesystem::create_directory(source);
        std::mt19937 random(20261218);
        const size_t sizes[] = {1, 2047, 2048, 100000, 1500000, 777777};
        for (size_t i = 0; i < std::size(sizes); ++i) {
            std::vector<uint8_t> bytes(sizes[i]);
            for (uint8_t& b : bytes)
                b = static_cast<uint8_t>(random());
            m_folder.write("source/file" + std::to_string(i) + ".bin", bytes);
        }
        m_iso = m_folder.file("image.iso");
        const std::string quiet = " >/dev/null 2>&1";
        if (runCommand("genisoimage -quiet -R -J -V HALVEXTEST -o '" + m_iso + "' '" + source + "'" + quiet + " && echo ok") != "ok\n")
            runCommand("xorriso -as mkisofs -quiet -R -J -V HALVEXTEST -o '" + m_iso + "' '" + source + "'" + quiet);
        ASSERT_TRUE(std::filesystem::exists(m_iso)) << "neither genisoimage nor xorriso made the ISO image";

        ASSERT_TRUE(m_map.parse("E: cdrom image.iso\nF: dvdrom image.iso\n", m_folder.path(), "map")) << m_map.error();
        m_drives.open(m_map, "");
        ASSERT_TRUE(m_drives.leftOut().empty()) << m_drives.leftOut().front();
        const uint8_t tur[6] = {};
        for (const auto& drive : m_drives.drives())
            drive->execute(tur, 6, ScsiDirection::None, nullptr, 0);
    }

    TempFolder m_folder;
    std::string m_iso;
    DriveMap m_map;
    VirtualDriveSet m_drives;
};

TEST_F(VirtualIsoTest, WholeImageReadInChunksMatchesItsSha256)
{
    VirtualDrive& drive = *m_drives.find("E:");
    const std::vector<uint8_t> original = readFile(m_iso);
    ASSERT_EQ(original.size() % 2048, 0u);
    EXPECT_EQ(drive.blockCount(), original.size() / 2048);

    std::vector<uint8_t> image;
    std::string failure;
    ASSERT_TRUE(readWhole(drive, 0, image, failure)) << failure;
    EXPECT_EQ(memcmp(image.data() + 16 * 2048 + 1, "CD001", 5), 0) << "the primary volume descriptor";
    const std::string copy = m_folder.write("copy.bin", image);
    const std::string expected = sha256Of(m_iso);
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(sha256Of(copy), expected);

    uint8_t capacity[8];
    const uint8_t readCapacity[10] = {0x25};
    ASSERT_EQ(drive.execute(readCapacity, 10, ScsiDirection::In, capacity, 8).status, 0);
    EXPECT_EQ(getBe32(capacity) + 1ull, original.size() / 2048);
}

TEST_F(VirtualIsoTest, ConcurrentReadersGetTheSameBytes)
{
    const std::vector<uint8_t> original = readFile(m_iso);
    constexpr int Readers = 6;
    std::vector<std::vector<uint8_t>> images(Readers);
    std::vector<std::string> failures(Readers);
    std::vector<std::thread> threads;
    for (int i = 0; i < Readers; ++i) {
        VirtualDrive* drive = m_drives.drives()[i % 2].get();
        threads.emplace_back([&, i, drive] {
            for (int round = 0; round < 3 && failures[i].empty(); ++round)
                readWhole(*drive, static_cast<size_t>(i * 5 + round), images[i], failures[i]);
        });
    }
    for (std::thread& t : threads)
        t.join();
    for (int i = 0; i < Readers; ++i) {
        EXPECT_TRUE(failures[i].empty()) << failures[i];
        EXPECT_TRUE(images[i] == original) << "reader " << i;
    }
}

} // namespace
