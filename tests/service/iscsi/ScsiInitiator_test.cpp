/*
 * Runs a real initiator, libiscsi, against the devices that ScsiFixture serves, and checks both
 * the bytes that come back and how queued commands fare. The simple tests start the command-line
 * tools through a shell, or log in through the library and use its blocking calls. The queue tests
 * share one poll loop that keeps a fixed number of commands in flight and tallies their outcomes,
 * which each test then compares with the number it asked for. The last test adds raw sessions that
 * leave their answers unread, to put the server's shared data buffers under load beside that
 * queue.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "ConfSettings.h"
#include "iScsiConnection.h"
#include "LibiscsiQueue.h"
#include "ScsiFixture.h"
#include "WaitUntil.h"

namespace {

constexpr const char* LibInitiator = "iqn.2026-12.example.test:libiscsi";

// libiscsi's tools and its C library against the test devices, over loopback.
class RealInitiator : public ScsiFixture {
protected:
    std::string url(const char* target) const
    {
        return "iscsi://127.0.0.1:" + std::to_string(port) + "/" + target + "/0";
    }

    // Runs a command line; gives its exit status and fills its output.
    static int run(const std::string& command, std::string& output)
    {
        output.clear();
        // The shell parses the command, so arguments must need no quoting. A tool that hangs is
        // ended after 60 seconds and yields a nonzero status, and stderr is folded in so that a
        // failed assertion can print the tool's own message.
        FILE* pipe = ::popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
        if (!pipe)
            return -1;
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
            output.append(chunk, n);
        int status = ::pclose(pipe);
        // Death by a signal gives -1, which no normal exit can produce, since those lie in 0 to
        // 255.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Owns the libiscsi context and ends the session on every way out of a test, failed assertions
    // included. Logout needs the context, so it comes before the destroy. A copy would destroy the
    // same context twice, so pass it by reference.
    struct Context {
        iscsi_context* iscsi = nullptr;
        ~Context()
        {
            if (!iscsi)
                return;
            iscsi_logout_sync(iscsi);
            iscsi_destroy_context(iscsi);
        }
    };

    bool connect(Context& context, const char* target, iscsi_initial_r2t initialR2T,
                 iscsi_immediate_data immediateData)
    {
        // Stored before anything can fail, so that the caller's Context still frees it when the
        // login does not succeed. The settings below are negotiated during login and must
        // therefore be made before the connect.
        context.iscsi = iscsi_create_context(LibInitiator);
        if (!context.iscsi)
            return false;
        iscsi_set_targetname(context.iscsi, target);
        iscsi_set_session_type(context.iscsi, ISCSI_SESSION_NORMAL);
        iscsi_set_header_digest(context.iscsi, ISCSI_HEADER_DIGEST_NONE);
        iscsi_set_initial_r2t(context.iscsi, initialR2T);
        iscsi_set_immediate_data(context.iscsi, immediateData);
        std::string portal = "127.0.0.1:" + std::to_string(port);
        if (iscsi_full_connect_sync(context.iscsi, portal.c_str(), 0) != 0) {
            ADD_FAILURE() << iscsi_get_error(context.iscsi);
            return false;
        }
        return true;
    }

    // Takes the address in blocks but the length in bytes. Without a task it records a failure and
    // returns an empty vector, so callers notice by size or content; ASSERT macros cannot be used
    // in a function that returns a value.
    std::vector<uint8_t> read(Context& context, uint32_t lba, uint32_t length, uint32_t blockSize)
    {
        scsi_task* task = iscsi_read10_sync(context.iscsi, 0, lba, length, int(blockSize), 0, 0, 0, 0, 0);
        std::vector<uint8_t> data;
        if (!task) {
            ADD_FAILURE() << iscsi_get_error(context.iscsi);
            return data;
        }
        EXPECT_EQ(task->status, SCSI_STATUS_GOOD) << iscsi_get_error(context.iscsi);
        // The data belongs to the task, so it is copied out before the task is freed.
        data.assign(task->datain.data, task->datain.data + task->datain.size);
        scsi_free_scsi_task(task);
        return data;
    }
};

}

TEST_F(RealInitiator, InquiryAndCapacityTools)
{
    std::string output;
    ASSERT_EQ(run("iscsi-inq -i " + std::string(LibInitiator) + " " + url(DiskTarget), output), 0) << output;
    EXPECT_NE(output.find("HALVEX"), std::string::npos) << output;
    EXPECT_NE(output.find("RAM DISK"), std::string::npos) << output;

    // Asks for a vital product data page: 128 is 0x80, the unit serial number.
    ASSERT_EQ(run("iscsi-inq -e 1 -c 128 -i " + std::string(LibInitiator) + " " + url(CdTarget), output), 0)
        << output;
    EXPECT_NE(output.find("TEST0001"), std::string::npos) << output;

    ASSERT_EQ(run("iscsi-readcapacity16 -i " + std::string(LibInitiator) + " " + url(DiskTarget), output), 0)
        << output;
    EXPECT_NE(output.find("512"), std::string::npos) << output;
    // Widened before multiplying, so that the byte count cannot wrap at 32 bits.
    EXPECT_NE(output.find(std::to_string(uint64_t(DiskBlocks) * TestScsiDevice::DiskBlockSize)), std::string::npos)
        << output;
}

TEST_F(RealInitiator, WholeImageReadMatches)
{
    Context context;
    ASSERT_TRUE(connect(context, CdTarget, ISCSI_INITIAL_R2T_NO, ISCSI_IMMEDIATE_DATA_YES));
    std::vector<uint8_t> whole;
    const uint32_t chunkBlocks = 300;
    for (uint32_t lba = 0; lba < CdBlocks; lba += chunkBlocks) {
        // The last read is cut to what remains: an image of 1000 blocks would be read as 300, 300,
        // 300 and 100.
        uint32_t blocks = CdBlocks - lba < chunkBlocks ? CdBlocks - lba : chunkBlocks;
        std::vector<uint8_t> part = read(context, lba, blocks * TestScsiDevice::CdBlockSize, TestScsiDevice::CdBlockSize);
        ASSERT_EQ(part.size(), size_t(blocks) * TestScsiDevice::CdBlockSize);
        whole.insert(whole.end(), part.begin(), part.end());
    }
    EXPECT_TRUE(whole == image);
}

TEST_F(RealInitiator, WritesReadBackUnderEitherR2TSetting)
{
    // The first case lets data travel with and right after the command; the second makes all of it
    // wait for the target's R2T. Each write covers 700 KiB, or 1400 blocks of 512 bytes, so blocks
    // 0 to 1399 and those from 1500 on do not overlap.
    const struct {
        iscsi_initial_r2t initialR2T;
        iscsi_immediate_data immediateData;
        uint32_t lba;
    } settings[] = {
        {ISCSI_INITIAL_R2T_NO, ISCSI_IMMEDIATE_DATA_YES, 0},
        {ISCSI_INITIAL_R2T_YES, ISCSI_IMMEDIATE_DATA_NO, 1500},
    };
    for (const auto& s : settings) {
        SCOPED_TRACE(s.lba);
        Context context;
        ASSERT_TRUE(connect(context, DiskTarget, s.initialR2T, s.immediateData));
        std::vector<uint8_t> data(700 * 1024);
        // The first term alone repeats every 256 bytes and would make all blocks alike. The
        // division breaks that: for LBA 0, byte 0 is 0 but byte 4096 is 1, so a misplaced block
        // shows.
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 7 + s.lba + i / 4093);
        scsi_task* task = iscsi_write10_sync(context.iscsi, 0, s.lba, data.data(), uint32_t(data.size()),
                                             int(TestScsiDevice::DiskBlockSize), 0, 0, 0, 0, 0);
        ASSERT_NE(task, nullptr) << iscsi_get_error(context.iscsi);
        EXPECT_EQ(task->status, SCSI_STATUS_GOOD) << iscsi_get_error(context.iscsi);
        scsi_free_scsi_task(task);
        EXPECT_TRUE(read(context, s.lba, uint32_t(data.size()), TestScsiDevice::DiskBlockSize) == data);
        // Looks at the device's memory directly, because a wrong offset shared by write and read
        // would cancel out in the read-back. LBA 1500 is byte 768000.
        auto stored = disk->media().begin() + std::ptrdiff_t(s.lba) * TestScsiDevice::DiskBlockSize;
        EXPECT_TRUE(std::equal(data.begin(), data.end(), stored));
    }
}

namespace {

struct QueueCase {
    const char* name;
    uint32_t length;
};

// A queue of libiscsi's commands at the depth of the window, every other one a WRITE: libiscsi
// sends only what the window admits and never retries, so each TASK SET FULL is counted.
class WindowQueue : public RealInitiator {
protected:
    static constexpr int Depth = 64;
    static constexpr int WaitMs = 20000;

    // Returns once every command is answered, or at the first fatal failure. Such a failure leaves
    // only this function, so the caller's checks on counts still run.
    void runQueue(const char* target, uint32_t diskBlocks, uint32_t length, int commands, QueueCounts& counts)
    {
        Context context;
        ASSERT_TRUE(connect(context, target, ISCSI_INITIAL_R2T_YES, ISCSI_IMMEDIATE_DATA_YES));
        std::vector<uint8_t> data(length, 0x5A);
        while (counts.done < commands) {
            // Tops the queue up to Depth: with 64 sent and 3 answered, 61 are in flight and 3 more
            // go out. Once all are sent, the outer loop only drains the answers.
            while (counts.sent < commands && counts.sent - counts.done < Depth)
                ASSERT_NE(counts.sendNext(context.iscsi, 0, data, TestScsiDevice::DiskBlockSize, diskBlocks), nullptr)
                    << iscsi_get_error(context.iscsi);
            // Asked anew on each pass, after queueing, because libiscsi wants to write only while
            // it has output pending.
            pollfd fd{iscsi_get_fd(context.iscsi), short(iscsi_which_events(context.iscsi)), 0};
            // The limit applies to each silence, not to the whole run; a timeout (0) and a poll
            // error (-1) both fail here.
            ASSERT_GT(::poll(&fd, 1, WaitMs), 0) << "no answer within " << WaitMs << " ms after " << counts.done
                                                 << " answers, " << counts.taskSetFull << " of them TASK SET FULL";
            ASSERT_GE(iscsi_service(context.iscsi, fd.revents), 0) << iscsi_get_error(context.iscsi);
        }
        RecordProperty("taskSetFull", counts.taskSetFull);
        std::printf("%d commands of %u bytes at depth %d: %d GOOD, %d TASK SET FULL, %d other\n", commands, length,
                    Depth, counts.good, counts.taskSetFull, counts.other);
    }
};

class QueueAtTheWindow : public WindowQueue, public testing::WithParamInterface<QueueCase> {};

}

// One session alone at the depth and size it was offered, every other command a WRITE: its
// window fits the buffers the session may hold, so no command meets TASK SET FULL.
TEST_P(QueueAtTheWindow, HalfWritesNeverMeetTaskSetFull)
{
    constexpr int Commands = 2000;
    // Ties Depth to the server's constant: a smaller window would hold commands back inside
    // libiscsi, and a larger one would not be filled.
    ASSERT_EQ(MaxPendingRequests, Depth) << "the window offered";
    QueueCounts counts;
    runQueue(DiskTarget, DiskBlocks, GetParam().length, Commands, counts);
    EXPECT_EQ(counts.taskSetFull, 0);
    EXPECT_EQ(counts.good, Commands);
}

// A device whose largest transfer is far above 1 MiB: 64 commands of 4 MiB pass the session's
// bound, and those beyond it wait their turn: a session alone at that depth never meets TASK SET
// FULL.
TEST_F(WindowQueue, CommandsAboveOneMiBOnADeviceOfLargeTransfers)
{
    constexpr const char* LargeTarget = "iqn.2026-12.example.halvex:test.large";
    constexpr uint32_t LargeBlocks = 32768;
    constexpr int Commands = 200;
    TestScsiDevice* large = TestScsiDevice::ramDisk(&server, "DISK1", LargeBlocks);
    attach(large, LargeTarget);
    // Raised before the queue logs in, as each command carries 4 MiB. At full depth the queue asks
    // for 64 x 4 MiB = 256 MiB.
    large->setMaxTransferLength(16 << 20);
    QueueCounts counts;
    runQueue(LargeTarget, LargeBlocks, 4 << 20, Commands, counts);
    EXPECT_EQ(counts.taskSetFull, 0);
    EXPECT_EQ(counts.good, Commands);
}

// Sessions that send the whole window they were offered of READ(1 MiB) and read nothing hold
// only the buffer ahead of each socket; a queue beside them that keeps to its own window, every
// other command a WRITE, never meets TASK SET FULL.
TEST_F(WindowQueue, BesideSessionsThatReadNothingNeverMeetsTaskSetFull)
{
    constexpr int Readers = 4;
    constexpr uint32_t ReadLength = 1 << 20;
    constexpr int Commands = 400;
    // Far less than the readers request: with a window of 64, four of them ask for 256 MiB in
    // total.
    server.dataBuffers().setBounds(64 << 20, 64 << 20);
    // Keeps every reader's connection open until the test ends, so the unread answers stay
    // outstanding while the queue runs.
    std::vector<std::unique_ptr<RawInitiator>> readers;
    int sent = 0;
    for (int r = 0; r < Readers; ++r) {
        readers.push_back(std::make_unique<RawInitiator>());
        // A small receive buffer lets the kernel absorb little, so the server's sends soon stall.
        readers.back()->setReceiveBuffer(4096);
        // The fixture has one pair of sequence counters for all sessions, so each reader starts
        // again at 1 and fills its window before the next logs in. Separate initiator names keep a
        // login from being taken for an earlier reader's session.
        m_cmdSn = 1;
        ASSERT_TRUE(loginNormal(*readers.back(), DiskTarget, {"MaxRecvDataSegmentLength=8192"},
                                std::string(InitiatorName) + "-reader" + std::to_string(r)));
        // The window includes m_maxCmdSn itself: from 1 to 64 makes 64 commands. No answer is read
        // here, so the limit stays put and the loop ends.
        while (snDiff(m_maxCmdSn, m_cmdSn) >= 0) {
            uint8_t bhs[BhsLength];
            RawInitiator::commandHeader(bhs, OpScsiCmd, uint32_t(0x100 + sent), m_cmdSn++);
            // 0x40 marks the command as a read; the expected transfer length goes at byte 20 of
            // the header and the CDB at byte 32.
            bhs[1] = PduFinalBit | 0x40;
            putBe32(bhs + 20, ReadLength);
            // READ(10) of 2048 blocks, alternating between LBA 0 and 2048.
            std::vector<uint8_t> cdb = rw10(0x28, uint32_t(sent % 2) * 2048, uint16_t(ReadLength / 512));
            std::copy(cdb.begin(), cdb.end(), bhs + 32);
            ASSERT_TRUE(readers.back()->send(bhs));
            ++sent;
        }
    }
    DataBufferBudget& budget = server.dataBuffers();
    // What their sockets have not taken stays held.
    ASSERT_TRUE(waitUntil([&] { return budget.held() > 0; })) << "the readers hold nothing";
    RecordProperty("readersCommands", sent);
    QueueCounts counts;
    runQueue(DiskTarget, DiskBlocks, ReadLength, Commands, counts);
    EXPECT_EQ(counts.taskSetFull, 0);
    EXPECT_EQ(counts.good, Commands);
    // The queue's session has ended by now, so what remains held is the readers' share. The check
    // waits because buffers may be released a little after the last answer.
    EXPECT_TRUE(waitUntil([&] { return budget.held() <= Readers * iScsiConnection::ReadAheadBytes; }))
        << "the readers hold " << (budget.held() >> 20) << " MiB";
}

const QueueCase QueueCases[] = {{"OneMiB", 1 << 20}, {"FourKiB", 4096}};

// The case name becomes the test's suffix, so it must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, QueueAtTheWindow, testing::ValuesIn(QueueCases),
                         [](const testing::TestParamInfo<QueueCase>& info) { return info.param.name; });
