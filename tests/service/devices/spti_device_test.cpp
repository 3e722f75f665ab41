/*
 * Checks how an iScsiSptiDevice opens drives, normalises its parameters, passes SCSI commands on,
 * locks volumes and filters writes, using virtual CD and disk drives in place of hardware. A
 * fixture writes two patterned images and points an environment variable at a drive map; useMap
 * builds the ScsiSystem from it and has to run before device(). Devices are then attached to
 * targets, sessions are opened, and one fake task sends CDBs whose status, sense and data are
 * compared with the pattern. For volume locks and for commands held in flight, wrapper systems and
 * handles stand between the device and the virtual drives. Log and buffer settings are globals,
 * saved before each test and restored after it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TempFolder.h"
#include "CapturedLog.h"
#include "FakeScsiTask.h"
#include "ConfSettings.h"
#include "FakeServerLink.h"
#include "HostScsiSystem.h"
#include "LogMessage.h"
#include "RowName.h"
#include "ScsiCommands.h"
#include "WaitUntil.h"
#include "iScsiSptiDevice.h"
#include "iScsiTarget.h"

namespace {

using Result = FakeScsiTask::Result;

// With block sizes of 2048 and 512 the images are 81920 and 32768 bytes long. Each count is also
// the first block address past the end of its image, and the read beyond the CD relies on that.
constexpr uint32_t CdBlocks = 40;
constexpr uint32_t DiskBlocks = 64;

// Takes a braced list only; ParameterRow keeps its pairs in a vector, so SptiParameterTest builds
// its list with a loop of its own.
ItemList params(std::initializer_list<std::pair<const char*, const char*>> pairs)
{
    ItemList list;
    for (const auto& [name, value] : pairs)
        list.append(new ParamItem(name, value));
    return list;
}

// Block b of the image is filled with the byte b + seed.
std::vector<uint8_t> pattern(uint32_t blocks, uint32_t blockSize, uint8_t seed)
{
    // Widening before the multiplication keeps the product out of 32-bit arithmetic.
    std::vector<uint8_t> image(size_t(blocks) * blockSize);
    // With the seeds used here the sum stays within a byte: the CD's blocks hold 1 to 40, the
    // disk's 0x40 to 0x7F. No two blocks of an image are alike, so a read from a wrong address
    // shows in the data.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i / blockSize + seed);
    return image;
}

std::string describedValue(iScsiDevice& device, const char* name)
{
    ItemList items;
    String text;
    device.describe(items, text);
    for (ListWalk<ParamItem> walk(items); walk; walk.advance())
        if ((*walk)->name.equals(name))
            return (*walk)->value.c_str();
    return "<none>";
}

// Virtual drives of a drive map written for the test and found through HALVEX_DRIVES.
class SptiFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before anything is changed: these settings outlive the test, and some tests lower
        // or raise them to reach a limit.
        m_level = LogLevel;
        m_mask = LogMask;
        m_minBufferSize = MinBufferSize;
        m_alignmentMask = AlignmentMask;
        // The SPTI and filter bits are added to whatever was set, while the no-debugger bit is
        // cleared because the tests collect their lines through the debug output sink.
        LogLevel = 2;
        LogMask = (LogMask | LogMaskNoStderr | (1u << LogSpti) | (1u << LogScsiFlt)) & ~LogMaskNoDebugger;
        // Without this, logged() could match a line that an earlier test left behind.
        logLines.clear();
        setDebugOutputSink(captureLog);
        // The two seeds give value ranges that do not overlap, so CD data cannot pass for disk
        // data.
        folder.write("cd.iso", pattern(CdBlocks, 2048, 1));
        folder.write("disk.img", pattern(DiskBlocks, 512, 0x40));
    }
    void TearDown() override
    {
        // Sessions end before their targets are detached and released. Only those opened through
        // login() are listed here; a test that calls openSession() itself has to close that
        // session itself.
        for (iScsiTarget* target : sessions)
            target->closeSession(nullptr, task.nexus());
        for (iScsiTarget* target : targets) {
            target->detachFromDevice();
            // A count of 0 means that this was the last reference, so a target still held by a
            // session or a command fails the test that left it so.
            EXPECT_EQ(target->release(), 0);
        }
        // The variable belongs to the whole process and would otherwise still name this test's map
        // in the next one.
        unsetenv(DriveMap::EnvName);
        setDebugOutputSink(nullptr);
        LogLevel = m_level;
        LogMask = m_mask;
        MinBufferSize = m_minBufferSize;
        AlignmentMask = m_alignmentMask;
    }

    // Call it before creating devices: they are built on *system, and a second call replaces that
    // object.
    void useMap(const std::string& text)
    {
        setenv(DriveMap::EnvName, folder.write("drives.conf", text).c_str(), 1);
        std::string error;
        std::vector<std::string> leftOut;
        system = makeScsiSystem(folder.path(), "", error, leftOut);
        ASSERT_NE(system, nullptr) << error;
    }

    // The fixture owns the device and the caller gets a plain pointer, valid until the fixture is
    // destroyed; growth of the vector moves the owning pointers, not the devices.
    iScsiSptiDevice* device(const char* name, ItemList&& parameters = ItemList())
    {
        devices.emplace_back(new iScsiSptiDevice(&server, *system, name, std::move(parameters)));
        return devices.back().get();
    }

    // Gives nullptr if the target cannot attach. The target is then released at once, so that
    // TearDown detaches only targets that really were attached.
    iScsiTarget* attach(iScsiDevice* dev)
    {
        auto* target = new iScsiTarget(&server, "iqn.2026-12.example.halvex:pc1.test");
        if (!target->attachToDevice(dev, false)) {
            target->release();
            return nullptr;
        }
        targets.push_back(target);
        return target;
    }

    // A target with a session open on it, as after a login.
    iScsiTarget* login(iScsiDevice* dev)
    {
        // If the session is refused, the target stays in targets and TearDown still releases it,
        // but it is not added to sessions, as there is nothing to close.
        iScsiTarget* target = attach(dev);
        if (!target || !target->openSession(nullptr))
            return nullptr;
        sessions.push_back(target);
        return target;
    }

    // Members are destroyed in reverse order of declaration: the devices go before the system and
    // the server they were built on, and the folder with the images goes after all of these.
    TempFolder folder;
    FakeServerLink server;
    std::unique_ptr<ScsiSystem> system;
    std::vector<std::unique_ptr<iScsiSptiDevice>> devices;
    std::vector<iScsiTarget*> targets;
    std::vector<iScsiTarget*> sessions;
    FakeScsiTask task{"iqn.a,000000000001", 1};

private:
    int m_level = 0;
    uint32_t m_mask = 0;
    int m_minBufferSize = 0;
    int m_alignmentMask = 0;
};

class SptiDeviceTest : public SptiFixture {
protected:
    void SetUp() override
    {
        SptiFixture::SetUp();
        // The position of a line matters: the tests expect SCSI target 0 for E:, 5 for
        // PhysicalDrive1 and 6 for the last line, so a line inserted higher up shifts those
        // addresses. H: fails opcode 0x28 and answers 0x25 with the given sense, while I: fails
        // without naming an opcode, which already stops its open. The line with "-" has no drive
        // name and is reached through its port.
        useMap("E: cdrom cd.iso\n"
               "F: cdrom cd.iso limits=small\n"
               "G: cdrom cd.iso limits=0\n"
               "H: cdrom cd.iso fail=0x28 check=0x25:3/0x11/0x05\n"
               "I: cdrom cd.iso fail\n"
               "PhysicalDrive1 disk disk.img\n"
               "- cdrom cd.iso\n");
    }
};

TEST_F(SptiDeviceTest, OpenReadsTheIdentityAndKeepsNothingOpen)
{
    // The prefixed form and the bare "E:" used by the other tests lead to the same drive.
    iScsiSptiDevice* cd = device("\\\\.\\E:");
    ASSERT_TRUE(cd->open());
    EXPECT_TRUE(cd->available());
    // open() is a probe: it reads what it needs and closes the handle again. A handle that stays
    // open comes with a session.
    EXPECT_EQ(cd->openCount(), 0u);
    EXPECT_STREQ(cd->typeText().c_str(), "SPTI:CD/DVD");
    EXPECT_STREQ(cd->vendorId().c_str(), "HALVEX");
    EXPECT_STREQ(cd->productId().c_str(), "Virtual CD-ROM");
    EXPECT_FALSE(cd->serialNumber().isEmpty());
    EXPECT_EQ(cd->scsiAddress().length, 8u);
    EXPECT_EQ(cd->scsiAddress().port, DriveMap::DefaultPort);
    EXPECT_EQ(cd->scsiAddress().targetId, 0);
    EXPECT_EQ(cd->maxTransferLength(), 1024u * 1024u);
    EXPECT_EQ(cd->alignmentMask(), 0xFFFu) << "the larger of the adapter's mask and AlignmentMask";
    EXPECT_EQ(describedValue(*cd, "ScsiInquiry"), "HALVEX Virtual CD-ROM 1.0");
    EXPECT_EQ(describedValue(*cd, "ScsiAdapter"), "100");
    EXPECT_EQ(describedValue(*cd, "ScsiTarget"), "0");
    EXPECT_EQ(describedValue(*cd, "BurnerFlags"), "<none>");

    iScsiSptiDevice* disk = device("PhysicalDrive1");
    ASSERT_TRUE(disk->open());
    EXPECT_STREQ(disk->typeText().c_str(), "SPTI:Disk");
    EXPECT_EQ(disk->diskNumber(), 1u);
    EXPECT_EQ(disk->scsiAddress().targetId, 5);

    // No line of the map names Q:, so this is the case of a drive that does not exist.
    iScsiSptiDevice* missing = device("Q:");
    EXPECT_FALSE(missing->open());
    EXPECT_FALSE(missing->available());
}

TEST_F(SptiDeviceTest, ADeviceWhoseCallsFailIsNotOpened)
{
    iScsiSptiDevice* broken = device("I:");
    EXPECT_FALSE(broken->open());
    EXPECT_EQ(broken->openCount(), 0u);
    // A device that fails its probe also cannot be attached to a target, so no initiator can log
    // in to it.
    EXPECT_EQ(attach(broken), nullptr);
}

TEST_F(SptiDeviceTest, AdapterLimitsAreMeasuredAgainstMinBufferSize)
{
    iScsiSptiDevice* small = device("F:");
    EXPECT_FALSE(small->open()) << "32 KiB is below the default MinBufferSize of 64 KiB";
    EXPECT_TRUE(logged("'F:': The adapter supports maximum transfer length 32768 bytes less than minimal allowed "
                       "(MinBufSize = 65536 bytes)!"));
    EXPECT_EQ(small->openCount(), 0u);

    // The limit is compared when a device opens, so it is lowered first and a fresh device is then
    // tried on the same drive. The drive's 32768 bytes are now above the minimum of 16384.
    MinBufferSize = 16384;
    AlignmentMask = 0x1FF;
    iScsiSptiDevice* allowed = device("F:");
    ASSERT_TRUE(allowed->open());
    EXPECT_EQ(allowed->maxTransferLength(), 32u * 1024u);
    EXPECT_EQ(allowed->alignmentMask(), 0x1FFu);

    // G: reports 0, which counts as no limit and not as one below the minimum; otherwise this open
    // would fail like the first one.
    iScsiSptiDevice* unlimited = device("G:");
    ASSERT_TRUE(unlimited->open());
    EXPECT_EQ(unlimited->maxTransferLength(), DefaultMaxTransferLength) << "no limit reported keeps the old one";
}

TEST_F(SptiFixture, APortWithoutATransferLimitGetsMinBufferSize)
{
    useMap("- cdrom cd.iso limits=0\n");
    // A value unlike the default shows where the length comes from: a device reached through its
    // port takes MinBufferSize when 0 is reported, whereas a drive with a name keeps
    // DefaultMaxTransferLength.
    MinBufferSize = 131072;
    AlignmentMask = 0;
    // No ScsiTarget is given; the map's only drive sits at target 0, which is where the device
    // then looks.
    iScsiSptiDevice* unclaimed = device("ScsiDevice0", params({{"ScsiPort", "100"}}));
    ASSERT_TRUE(unclaimed->open());
    EXPECT_EQ(unclaimed->maxTransferLength(), 131072u);
    EXPECT_TRUE(logged("*WARNING* The adapter reported maximum transfer length 0 bytes. Use the default value 131072."));
    EXPECT_EQ(unclaimed->alignmentMask(), 0u);
}

TEST_F(SptiDeviceTest, SessionsShareOneCountedOpen)
{
    iScsiSptiDevice* cd = device("E:");
    // The first session opens the handle and the last one to leave closes it; in between,
    // openCount() stays at 1 while sessions() follows the number of sessions.
    ASSERT_TRUE(cd->registerSession(nullptr));
    EXPECT_EQ(cd->openCount(), 1u);
    ASSERT_TRUE(cd->registerSession(nullptr));
    EXPECT_EQ(cd->openCount(), 1u) << "later sessions only count";
    EXPECT_TRUE(cd->open()) << "the test open borrows the session's handle";
    EXPECT_EQ(cd->openCount(), 1u);
    cd->unregisterSession(nullptr);
    EXPECT_EQ(cd->openCount(), 1u);
    cd->unregisterSession(nullptr);
    EXPECT_EQ(cd->openCount(), 0u);
    EXPECT_EQ(cd->sessions(), 0u);

    iScsiSptiDevice* broken = device("I:");
    // A refused session must not be counted, or the number of sessions could not return to 0 and a
    // later one would not be taken as the first.
    EXPECT_FALSE(broken->registerSession(nullptr));
    EXPECT_EQ(broken->sessions(), 0u);
}

// One case: the parameters handed to the device, the timeout and share mode it works out, and the
// list that parameters() holds after open(), in order. In the share mode 1 stands for reading and
// 2 for writing, so "rw" is 3.
struct ParameterRow {
    const char* device;
    std::vector<std::pair<const char*, const char*>> given;
    uint32_t timeout;
    uint32_t shareMode;
    std::vector<std::pair<std::string, std::string>> kept;
};

class SptiParameterTest : public SptiFixture, public ::testing::WithParamInterface<ParameterRow> {};

TEST_P(SptiParameterTest, ParametersAreNormalised)
{
    useMap("E: cdrom cd.iso\nPhysicalDrive1 disk disk.img\n");
    const ParameterRow& row = GetParam();
    ItemList given;
    for (const auto& [name, value] : row.given)
        given.append(new ParamItem(name, value));
    iScsiSptiDevice* dev = device(row.device, std::move(given));
    ASSERT_TRUE(dev->open());
    EXPECT_EQ(dev->timeout(), row.timeout);
    EXPECT_EQ(dev->shareMode(), row.shareMode);
    std::vector<std::pair<std::string, std::string>> kept;
    // The whole list is compared, so a parameter that should have been dropped fails the row just
    // as a wrong value does.
    for (ListWalk<ParamItem> walk(dev->parameters()); walk; walk.advance())
        kept.emplace_back((*walk)->name.c_str(), (*walk)->value.c_str());
    EXPECT_EQ(kept, row.kept);
}

// A missing timeout works as 108000 without adding an item, but an explicit 0 is rewritten to
// 108000 in the list. 60 is raised to 120, while 200 is kept. Names are brought to one spelling
// ("Timeout" becomes "timeout") and "wr" becomes "rw", yet the value "YES" stays as typed. Unknown
// names are dropped, and so are port addresses given for a drive that is reached by its letter.
INSTANTIATE_TEST_SUITE_P(
    Rows, SptiParameterTest,
    ::testing::Values(
        ParameterRow{"E:", {}, 108000, 0, {}},
        ParameterRow{"E:", {{"timeout", "0"}}, 108000, 0, {{"timeout", "108000"}}},
        ParameterRow{"E:", {{"Timeout", "60"}}, 120, 0, {{"timeout", "120"}}},
        ParameterRow{"E:", {{"timeout", "200"}, {"share", "wr"}}, 200, 3, {{"timeout", "200"}, {"share", "rw"}}},
        ParameterRow{"E:", {{"share", "w"}, {"ScsiLun", "0"}, {"colour", "blue"}}, 108000, 2, {{"share", "w"}}},
        ParameterRow{"E:", {{"readonly", "YES"}, {"clustered", "yes"}}, 108000, 0, {{"readonly", "YES"}}},
        ParameterRow{"E:", {{"ScsiPort", "100"}}, 108000, 0, {}}),
    rowName<ParameterRow>);

TEST_F(SptiDeviceTest, ADiskSharesReadsOnceItsTypeIsKnown)
{
    iScsiSptiDevice* disk = device("PhysicalDrive1");
    ASSERT_TRUE(disk->open());
    // The default share mode depends on the device type, which is known only after open(), so the
    // parameters are worked out again here. A disk then gets 1, to share reads, and a CD stays at
    // 0.
    ASSERT_TRUE(disk->setParameters());
    EXPECT_EQ(disk->shareMode(), 1u);
    iScsiSptiDevice* cd = device("E:");
    ASSERT_TRUE(cd->open());
    ASSERT_TRUE(cd->setParameters());
    EXPECT_EQ(cd->shareMode(), 0u);
}

TEST_F(SptiDeviceTest, ReportLunsIsAnsweredByTheDevice)
{
    iScsiTarget* target = login(device("E:"));
    ASSERT_NE(target, nullptr);
    struct Row {
        uint32_t allocation;
        bool good;
    };
    // The answer for a single LUN takes 16 bytes, a header of 8 and one entry of 8. An allocation
    // of 16 is therefore just enough and 15 is refused with 5/0x24, invalid field in CDB.
    for (const Row& row : {Row{16, true}, Row{24, true}, Row{15, false}, Row{8, false}, Row{0, false}}) {
        Result luns = task.run(*target, cmd::reportLuns(row.allocation), SSC_DATA_IN, row.allocation);
        EXPECT_EQ(luns.completions, 1);
        if (!row.good) {
            EXPECT_EQ(luns.status, ScsiStatusCheckCondition) << row.allocation;
            EXPECT_EQ(luns.senseKey, 5);
            EXPECT_EQ(luns.asc, 0x24);
            continue;
        }
        ASSERT_EQ(luns.status, ScsiStatusGood) << row.allocation;
        // The header starts with the length of the LUN list as a big-endian 32-bit number, so one
        // 8-byte entry puts 8 into byte 3. The entry for LUN 0 is all zeros, and so is the rest of
        // a 24-byte buffer.
        cmd::Bytes expected(row.allocation, 0);
        expected[3] = 8;
        EXPECT_EQ(luns.data, expected);
    }
}

TEST_F(SptiDeviceTest, OnlyLunZeroReachesTheDevice)
{
    iScsiTarget* target = login(device("E:"));
    ASSERT_NE(target, nullptr);
    task.unit = 1;
    Result other = task.run(*target, cmd::testUnitReady());
    // The unit number sits in the first two bytes of the 8-byte LUN, so unit 1 reads as 1 shifted
    // left by 48 bits.
    EXPECT_TRUE(logged("'E:': Wrong LUN 0x1000000000000. Only LUN 0 is OK for SPTI devices!"));
    EXPECT_EQ(other.status, ScsiStatusCheckCondition);
    EXPECT_EQ(other.senseKey, 5);
    EXPECT_EQ(other.asc, 0x25);
    EXPECT_EQ(other.completions, 1);
}

TEST_F(SptiDeviceTest, CommandsPassThroughToTheDrive)
{
    iScsiTarget* target = login(device("E:"));
    ASSERT_NE(target, nullptr);
    // Blocks 3 and 4 are bytes 6144 to 10239 of the image, filled with 4 and 5.
    Result read = task.run(*target, cmd::read10(3, 2), SSC_DATA_IN, 2 * 2048);
    ASSERT_EQ(read.status, ScsiStatusGood);
    EXPECT_EQ(read.transferred, 2u * 2048u);
    std::vector<uint8_t> image = pattern(CdBlocks, 2048, 1);
    EXPECT_EQ(read.data, std::vector<uint8_t>(image.begin() + 3 * 2048, image.begin() + 5 * 2048));

    // Block 40 is the first one past the end. The 5/0x21, address out of range, comes from the
    // drive and not from a check in the device.
    Result beyond = task.run(*target, cmd::read10(CdBlocks, 1), SSC_DATA_IN, 2048);
    EXPECT_EQ(beyond.status, ScsiStatusCheckCondition) << "the drive's own sense comes back";
    EXPECT_EQ(beyond.senseKey, 5);
    EXPECT_EQ(beyond.asc, 0x21);
}

TEST_F(SptiDeviceTest, WithoutASessionNothingIsOpenToPassTo)
{
    // attach() without login(): the probe has closed its handle again and no session has opened
    // one. The command still has to complete, exactly once, with 0x3E/0x01 as its sense.
    iScsiTarget* target = attach(device("E:"));
    ASSERT_NE(target, nullptr);
    Result unopened = task.run(*target, cmd::testUnitReady());
    EXPECT_EQ(unopened.status, ScsiStatusCheckCondition);
    EXPECT_EQ(unopened.asc, 0x3E);
    EXPECT_EQ(unopened.ascq, 0x01);
    EXPECT_EQ(unopened.completions, 1);
}

TEST_F(SptiDeviceTest, AFailedCallIsAnIllegalRequestAndTheDrivesSenseIsKept)
{
    iScsiTarget* target = login(device("H:"));
    ASSERT_NE(target, nullptr);
    // The map makes the call itself fail for READ(10), so there is no answer from a drive to hand
    // on. The device makes up the sense 5/0x3E/0x01, the codes also used when nothing is open.
    Result failed = task.run(*target, cmd::read10(0, 1), SSC_DATA_IN, 2048);
    EXPECT_EQ(failed.status, ScsiStatusCheckCondition);
    EXPECT_EQ(failed.senseKey, 5);
    EXPECT_EQ(failed.asc, 0x3E);
    EXPECT_EQ(failed.ascq, 0x01);
    EXPECT_TRUE(logged("'H:': scsiPassThrough failed: "));
    EXPECT_EQ(failed.transferred, 0u);
    EXPECT_EQ(failed.completions, 1);

    // Here the call succeeds and the drive answers with a check condition: its sense 3/0x11/0x05
    // has to arrive unchanged and not be replaced by the device's own.
    Result checked = task.run(*target, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, SSC_DATA_IN, 8);
    EXPECT_EQ(checked.status, ScsiStatusCheckCondition);
    EXPECT_EQ(checked.senseKey, 3);
    EXPECT_EQ(checked.asc, 0x11);
    EXPECT_EQ(checked.ascq, 0x05);
}

TEST_F(SptiDeviceTest, UnclaimedDevicesAreReachedThroughTheirPort)
{
    // The parameters give the address, not the digit in the name: ScsiDevice7 and, further down,
    // ScsiDevice2 both reach target 6.
    iScsiSptiDevice* unclaimed = device("ScsiDevice7", params({{"ScsiPort", "100"}, {"ScsiTarget", "6"}}));
    EXPECT_TRUE(unclaimed->unclaimed());
    ASSERT_TRUE(unclaimed->open());
    EXPECT_STREQ(unclaimed->typeText().c_str(), "SPTI:CD/DVD");
    // The vendor field of an inquiry is 8 bytes wide and padded with blanks. They are kept here,
    // whereas E: reports the same vendor trimmed.
    EXPECT_STREQ(unclaimed->vendorId().c_str(), "HALVEX  ") << "inquiry bytes as the port lists them";
    EXPECT_EQ(unclaimed->scsiAddress().port, 100);
    EXPECT_EQ(unclaimed->scsiAddress().targetId, 6);
    iScsiTarget* target = login(unclaimed);
    ASSERT_NE(target, nullptr);
    Result read = task.run(*target, cmd::read10(1, 1), SSC_DATA_IN, 2048);
    ASSERT_EQ(read.status, ScsiStatusGood);
    // Block 1 of the CD image is filled with 1 + 1.
    EXPECT_EQ(read.data, cmd::Bytes(2048, 2));

    EXPECT_FALSE(device("ScsiDevice1")->setParameters()) << "neither ScsiPort nor ScsiPortName";
    EXPECT_FALSE(device("scsidevice1")->open());
    // A port name serves in place of the port number; this is the same drive as above, named
    // through port 100.
    EXPECT_TRUE(device("ScsiDevice2", params({{"ScsiPortName", "\\\\.\\Scsi100:"}, {"ScsiTarget", "6"}}))->open());
    // The refusals from here on each spoil the address in another way: target 0 belongs to a drive
    // that has a name, and the map has nothing at target 9, on bus 1 or on port 7.
    EXPECT_FALSE(device("ScsiDevice3", params({{"ScsiPort", "100"}, {"ScsiTarget", "0"}}))->open())
        << "drive E: is claimed";
    EXPECT_FALSE(device("ScsiDevice4", params({{"ScsiPort", "100"}, {"ScsiTarget", "9"}}))->open());
    EXPECT_FALSE(device("ScsiDevice5", params({{"ScsiPort", "100"}, {"ScsiBus", "1"}}))->open());
    EXPECT_FALSE(device("ScsiDevice6", params({{"ScsiPort", "7"}}))->open());
}

// The recorder option as written in the map, empty for a drive without one, and the flags expected
// from it.
struct BurnerRow {
    const char* recorder;
    uint32_t flags;
};

class SptiBurnerTest : public SptiFixture, public ::testing::WithParamInterface<BurnerRow> {};

TEST_P(SptiBurnerTest, RecorderCapabilitiesGiveBurnerFlags)
{
    const BurnerRow& row = GetParam();
    // An empty recorder leaves out the whole option, so the first row tests a drive that has no
    // such entry and not one with an empty value.
    useMap(std::string("E: dvdrom cd.iso") + (*row.recorder ? " recorder=" : "") + row.recorder + "\n");
    iScsiSptiDevice* drive = device("E:");
    ASSERT_TRUE(drive->open());
    EXPECT_EQ(drive->burnerFlags(), row.flags);
    char printed[16];
    std::snprintf(printed, sizeof(printed), "0x%x", row.flags);
    EXPECT_EQ(describedValue(*drive, "BurnerFlags"), row.flags ? printed : "<none>");
}

// Capabilities add up bit by bit: cdrw gives 0x1 and dvdram 0x4, so both together give 0x5, the
// same value that dvdplusrw gives alone. A drive that only writes CD-R gets no flag at all.
INSTANTIATE_TEST_SUITE_P(Rows, SptiBurnerTest,
                         ::testing::Values(BurnerRow{"", 0}, BurnerRow{"cdr", 0}, BurnerRow{"cdrw", 0x1},
                                           BurnerRow{"dvdr", 0x3}, BurnerRow{"dvdr,dvdplusr", 0x7},
                                           BurnerRow{"dvdram", 0x4}, BurnerRow{"dvdplusrw", 0x5},
                                           BurnerRow{"cdrw,dvdram", 0x5}),
                         rowName<BurnerRow>);

// A disk handle whose volumes are scripted; everything else goes to the virtual disk.
class ScriptedDisk : public ScsiHandle {
public:
    // What the disk is to answer and what was done to it. It lives outside the handles, because
    // the device opens and closes several of them during a test and the counts have to span them
    // all. The handles and locks hold references to it, so it must outlive them.
    struct Script {
        std::vector<std::string> volumes;
        // One answer for all volumes; a test may change it between steps, and the next lock
        // attempt sees the new value.
        ScsiLockResult answer = ScsiLockResult::Locked;
        int tries = 0;
        // The number of locks alive at the moment, not a total: it returns to 0 once every lock
        // has been given back.
        int held = 0;
        int dismounts = 0;
        int updates = 0;
    };

    ScriptedDisk(std::unique_ptr<ScsiHandle> inner, Script& script) : m_inner(std::move(inner)), m_script(script) {}

    ScsiResult passThrough(const ScsiCommand& command) override { return m_inner->passThrough(command); }
    bool address(ScsiAddress& out, std::string& error) override { return m_inner->address(out, error); }
    bool identity(ScsiIdentity& out, std::string& error) override { return m_inner->identity(out, error); }
    bool adapterLimits(ScsiAdapterLimits& out, std::string& error) override
    {
        return m_inner->adapterLimits(out, error);
    }
    bool deviceNumber(uint32_t& out, std::string& error) override { return m_inner->deviceNumber(out, error); }
    // Replaces the inner handle's answer and cannot fail, so that only the lock attempts decide
    // the outcome.
    bool volumes(std::vector<std::string>& out, std::string&) override
    {
        out = m_script.volumes;
        return true;
    }
    // Counts each attempt, refused ones included, which lets the tests measure retries. A lock
    // object is handed out for Locked alone; otherwise out stays as it was and error gets a text.
    ScsiLockResult lockVolume(const std::string&, std::unique_ptr<ScsiVolumeLock>& out, std::string& error) override
    {
        ++m_script.tries;
        if (m_script.answer == ScsiLockResult::Locked)
            out = std::make_unique<Lock>(m_script);
        else
            error = "a partition of the disk is mounted or in use";
        return m_script.answer;
    }
    bool updateDiskProperties(std::string&) override
    {
        ++m_script.updates;
        return true;
    }

private:
    // Ties the count of held locks to the object's lifetime, so a lock is seen as released however
    // its owner lets go of it. Dismounting leaves the volume locked.
    class Lock : public ScsiVolumeLock {
    public:
        explicit Lock(Script& script) : m_script(script) { ++m_script.held; }
        ~Lock() override { --m_script.held; }
        bool dismount(std::string&) override
        {
            ++m_script.dismounts;
            return true;
        }

    private:
        Script& m_script;
    };

    std::unique_ptr<ScsiHandle> m_inner;
    Script& m_script;
};

// Passes everything to the inner system but wraps each handle it opens, so that probes and
// sessions alike see the scripted volumes. It only refers to the inner system and the script.
class ScriptedSystem : public ScsiSystem {
public:
    ScriptedSystem(ScsiSystem& inner, ScriptedDisk::Script& script) : m_inner(inner), m_script(script) {}

    std::unique_ptr<ScsiHandle> open(const std::string& name, uint32_t shareMode, std::string& error) override
    {
        std::unique_ptr<ScsiHandle> handle = m_inner.open(name, shareMode, error);
        // A failed open is handed on as it is, with the error the inner system has set; wrapping a
        // null handle would make it look like an open disk.
        if (!handle)
            return nullptr;
        return std::make_unique<ScriptedDisk>(std::move(handle), m_script);
    }
    std::vector<std::string> enumerate() override { return m_inner.enumerate(); }
    bool announceLayoutChange(const std::string& name, std::string& error) override
    {
        // Recorded before forwarding, so the name is listed even if the inner system reports
        // failure.
        announced.push_back(name);
        return m_inner.announceLayoutChange(name, error);
    }
    std::unique_ptr<ScsiDiskWatch> watchDisks(ScsiDiskCallback callback, std::string& error) override
    {
        return m_inner.watchDisks(std::move(callback), error);
    }

    std::vector<std::string> announced;

private:
    ScsiSystem& m_inner;
    ScriptedDisk::Script& m_script;
};

class SptiVolumeTest : public SptiDeviceTest {
protected:
    // Each call replaces the wrapper system, so a test must be done with the earlier device before
    // it asks for another one.
    iScsiSptiDevice* scriptedDisk(ItemList&& parameters = ItemList())
    {
        scripted = std::make_unique<ScriptedSystem>(*system, script);
        devices.emplace_back(new iScsiSptiDevice(&server, *scripted, "PhysicalDrive1", std::move(parameters)));
        return devices.back().get();
    }

    ScriptedDisk::Script script;
    std::unique_ptr<ScriptedSystem> scripted;
};

TEST_F(SptiVolumeTest, TheFirstSessionLocksAndDismountsTheLastReleases)
{
    script.volumes = {"/dev/vol1", "/dev/vol2"};
    iScsiSptiDevice* disk = scriptedDisk(params({{"clustered", "yes"}}));
    ASSERT_TRUE(disk->registerSession(nullptr));
    // Both volumes are locked, and dismounted as well, before the session counts as registered.
    EXPECT_EQ(script.held, 2);
    EXPECT_EQ(script.dismounts, 2);
    ASSERT_TRUE(disk->registerSession(nullptr));
    EXPECT_EQ(script.tries, 2) << "volumes are locked once, by the first session";
    disk->unregisterSession(nullptr);
    EXPECT_EQ(script.held, 2);
    disk->unregisterSession(nullptr);
    EXPECT_EQ(script.held, 0);
    // By the end the disk's properties have been updated once and the layout change announced
    // once, although two sessions came and went.
    EXPECT_EQ(script.updates, 1);
    EXPECT_EQ(scripted->announced, std::vector<std::string>{"PhysicalDrive1"});
    EXPECT_EQ(disk->openCount(), 0u);
}

TEST_F(SptiVolumeTest, AMountedVolumeRefusesTheSession)
{
    script.volumes = {"/dev/vol1", "/dev/vol2"};
    iScsiSptiDevice* disk = scriptedDisk();
    iScsiTarget* target = attach(disk);
    ASSERT_NE(target, nullptr);
    // Set only after attaching. The tries counted below are exactly LockTries, so attaching locks
    // nothing, a volume in use is tried again up to that number, and the second volume gets no
    // tries of its own.
    script.answer = ScsiLockResult::InUse;
    EXPECT_FALSE(target->openSession(nullptr));
    EXPECT_EQ(script.tries, SptiVolumeLocks::LockTries);
    EXPECT_EQ(script.held, 0);
    // A refused session leaves nothing behind: no handle, no count on the disk or the target, and
    // no announcement, since no volume was taken over.
    EXPECT_EQ(disk->openCount(), 0u);
    EXPECT_EQ(disk->sessions(), 0u);
    EXPECT_EQ(target->openSessions(), 0u);
    EXPECT_TRUE(scripted->announced.empty());
    EXPECT_TRUE(logged("'PhysicalDrive1': Can't lock volumes for PhysicalDrive1!"));
    EXPECT_TRUE(logged("One of the disc's volumes is in use by the local system."));
}

TEST_F(SptiVolumeTest, AFailedLockReleasesTheVolumesLockedBeforeIt)
{
    script.volumes = {"/dev/vol1", "/dev/vol2"};
    iScsiSptiDevice* disk = scriptedDisk();
    ASSERT_TRUE(disk->open());
    script.answer = ScsiLockResult::Failed;
    EXPECT_FALSE(disk->registerSession(nullptr));
    // Failed is final after one try, in contrast to InUse, which is worth repeating because the
    // volume may become free.
    EXPECT_EQ(script.tries, 1);
    EXPECT_EQ(script.held, 0);
    EXPECT_EQ(disk->openCount(), 0u);
}

TEST_F(SptiVolumeTest, ReadOnlyOrWriteSharedDisksLeaveTheVolumesAlone)
{
    script.volumes = {"/dev/vol1"};
    // Any attempt to lock would refuse the session, so a session that registers already shows that
    // the volumes were not touched; the count of tries confirms it.
    script.answer = ScsiLockResult::InUse;
    for (auto given : {std::make_pair("readonly", "yes"), std::make_pair("share", "rw")}) {
        iScsiSptiDevice* disk = scriptedDisk(params({given}));
        ASSERT_TRUE(disk->registerSession(nullptr)) << given.first;
        disk->unregisterSession(nullptr);
        EXPECT_EQ(disk->openCount(), 0u);
    }
    EXPECT_EQ(script.tries, 0);
    EXPECT_TRUE(scripted->announced.empty());
}

// A drive whose commands, once the gate is armed, wait at the device until the test lets them
// go; it counts its handle's closes and those that came while a command waited.
struct CommandGate {
    // Guards all the fields below. The command's thread and the test both use them, so the test
    // reads through count() and writes through set().
    std::mutex lock;
    std::condition_variable changed;
    // While this is false, commands run straight through; the probes made when attaching would
    // otherwise stop at the gate.
    bool armed = false;
    bool open = false;
    int waiting = 0;
    int closes = 0;
    int closedUnderACommand = 0;

    // Takes a reference so that the field is read under the lock; passing the value would read it
    // in the caller, before the lock is taken.
    int count(const int& field)
    {
        std::lock_guard<std::mutex> guard(lock);
        return field;
    }
    void set(bool& field)
    {
        std::lock_guard<std::mutex> guard(lock);
        field = true;
        changed.notify_all();
    }
};

class GatedHandle : public ScsiHandle {
public:
    GatedHandle(std::unique_ptr<ScsiHandle> inner, CommandGate& gate) : m_inner(std::move(inner)), m_gate(gate) {}
    // Destroying the handle is what closes it. If a command is still waiting at that moment, the
    // close is also counted as one made under a command.
    ~GatedHandle() override
    {
        std::lock_guard<std::mutex> guard(m_gate.lock);
        ++m_gate.closes;
        if (m_gate.waiting)
            ++m_gate.closedUnderACommand;
    }

    ScsiResult passThrough(const ScsiCommand& command) override
    {
        {
            // The lock is confined to this inner block, so the real command runs without it and
            // count() does not block meanwhile.
            std::unique_lock<std::mutex> guard(m_gate.lock);
            if (m_gate.armed) {
                ++m_gate.waiting;
                m_gate.changed.notify_all();
                // The wait gives up the mutex, so the test can look at the counters and open the
                // gate. After ten seconds the command goes on regardless, which keeps a broken
                // test from hanging.
                m_gate.changed.wait_for(guard, std::chrono::seconds(10), [this] { return m_gate.open; });
                --m_gate.waiting;
            }
        }
        return m_inner->passThrough(command);
    }
    bool address(ScsiAddress& out, std::string& error) override { return m_inner->address(out, error); }
    bool identity(ScsiIdentity& out, std::string& error) override { return m_inner->identity(out, error); }
    bool adapterLimits(ScsiAdapterLimits& out, std::string& error) override
    {
        return m_inner->adapterLimits(out, error);
    }

private:
    std::unique_ptr<ScsiHandle> m_inner;
    CommandGate& m_gate;
};

// Like ScriptedSystem, but every handle shares one gate, so the closes of probe handles and
// session handles add up in the same counter.
class GatedSystem : public ScsiSystem {
public:
    GatedSystem(ScsiSystem& inner, CommandGate& gate) : m_inner(inner), m_gate(gate) {}

    std::unique_ptr<ScsiHandle> open(const std::string& name, uint32_t shareMode, std::string& error) override
    {
        std::unique_ptr<ScsiHandle> handle = m_inner.open(name, shareMode, error);
        if (!handle)
            return nullptr;
        return std::make_unique<GatedHandle>(std::move(handle), m_gate);
    }
    std::vector<std::string> enumerate() override { return m_inner.enumerate(); }
    bool announceLayoutChange(const std::string& name, std::string& error) override
    {
        return m_inner.announceLayoutChange(name, error);
    }
    std::unique_ptr<ScsiDiskWatch> watchDisks(ScsiDiskCallback callback, std::string& error) override
    {
        return m_inner.watchDisks(std::move(callback), error);
    }

private:
    ScsiSystem& m_inner;
    CommandGate& m_gate;
};

// A reinstating login ends the old session while a command of it is still at the drive, and the
// new session opens meanwhile: the handle stays open under the command and is not opened twice.
TEST_F(SptiDeviceTest, ASessionsEndLeavesTheHandleOpenUnderItsCommand)
{
    // These are locals, while the device belongs to the fixture and lives longer. The last session
    // is therefore closed before the test ends, so that no handle still refers to the gate.
    CommandGate gate;
    GatedSystem gated(*system, gate);
    devices.emplace_back(new iScsiSptiDevice(&server, gated, "E:", ItemList()));
    iScsiSptiDevice* cd = devices.back().get();
    iScsiTarget* target = attach(cd);
    ASSERT_NE(target, nullptr);
    // Opened directly and not through login(), because the test closes the session itself and
    // TearDown must not do so again.
    ASSERT_TRUE(target->openSession(nullptr));
    // Armed only now, so that the commands of the probe and of the session's own open get through.
    gate.set(gate.armed);
    Result read;
    std::thread command([&] { read = task.run(*target, cmd::read10(3, 1), SSC_DATA_IN, 2048); });
    // The result is kept and not asserted here: leaving the test while the thread is still
    // joinable would end the whole process. For the same reason the checks in the block below are
    // EXPECTs, and the ASSERT comes after join().
    const bool reached = waitUntil([&] { return gate.count(gate.waiting) == 1; });
    if (reached) {
        target->closeSession(nullptr, task.nexus());
        EXPECT_EQ(gate.count(gate.closedUnderACommand), 0);
        EXPECT_EQ(cd->openCount(), 1u) << "the command holds the handle";
        EXPECT_TRUE(target->openSession(nullptr));
        // One use by the waiting command and one by the new session, both on a single handle.
        EXPECT_EQ(cd->openCount(), 2u) << "the new session shares the handle";
    }
    // Outside the if, so that the thread can finish even when the command was not seen in time.
    gate.set(gate.open);
    command.join();
    ASSERT_TRUE(reached) << "the command never reached the drive";
    EXPECT_EQ(read.status, ScsiStatusGood);
    // The command gets its data although the session it came from has ended: block 3 holds 3 + 1.
    EXPECT_EQ(read.data, std::vector<uint8_t>(2048, 3 + 1));
    EXPECT_EQ(cd->openCount(), 1u);
    // The single close is that of the probe made on attaching. The shared handle is the second,
    // and it follows only when the new session ends.
    EXPECT_EQ(gate.count(gate.closes), 1) << "only the open probes closed a handle";
    target->closeSession(nullptr, task.nexus());
    EXPECT_EQ(cd->openCount(), 0u);
    EXPECT_EQ(gate.count(gate.closes), 2);
    EXPECT_EQ(gate.count(gate.closedUnderACommand), 0);
}

class SptiReadOnlyTest : public SptiFixture {
protected:
    void SetUp() override
    {
        SptiFixture::SetUp();
        // Both disks lie on the same image. PhysicalDrive2 is the one under test; PhysicalDrive1
        // fails MODE SENSE(6), for the test of failed calls.
        useMap("PhysicalDrive1 disk disk.img fail=0x1A\n"
               "PhysicalDrive2 disk disk.img\n"
               "E: cdrom cd.iso\n");
        disk = device("PhysicalDrive2", params({{"readonly", "yes"}}));
        target = login(disk);
        // A fatal failure in SetUp keeps the test body from running, so the tests use target
        // without checking it.
        ASSERT_NE(target, nullptr);
    }

    iScsiSptiDevice* disk = nullptr;
    iScsiTarget* target = nullptr;
};

TEST_F(SptiReadOnlyTest, WritesAreAnsweredGoodAndTheMediumKeepsItsData)
{
    EXPECT_TRUE(disk->hasFilter());
    EXPECT_EQ(describedValue(*disk, "readonly"), "yes");
    // Plain writes are swallowed, not refused: the initiator is told that all 1024 bytes went out.
    // 0xEE does not occur in the image's pattern, so a write that got through would show.
    Result written = task.run(*target, cmd::write10(2, 2), SSC_DATA_OUT, 1024, cmd::Bytes(1024, 0xEE));
    EXPECT_EQ(written.status, ScsiStatusGood);
    EXPECT_EQ(written.sscStatus, SSC_STATUS_SUCCESS);
    EXPECT_EQ(written.transferred, 1024u);
    EXPECT_TRUE(logged("SCSIOP (0x2A) filtered out."));
    Result back = task.run(*target, cmd::read10(2, 2), SSC_DATA_IN, 1024);
    ASSERT_EQ(back.status, ScsiStatusGood);
    std::vector<uint8_t> image = pattern(DiskBlocks, 512, 0x40);
    // Blocks 2 and 3, which must still hold 0x42 and 0x43.
    EXPECT_EQ(back.data, std::vector<uint8_t>(image.begin() + 2 * 512, image.begin() + 4 * 512));

    // MODE SELECT(10) is answered GOOD in the same way as a write.
    Result select = task.run(*target, {0x55, 0x10, 0, 0, 0, 0, 0, 0, 8, 0}, SSC_DATA_OUT, 8, cmd::Bytes(8, 0));
    EXPECT_EQ(select.status, ScsiStatusGood);
    // WRITE(6) to block 1, one block long; the read that follows must still find 0x41 there.
    Result write6 = task.run(*target, {0x0A, 0, 0, 1, 1, 0}, SSC_DATA_OUT, 512, cmd::Bytes(512, 0xEE));
    EXPECT_EQ(write6.status, ScsiStatusGood);
    Result first = task.run(*target, cmd::read10(1, 1), SSC_DATA_IN, 512);
    EXPECT_EQ(first.data, std::vector<uint8_t>(image.begin() + 512, image.begin() + 1024));
}

TEST_F(SptiReadOnlyTest, ModeDataCarriesWriteProtect)
{
    // MODE SENSE(6) has a 4-byte header with the device-specific byte at offset 2, the 10-byte
    // form an 8-byte header with it at offset 3. Bit 0x80 of that byte is write protect.
    Result sense6 = task.run(*target, {0x1A, 0x08, 0x3F, 0, 255, 0}, SSC_DATA_IN, 255);
    ASSERT_EQ(sense6.status, ScsiStatusGood);
    ASSERT_GE(sense6.data.size(), 4u);
    EXPECT_EQ(sense6.data[2] & 0x80, 0x80);

    Result sense10 = task.run(*target, {0x5A, 0x08, 0x3F, 0, 0, 0, 0, 0, 255, 0}, SSC_DATA_IN, 255);
    ASSERT_EQ(sense10.status, ScsiStatusGood);
    ASSERT_GE(sense10.data.size(), 8u);
    EXPECT_EQ(sense10.data[3] & 0x80, 0x80);

    // Three bytes would include the flag byte but not the whole 4-byte header, so the answer is
    // left alone. The 10-byte form goes the same way with 7 bytes out of 8.
    Result short6 = task.run(*target, {0x1A, 0x08, 0x3F, 0, 3, 0}, SSC_DATA_IN, 3);
    ASSERT_EQ(short6.status, ScsiStatusGood);
    ASSERT_EQ(short6.data.size(), 3u);
    EXPECT_EQ(short6.data[2] & 0x80, 0) << "a 3-byte answer stays as it came";
    Result short10 = task.run(*target, {0x5A, 0x08, 0x3F, 0, 0, 0, 0, 0, 7, 0}, SSC_DATA_IN, 7);
    ASSERT_EQ(short10.status, ScsiStatusGood);
    ASSERT_EQ(short10.data.size(), 7u);
    EXPECT_EQ(short10.data[3] & 0x80, 0);
}

// Commands that cannot change the disk reach it: its own answers come back (5/0x20 where the
// disk does not know the command). Every other command is refused with DATA PROTECT before
// it reaches the disk, and the image keeps its bytes.
TEST_F(SptiReadOnlyTest, OnlyCommandsThatCannotChangeTheDiskReachIt)
{
    // One command and its outcome. 7/0x27 is the filter's refusal, DATA PROTECT with write
    // protected; 5/0x20 is the disk itself not knowing the opcode.
    struct Row {
        const char* name;
        cmd::Bytes cdb;
        uint32_t direction;
        uint32_t length;
        uint8_t senseKey; // 0 for GOOD
        uint8_t asc;
    };
    constexpr uint32_t In = SSC_DATA_IN;
    constexpr uint32_t Out = SSC_DATA_OUT;
    // The opcode alone does not decide. 0x9E passes with service action 0x10 or 0x12 and is
    // refused with 0x13. The VERIFY commands are refused once BYTCHK is set (0x02 in byte 1 of the
    // 12- and 16-byte forms), and LOG SENSE once its save bit is. For 0x7F the service action in
    // bytes 8 and 9 counts: 0x0009 reads and gets through, 0x000A with BYTCHK and 0x000B do not.
    const Row rows[] = {
        {"TEST UNIT READY", {0x00, 0, 0, 0, 0, 0}, 0, 0, 0, 0},
        {"REQUEST SENSE", {0x03, 0, 0, 0, 18, 0}, In, 18, 0, 0},
        {"INQUIRY", {0x12, 0, 0, 0, 36, 0}, In, 36, 0, 0},
        {"READ CAPACITY(16)", {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, In, 32, 0, 0},
        {"GET LBA STATUS", {0x9E, 0x12, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 24, 0, 0}, In, 24, 0, 0},
        {"VERIFY(12), BYTCHK 0", {0xAF, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, 0, 0, 0, 0},
        {"VERIFY(16), BYTCHK 0", {0x8F, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, 0, 0, 0, 0},
        {"REPORT SUPPORTED OPERATION CODES", {0xA3, 0x0C, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0}, In, 512, 0, 0},
        {"READ DEFECT DATA(10)", {0x37, 0, 0, 0, 0, 0, 0, 0, 4, 0}, In, 4, 5, 0x20},
        {"LOG SENSE", {0x4D, 0, 0x40, 0, 0, 0, 0, 0, 64, 0}, In, 64, 5, 0x20},
        // The layer takes no 32-byte CDB: the call fails, past the filter.
        {"READ(32)", {0x7F, 0, 0, 0, 0, 0, 0, 0x18, 0x00, 0x09}, In, 512, 5, 0x3E},
        {"FORMAT UNIT", {0x04, 0, 0, 0, 0, 0}, 0, 0, 7, 0x27},
        {"START STOP UNIT", {0x1B, 0, 0, 0, 0, 0}, 0, 0, 7, 0x27},
        {"SEND DIAGNOSTIC", {0x1D, 0x04, 0, 0, 0, 0}, 0, 0, 7, 0x27},
        {"PREVENT ALLOW MEDIUM REMOVAL", {0x1E, 0, 0, 0, 1, 0}, 0, 0, 7, 0x27},
        {"PRE-FETCH(10)", {0x34, 0, 0, 0, 0, 0, 0, 0, 1, 0}, 0, 0, 7, 0x27},
        {"SYNCHRONIZE CACHE(10)", {0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 7, 0x27},
        {"READ BUFFER", {0x3C, 0x02, 0, 0, 0, 0, 0, 2, 0, 0}, In, 512, 7, 0x27},
        {"WRITE LONG(10)", {0x3F, 0, 0, 0, 0, 0, 0, 2, 0, 0}, Out, 512, 7, 0x27},
        {"WRITE SAME(10)", {0x41, 0, 0, 0, 0, 1, 0, 0, 1, 0}, Out, 512, 7, 0x27},
        {"UNMAP", {0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0}, Out, 24, 7, 0x27},
        {"SANITIZE", {0x48, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 7, 0x27},
        {"LOG SENSE, saving", {0x4D, 0x01, 0x40, 0, 0, 0, 0, 0, 64, 0}, In, 64, 7, 0x27},
        {"XDWRITE(10)", {0x50, 0, 0, 0, 0, 1, 0, 0, 1, 0}, Out, 512, 7, 0x27},
        {"ATA PASS-THROUGH(16)", {0x85, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x35, 0}, Out, 512, 7, 0x27},
        {"COMPARE AND WRITE", {0x89, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, Out, 1024, 7, 0x27},
        {"ORWRITE(16)", {0x8B, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, Out, 512, 7, 0x27},
        {"VERIFY(16), BYTCHK 1", {0x8F, 0x02, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, Out, 512, 7, 0x27},
        {"WRITE SAME(16)", {0x93, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, Out, 512, 7, 0x27},
        {"WRITE ATOMIC(16)", {0x9C, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, Out, 512, 7, 0x27},
        {"SERVICE ACTION IN(16), another action", {0x9E, 0x13, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, In, 32,
         7, 0x27},
        {"WRITE LONG(16)", {0x9F, 0x11, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0}, Out, 512, 7, 0x27},
        {"ATA PASS-THROUGH(12)", {0xA1, 0x0C, 0, 0, 0, 0, 0, 0, 0, 0x35, 0, 0}, Out, 512, 7, 0x27},
        {"MAINTENANCE OUT", {0xA4, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 7, 0x27},
        {"VERIFY(12), BYTCHK 1", {0xAF, 0x02, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0}, Out, 512, 7, 0x27},
        {"WRITE(32)", {0x7F, 0, 0, 0, 0, 0, 0, 0x18, 0x00, 0x0B}, Out, 512, 7, 0x27},
        {"VERIFY(32), BYTCHK 1", {0x7F, 0, 0, 0, 0, 0, 0, 0x18, 0x00, 0x0A, 0x02}, Out, 512, 7, 0x27},
        {"vendor specific", {0xC0, 0, 0, 0, 0, 0}, 0, 0, 7, 0x27},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so that a refusal in the log can only come from this row's
        // command.
        logLines.clear();
        Result result = task.run(*target, row.cdb, row.direction, row.length, cmd::Bytes(row.length, 0xEE));
        EXPECT_EQ(result.completions, 1);
        EXPECT_EQ(result.status, row.senseKey ? ScsiStatusCheckCondition : ScsiStatusGood);
        EXPECT_EQ(result.senseKey, row.senseKey);
        EXPECT_EQ(result.asc, row.asc);
        // Checked both ways: the line has to appear for key 7 and must be absent for commands that
        // reached the disk, including those the disk itself turned down.
        EXPECT_EQ(logged("refused: the disk is read-only."), row.senseKey == 7);
    }
    // Reads the file directly, past the device and its filter, to see what the commands did to the
    // medium. Stream buffer iterators take each byte as it is, whitespace included.
    std::ifstream image(folder.file("disk.img"), std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(image), {}), pattern(DiskBlocks, 512, 0x40));
}

TEST_F(SptiReadOnlyTest, AFailedCallSkipsTheAfterHookAndOnlyDisksAreFiltered)
{
    // The login works, because on this drive only opcode 0x1A fails and neither opening nor
    // logging in needs it.
    iScsiTarget* failing = login(device("PhysicalDrive1", params({{"readonly", "yes"}})));
    ASSERT_NE(failing, nullptr);
    // MODE SENSE(6) passes the filter, but the call brings no mode data to mark as write
    // protected, so the failure is reported with the usual 5/0x3E/0x01.
    Result failed = task.run(*failing, {0x1A, 0x08, 0x3F, 0, 255, 0}, SSC_DATA_IN, 255);
    EXPECT_EQ(failed.status, ScsiStatusCheckCondition);
    EXPECT_EQ(failed.senseKey, 5);
    EXPECT_EQ(failed.asc, 0x3E);
    EXPECT_EQ(failed.ascq, 0x01);

    iScsiSptiDevice* cd = device("E:", params({{"readonly", "yes"}}));
    ASSERT_TRUE(cd->open());
    // A CD accepts the parameter and shows it in its description, but gets no filter.
    EXPECT_TRUE(cd->readOnly());
    EXPECT_FALSE(cd->hasFilter());
    EXPECT_EQ(describedValue(*cd, "readonly"), "yes");
}

}
