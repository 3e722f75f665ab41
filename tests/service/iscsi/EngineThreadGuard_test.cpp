#include <filesystem>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include "EngineFixture.h"
#include "ScsiCommands.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* ThrowingTarget = "iqn.2026-12.example.halvex:test.throwing";
// More than the execute thread writes itself, so the send thread completes the READ.
constexpr uint32_t ReadLength = 128 * 1024;

// A device that throws from the step that runs on the thread a test names: prepare on the
// receive thread (a WRITE's, which finds room at once), dispatch on the execute thread, complete
// on the send thread.
class ThrowingDevice : public FakeDevice {
public:
    enum Step { Prepare, Dispatch, Complete };

    ThrowingDevice(iScsiServer* server, Step step) : FakeDevice(server, "THROW0"), m_step(step)
    {
        setMaxTransferLength(ReadLength);
    }

    void prepare(ScsiTaskLink& task) override
    {
        throwAt(Prepare, task);
        FakeDevice::prepare(task);
    }
    void dispatch(ScsiTaskLink& task) override
    {
        throwAt(Dispatch, task);
        FakeDevice::dispatch(task);
    }
    void complete(ScsiTaskLink& task) override
    {
        FakeDevice::complete(task);
        throwAt(Complete, task);
    }

private:
    void throwAt(Step step, ScsiTaskLink& task)
    {
        uint8_t opcode = task.sscRequest().m_cdb[0];
        if (step == m_step && (opcode == 0x28 || opcode == 0x2A))
            throw std::runtime_error("device failure");
    }

    Step m_step;
};

struct GuardCase {
    const char* name;
    ThrowingDevice::Step step;
    const char* line;
};

class EngineThreadGuard : public EngineFixture, public testing::WithParamInterface<GuardCase> {
protected:
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "guardXXXXXX";
        ASSERT_TRUE(mkdtemp(pattern.data()));
        m_folder = pattern;
        m_saved = fs::current_path();
        // Outside a service the report lands in the current folder.
        fs::current_path(m_folder);
        EngineFixture::SetUp();
    }

    void TearDown() override
    {
        EngineFixture::TearDown();
        fs::current_path(m_saved);
        fs::remove_all(m_folder);
    }

    void configure() override
    {
        auto* throwing = new ThrowingDevice(&server, GetParam().step);
        auto* target = new iScsiTarget(&server, ThrowingTarget);
        target->attachToDevice(throwing, false);
        target->release();
        server.addDevice(throwing);
    }

    int reports() const
    {
        int count = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(m_folder))
            count += entry.path().filename().string().compare(0, 4, "hvl.") == 0;
        return count;
    }

    fs::path m_folder;
    fs::path m_saved;
};

}

// An exception in one of the engine's threads writes the crash report and ends only that
// connection and its session, with the thread's own line.
TEST_P(EngineThreadGuard, ExceptionWritesTheReportAndEndsTheConnection)
{
    RawInitiator initiator;
    ASSERT_TRUE(loginNormal(initiator, ThrowingTarget));
    testing::internal::CaptureStderr();
    uint8_t bhs[BhsLength];
    RawInitiator::commandHeader(bhs, OpScsiCmd, 0x77, m_cmdSn++, false);
    bool write = GetParam().step == ThrowingDevice::Prepare;
    bhs[1] = PduFinalBit | (write ? 0x20 : 0x40);
    putBe32(bhs + 20, ReadLength);
    uint16_t blocks = uint16_t(ReadLength / FakeDevice::BlockSize);
    cmd::Bytes command = write ? cmd::write10(0, blocks) : cmd::read10(0, blocks);
    std::copy(command.begin(), command.end(), bhs + 32);
    ASSERT_TRUE(initiator.send(bhs));
    RawInitiator::Pdu pdu;
    while (initiator.receive(pdu)) {
    }
    EXPECT_TRUE(initiator.closedWithoutResponse()) << "the connection ends";
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Crash dump will be created."), std::string::npos);
    EXPECT_NE(log.find("' created successfully."), std::string::npos);
    EXPECT_NE(log.find(GetParam().line), std::string::npos);
    EXPECT_EQ(reports(), 1);

    RawInitiator other;
    EXPECT_TRUE(loginNormal(other)) << "the service goes on";
}

const GuardCase GuardCases[] = {
    {"ReceiveThread", ThrowingDevice::Prepare, "Closing the connection because of exception e06d7363."},
    {"ExecuteThread", ThrowingDevice::Dispatch, "'exec' thread: Initiating shutdown sequence because of exception."},
    {"SendThread", ThrowingDevice::Complete, "Initiating shutdown sequence because of exception."},
};

INSTANTIATE_TEST_SUITE_P(Table, EngineThreadGuard, testing::ValuesIn(GuardCases),
                         [](const testing::TestParamInfo<GuardCase>& info) { return info.param.name; });
