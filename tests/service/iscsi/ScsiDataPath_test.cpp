#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "CapturedLog.h"
#include "LogLines.h"
#include "LunReservation.h"
#include "ScsiFixture.h"
#include "WaitUntil.h"
#include "iScsiSession.h"
#include "iScsiTask.h"

namespace {

// A device whose answer a test sets: its buffer size, the length it reports, sense data, and
// whether it completes on a thread of its own.
class ScriptedDevice : public iScsiDevice {
public:
    explicit ScriptedDevice(ServerLink* server) : iScsiDevice(server, "SCRIPT0", ItemList())
    {
        m_type = "TEST:Script";
        m_maxTransferLength = 1048576;
        m_reservation = false;
    }
    ~ScriptedDevice() override
    {
        join();
        cleanup();
    }

    bool open() override
    {
        m_available = true;
        return true;
    }
    void close() override {}
    bool registerSession(SessionLink*) override { return true; }
    void unregisterSession(SessionLink*) override {}

    // A buffer per request, freed at complete: a shared one would be rewritten for the next
    // command before the service is done with the last.
    void prepare(ScsiTaskLink& task) override
    {
        SscRequest& request = task.sscRequest();
        uint32_t expected = request.m_transferLength;
        request.m_transferLength = bufferSize;
        if (request.allocateDefaultBuffer() != StatusSuccess)
            task.setCheckCondition(4, 0, 0);
        request.m_transferLength = expected;
    }

    void dispatch(ScsiTaskLink& task) override
    {
        join();
        dispatched = true;
        if (async)
            m_thread = std::thread([this, &task] { finish(task); });
        else
            finish(task);
    }

    void complete(ScsiTaskLink& task) override { task.sscRequest().freeDefaultBuffer(); }

    // Set by the test while the service's threads read them.
    std::atomic<uint32_t> bufferSize{4096};
    std::atomic<uint32_t> reported{4096};
    std::atomic<uint32_t> overflow{0};
    std::atomic<uint32_t> senseLength{0};
    std::atomic<bool> async{false};
    // While set, an asynchronous completion waits.
    std::atomic<bool> hold{false};
    std::atomic<bool> dispatched{false};

private:
    void finish(ScsiTaskLink& task)
    {
        waitUntil([this] { return !hold; });
        SscRequest& request = task.sscRequest();
        if (Buffer* buffer = request.firstBuffer())
            for (uint32_t i = 0; i < buffer->Size; ++i)
                static_cast<uint8_t*>(buffer->Ptr)[i] = uint8_t(i * 3 + 1);
        request.m_transferLength = reported;
        request.m_overflowLength = overflow;
        if (senseLength) {
            uint8_t* sense = request.m_senseBuffer;
            for (int i = 0; i < SscSenseCapacity; ++i)
                sense[i] = uint8_t(0xA0 + i);
            request.m_sscStatus = SSC_STATUS_ERROR | SSC_STATUS_SENSE_VALID;
            request.m_scsiStatus = ScsiStatusCheckCondition;
            request.m_senseLength = uint8_t(senseLength);
        } else {
            request.m_sscStatus = SSC_STATUS_SUCCESS;
            request.m_scsiStatus = ScsiStatusGood;
        }
        task.dispatchCompleted();
    }

    void join()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    std::thread m_thread;
};

constexpr uint8_t StatusBit = 0x01;
constexpr uint8_t UnderflowBit = 0x02;
constexpr uint8_t OverflowBit = 0x04;

std::vector<uint8_t> pattern(uint32_t length, uint32_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (uint32_t i = 0; i < length; ++i)
        bytes[i] = uint8_t(i * 13 + seed + i / 509);
    return bytes;
}

struct ReadCase {
    const char* name;
    uint32_t expected;
    uint16_t blocks;
    uint32_t segment;
    uint32_t burst;
    std::vector<uint32_t> lengths;
    std::vector<uint32_t> finals;
    uint32_t underflow;
};

std::vector<uint32_t> repeat(uint32_t value, int count, std::vector<uint32_t> tail = {})
{
    std::vector<uint32_t> v(size_t(count), value);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

const ReadCase ReadCases[] = {
    {"OneSequenceOf25", 200000, 98, 8192, 262144, repeat(8192, 24, {3392}), {24}, 0},
    {"ThreeSequences", 600000, 293, 65536, 262144, repeat(65536, 9, {10176}), {3, 7, 9}, 0},
    {"OneByte", 1, 1, 8192, 262144, {1}, {0}, 0},
    {"DeviceReturnsLess", 8192, 2, 8192, 262144, {4096}, {0}, 4096},
    {"SmallBursts", 20480, 10, 4096, 6144, {4096, 2048, 4096, 2048, 4096, 2048, 2048}, {1, 3, 5, 6}, 0},
    {"SegmentNotAMultipleOf4", 4096, 2, 999, 262144, {999, 999, 999, 999, 100}, {4}, 0},
};

struct WriteCase {
    const char* name;
    bool initialR2T;
    bool immediateData;
    uint32_t firstBurst;
    uint32_t maxBurst;
    uint32_t length;
    std::vector<std::pair<uint32_t, uint32_t>> r2ts;
};

const WriteCase WriteCases[] = {
    {"ImmediateThenOneR2T", false, true, 8192, 262144, 262144, {{8192, 253952}}},
    {"R2TsOnly", true, false, 65536, 65536, 196608, {{0, 65536}, {65536, 65536}, {131072, 65536}}},
    {"UnsolicitedDataOut", false, false, 16384, 32768, 100352, {{16384, 32768}, {49152, 32768}, {81920, 18432}}},
    {"ImmediateAndUnsolicited", false, true, 65536, 262144, 131072, {{65536, 65536}}},
    {"ImmediateUnderInitialR2T", true, true, 32768, 32768, 65536, {{8192, 32768}, {40960, 24576}}},
    {"AllImmediate", false, true, 65536, 262144, 4096, {}},
    {"BurstsCutByMaxBurstLength", true, false, 65536, 262144, 600064, {{0, 262144}, {262144, 262144}, {524288, 75776}}},
};

struct DataOutPiece {
    uint32_t offset;
    uint32_t length;
    bool final;
};

// A 16 KiB write whose first sequence (unsolicited, or the first R2T's burst) is the pieces.
struct DataOutCase {
    const char* name;
    bool unsolicited;
    uint32_t immediate;
    uint32_t firstBurst;
    uint32_t maxBurst;
    std::vector<DataOutPiece> pieces;
    // The piece refused; -1 when the write succeeds.
    int rejected;
    bool dataPduInOrder = true;
};

constexpr uint32_t MiB = 1048576;

const DataOutCase DataOutCases[] = {
    {"InOrder", false, 0, 65536, 262144, {{0, 8192, false}, {8192, 8192, true}}, -1},
    {"InOrderUnsolicitedThenR2T", true, 0, 8192, 262144, {{0, 4096, false}, {4096, 4096, true}}, -1},
    {"ImmediateThenUnsolicited", true, 4096, 16384, 262144, {{4096, 8192, false}, {12288, 4096, true}}, -1},
    {"Reversed", false, 0, 65536, 262144, {{8192, 8192, false}, {0, 8192, true}}, 0, false},
    {"ReversedUnsolicited", true, 0, 16384, 262144, {{8192, 8192, false}, {0, 8192, true}}, 0},
    {"Overlapping", false, 0, 65536, 262144, {{0, 8192, false}, {4096, 8192, false}, {12288, 4096, true}}, 1},
    {"OverlapAddsUpToTheLength", false, 0, 65536, 262144, {{0, 8192, false}, {4096, 8192, true}}, 1},
    {"OffsetBeyondTheTransfer", false, 0, 65536, 262144, {{0, 8192, false}, {MiB, 8192, true}}, 1},
    {"LengthCrossingTheEnd", false, 0, 65536, 262144, {{0, 8192, false}, {8192, 12288, true}}, 1},
    {"BeyondTheR2TBurst", false, 0, 8192, 8192, {{0, 8192, false}, {8192, 8192, true}}, 1},
    {"GapThenFill", false, 0, 65536, 262144, {{0, 4096, false}, {8192, 8192, false}, {4096, 4096, true}}, 1},
    {"ImmediateThenOffsetZero", true, 4096, 16384, 262144, {{0, 8192, false}, {8192, 8192, true}}, 0},
    {"UnsolicitedBeyondFirstBurst", true, 0, 8192, 262144, {{0, 8192, false}, {8192, 8192, true}}, 1},
};

class ScsiPath : public ScsiFixture {
protected:
    void loginDisk(const Keys& keys = Keys()) { ASSERT_TRUE(loginWith(DiskTarget, keys)); }

    // A write as an initiator that follows the negotiated keys: immediate data up to 8 KB,
    // unsolicited Data-Out up to FirstBurstLength, then a burst for every R2T.
    struct WriteResult {
        std::vector<std::pair<uint32_t, uint32_t>> r2ts;
        RawInitiator::Pdu response;
    };
    WriteResult write(const Keys& keys, uint32_t lba, const std::vector<uint8_t>& data, uint32_t expected)
    {
        WriteResult result;
        uint32_t length = uint32_t(data.size());
        uint32_t immediate = keys.immediateData ? std::min({8192u, keys.firstBurstLength, length}) : 0;
        uint32_t unsolicited = keys.initialR2T ? immediate : std::min(keys.firstBurstLength, length);
        Command c = write10(lba, uint16_t(expected / TestScsiDevice::DiskBlockSize), expected);
        c.final = unsolicited == immediate;
        uint32_t itt = sendCommand(c, data.data(), immediate);
        if (unsolicited > immediate)
            sendBurst(itt, ReservedTag, immediate, data.data() + immediate, unsolicited - immediate, 8192);
        uint32_t r2tSn = 0;
        uint32_t r2tStatSn = 0;
        for (;;) {
            RawInitiator::Pdu pdu = next();
            if (pdu.opcode() != OpR2T) {
                result.response = pdu;
                break;
            }
            EXPECT_EQ(getBe32(pdu.bhs + 16), itt);
            EXPECT_EQ(getBe32(pdu.bhs + 36), r2tSn++);
            r2tStatSn = getBe32(pdu.bhs + 24);
            uint32_t offset = getBe32(pdu.bhs + 40);
            uint32_t wanted = getBe32(pdu.bhs + 44);
            result.r2ts.emplace_back(offset, wanted);
            if (result.r2ts.size() > 64 || offset + wanted > length)
                break;
            sendBurst(itt, getBe32(pdu.bhs + 20), offset, data.data() + offset, wanted, 8192);
        }
        if (!result.r2ts.empty()) {
            EXPECT_EQ(getBe32(result.response.bhs + 24), r2tStatSn) << "an R2T does not advance StatSN";
        }
        return result;
    }

    std::vector<uint8_t> diskBytes(uint32_t lba, uint32_t length) const
    {
        auto begin = disk->media().begin() + std::ptrdiff_t(lba) * TestScsiDevice::DiskBlockSize;
        return std::vector<uint8_t>(begin, begin + length);
    }

    // The disk's bytes as a READ(10) brings them back; 0xEE where no Data-In came.
    std::vector<uint8_t> readBack(uint32_t lba, uint32_t length)
    {
        sendCommand(read10(lba, uint16_t(length / TestScsiDevice::DiskBlockSize), length));
        std::vector<uint8_t> bytes(length, 0xEE);
        for (RawInitiator::Pdu pdu = next(); pdu.opcode() == OpDataIn; pdu = next()) {
            uint32_t offset = getBe32(pdu.bhs + 40);
            if (offset <= length && pdu.data.size() <= length - offset)
                std::copy(pdu.data.begin(), pdu.data.end(), bytes.begin() + offset);
            if (pdu.bhs[1] & StatusBit)
                break;
        }
        return bytes;
    }

    static void expectCheckCondition(const RawInitiator::Pdu& rsp, uint8_t key, uint8_t asc, uint8_t ascq)
    {
        ASSERT_EQ(rsp.opcode(), OpScsiRsp);
        EXPECT_EQ(rsp.bhs[3], ScsiStatusCheckCondition);
        ASSERT_EQ(rsp.data.size(), 20u);
        EXPECT_EQ(getBe16(rsp.data.data()), 18);
        EXPECT_EQ(rsp.data[2], 0x70);
        EXPECT_EQ(rsp.data[4] & 0x0F, key);
        EXPECT_EQ(rsp.data[14], asc);
        EXPECT_EQ(rsp.data[15], ascq);
    }
};

class ScsiRead : public ScsiPath, public testing::WithParamInterface<ReadCase> {};
class ScsiWrite : public ScsiPath, public testing::WithParamInterface<WriteCase> {};
class DataOutPlacement : public ScsiPath, public testing::WithParamInterface<DataOutCase> {};

}

TEST_P(ScsiRead, DataInPdusCarryTheDataAndTheStatusInTheLast)
{
    const ReadCase& c = GetParam();
    Keys keys;
    keys.maxRecvDataSegmentLength = c.segment;
    keys.maxBurstLength = c.burst;
    keys.firstBurstLength = std::min(keys.firstBurstLength, c.burst);
    ASSERT_TRUE(loginWith(CdTarget, keys));
    const uint32_t lba = 3;
    uint32_t itt = sendCommand(read10(lba, c.blocks, c.expected));

    uint32_t offset = 0;
    uint32_t statSn = 0;
    for (uint32_t i = 0; i < c.lengths.size(); ++i) {
        RawInitiator::Pdu pdu = next();
        ASSERT_EQ(pdu.opcode(), OpDataIn) << "PDU " << i;
        const uint8_t flags = pdu.bhs[1];
        const bool last = i + 1 == c.lengths.size();
        EXPECT_EQ(getBe32(pdu.bhs + 16), itt);
        EXPECT_EQ(getBe32(pdu.bhs + 36), i) << "DataSN";
        EXPECT_EQ(getBe32(pdu.bhs + 40), offset) << "PDU " << i;
        EXPECT_EQ(pdu.data.size(), c.lengths[i]) << "PDU " << i;
        bool final = std::find(c.finals.begin(), c.finals.end(), i) != c.finals.end();
        EXPECT_EQ(bool(flags & PduFinalBit), final) << "PDU " << i;
        EXPECT_EQ(bool(flags & StatusBit), last) << "PDU " << i;
        EXPECT_TRUE(std::equal(pdu.data.begin(), pdu.data.end(),
                               image.begin() + lba * TestScsiDevice::CdBlockSize + offset))
            << "PDU " << i;
        if (last) {
            EXPECT_EQ(pdu.bhs[3], ScsiStatusGood);
            statSn = getBe32(pdu.bhs + 24);
            EXPECT_EQ(statSn, m_expStatSn);
            EXPECT_EQ(bool(flags & UnderflowBit), c.underflow != 0);
            EXPECT_FALSE(flags & OverflowBit);
            EXPECT_EQ(getBe32(pdu.bhs + 44), c.underflow);
        } else {
            EXPECT_EQ(getBe32(pdu.bhs + 24), 0u) << "StatSN stays 0 without S";
        }
        offset += uint32_t(pdu.data.size());
    }
    RawInitiator::Pdu pong = request(initiator, OpNopOut, 0x7777);
    ASSERT_EQ(pong.opcode(), OpNopIn) << "no SCSI Response follows a status in Data-In";
    EXPECT_EQ(getBe32(pong.bhs + 24), statSn + 1);
}

INSTANTIATE_TEST_SUITE_P(Table, ScsiRead, testing::ValuesIn(ReadCases),
                         [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

int occurrences(const std::string& text, const std::string& piece)
{
    int count = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size()))
        ++count;
    return count;
}

// The building of a read's Data-In PDUs traces every PDU's end, every sequence's and the data's.
TEST_F(ScsiPath, DataInBuildingTracesTheEndsOfPdusSequencesAndData)
{
    Keys keys;
    keys.maxRecvDataSegmentLength = 65536;
    ASSERT_TRUE(loginWith(CdTarget, keys));
    std::string trace;
    {
        LogLines log;
        sendCommand(read10(3, 293, 600000));
        for (int i = 0; i < 10; ++i)
            ASSERT_EQ(next().opcode(), OpDataIn) << "PDU " << i;
        trace = log.all();
    }
    EXPECT_EQ(occurrences(trace, "End of DATA-IN PDU.\r\n"), 10);
    EXPECT_EQ(occurrences(trace, "End of sequence."), 3);
    EXPECT_EQ(occurrences(trace, "End of DATA-IN PDUs."), 1);
}

TEST_P(ScsiWrite, R2TsAskForTheRestAndTheBytesReachTheDevice)
{
    const WriteCase& c = GetParam();
    Keys keys;
    keys.initialR2T = c.initialR2T;
    keys.immediateData = c.immediateData;
    keys.firstBurstLength = c.firstBurst;
    keys.maxBurstLength = c.maxBurst;
    loginDisk(keys);
    std::vector<uint8_t> data = pattern(c.length, c.length % 251);
    WriteResult result = write(keys, 16, data, c.length);
    EXPECT_EQ(result.r2ts, c.r2ts);
    ASSERT_EQ(result.response.opcode(), OpScsiRsp);
    EXPECT_EQ(result.response.bhs[2], 0);
    EXPECT_EQ(result.response.bhs[3], ScsiStatusGood);
    EXPECT_EQ(result.response.bhs[1] & 0x1E, 0) << "no residual";
    EXPECT_EQ(diskBytes(16, c.length), data);
    EXPECT_TRUE(inStep());
}

INSTANTIATE_TEST_SUITE_P(Table, ScsiWrite, testing::ValuesIn(WriteCases),
                         [](const testing::TestParamInfo<WriteCase>& info) { return info.param.name; });

TEST_P(DataOutPlacement, EachPduLandsAtItsOffsetOrTheWriteFails)
{
    const DataOutCase& c = GetParam();
    Keys keys;
    keys.initialR2T = !c.unsolicited;
    keys.immediateData = c.immediate > 0;
    keys.firstBurstLength = c.firstBurst;
    keys.maxBurstLength = c.maxBurst;
    keys.dataPduInOrder = c.dataPduInOrder;
    loginDisk(keys);
    EXPECT_NE(operationalAnswers.find(std::string("DataPDUInOrder=Yes\0", 19)), std::string::npos);

    const uint32_t length = 16384;
    const uint32_t lba = 40;
    uint32_t end = length;
    for (const DataOutPiece& piece : c.pieces)
        end = std::max(end, piece.offset + piece.length);
    std::vector<uint8_t> source = pattern(end, 77);
    Command command = write10(lba, uint16_t(length / TestScsiDevice::DiskBlockSize), length);
    command.final = !c.unsolicited;
    uint32_t itt = sendCommand(command, source.data(), c.immediate);
    uint32_t ttt = ReservedTag;
    if (!c.unsolicited) {
        RawInitiator::Pdu r2t = next();
        ASSERT_EQ(r2t.opcode(), OpR2T);
        ttt = getBe32(r2t.bhs + 20);
    }
    uint32_t dataSn = 0;
    for (const DataOutPiece& piece : c.pieces)
        sendDataOut(itt, ttt, dataSn++, piece.offset, source.data() + piece.offset, piece.length, piece.final);

    // Further R2Ts get their bursts in order, as a sound initiator sends them.
    std::vector<RawInitiator::Pdu> rejects;
    RawInitiator::Pdu rsp;
    for (int round = 0; round < 8; ++round) {
        RawInitiator::Pdu pdu = next();
        if (pdu.opcode() == OpReject) {
            rejects.push_back(pdu);
            continue;
        }
        if (pdu.opcode() != OpR2T) {
            rsp = pdu;
            break;
        }
        uint32_t offset = getBe32(pdu.bhs + 40);
        uint32_t wanted = getBe32(pdu.bhs + 44);
        ASSERT_LE(offset + wanted, length);
        sendBurst(itt, getBe32(pdu.bhs + 20), offset, source.data() + offset, wanted, 8192);
    }
    ASSERT_EQ(rsp.opcode(), OpScsiRsp);
    bool good = c.rejected < 0;
    std::vector<uint8_t> expected = good ? std::vector<uint8_t>(source.begin(), source.begin() + length)
                                         : std::vector<uint8_t>(length, 0);
    EXPECT_EQ(readBack(lba, length), expected) << "the medium after the write";
    EXPECT_TRUE(inStep());
    if (good) {
        EXPECT_TRUE(rejects.empty());
        EXPECT_EQ(rsp.bhs[3], ScsiStatusGood);
        EXPECT_EQ(rsp.bhs[1] & 0x1E, 0) << "no residual";
        return;
    }
    expectCheckCondition(rsp, 0x0B, 0x4B, 0x05);
    ASSERT_EQ(rejects.size(), 1u);
    const RawInitiator::Pdu& reject = rejects[0];
    EXPECT_EQ(reject.bhs[2], 9) << "Invalid PDU field";
    ASSERT_EQ(reject.data.size(), BhsLength);
    EXPECT_EQ(reject.data[0] & 0x3F, OpDataOut);
    EXPECT_EQ(getBe32(reject.data.data() + 40), c.pieces[size_t(c.rejected)].offset);
    EXPECT_EQ(getBe32(rsp.bhs + 24), getBe32(reject.bhs + 24) + 1) << "a Reject advances StatSN";
}

INSTANTIATE_TEST_SUITE_P(Table, DataOutPlacement, testing::ValuesIn(DataOutCases),
                         [](const testing::TestParamInfo<DataOutCase>& info) { return info.param.name; });

TEST_F(ScsiPath, ImmediateDataBeyondWhatTheCommandMayCarryFailsIt)
{
    Keys keys;
    keys.immediateData = true;
    keys.firstBurstLength = 4096;
    loginDisk(keys);
    struct Case {
        bool write;
        uint32_t expected;
        uint32_t immediate;
    } cases[] = {{true, 1024, 2048}, {true, 8192, 8192}, {false, 512, 512}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.expected << " expected, " << c.immediate << " immediate");
        std::vector<uint8_t> data = pattern(c.immediate, 5);
        uint16_t blocks = uint16_t(c.expected / TestScsiDevice::DiskBlockSize);
        int dispatched = disk->dispatched();
        sendCommand(c.write ? write10(0, blocks, c.expected) : read10(0, blocks, c.expected), data.data(),
                    c.immediate);
        expectCheckCondition(next(), 0x0B, 0x0C, 0x0D);
        EXPECT_EQ(disk->dispatched(), dispatched);
        EXPECT_EQ(readBack(0, 8192), std::vector<uint8_t>(8192, 0));
        EXPECT_TRUE(inStep());
    }
}

TEST_F(ScsiPath, DataOutForAnUnknownTaskIsDroppedAndTheStreamStaysInStep)
{
    loginDisk();
    std::vector<uint8_t> data = pattern(1001, 9);
    sendDataOut(0xABCDE, 0x10, 0, 0, data.data(), uint32_t(data.size()), true);
    EXPECT_TRUE(inStep());
    EXPECT_EQ(disk->dispatched(), 0);
}

// Bytes 24-27 of a Data-Out or SNACK are reserved: equal to ExpCmdSN by chance, they still
// leave that number to the command that really carries it.
TEST_F(ScsiPath, DataOutAndSnackForNoTaskLeaveTheCmdSnToTheNextCommand)
{
    loginDisk();
    for (uint8_t opcode : {uint8_t(OpDataOut), uint8_t(OpSnackReq)}) {
        uint8_t bhs[BhsLength];
        RawInitiator::commandHeader(bhs, opcode, 0xABCDE, m_cmdSn);
        initiator.send(bhs);
        RawInitiator::Pdu pong = request(initiator, OpNopOut, 0x4242, "", false, 3000);
        EXPECT_EQ(pong.opcode(), OpNopIn) << "after opcode 0x" << std::hex << int(opcode);
    }
}

TEST_F(ScsiPath, BidirectionalCommandIsRefusedWithoutTheDevice)
{
    Keys keys;
    keys.immediateData = true;
    loginDisk(keys);
    std::vector<uint8_t> data = pattern(512, 1);
    Command c = write10(0, 1, 512);
    c.read = true;
    sendCommand(c, data.data(), 512);
    RawInitiator::Pdu rsp = next();
    expectCheckCondition(rsp, 5, 0x20, 0);
    EXPECT_EQ(disk->dispatched(), 0);
    EXPECT_EQ(diskBytes(0, 512), std::vector<uint8_t>(512, 0));
    EXPECT_TRUE(inStep());
}

TEST_F(ScsiPath, UnsupportedLunAndTooLongTransferAreRefused)
{
    loginDisk();
    Command c = read10(0, 1, 512);
    sendCommand(c);
    ASSERT_EQ(next().opcode(), OpDataIn);

    uint8_t bhs[BhsLength] = {};
    bhs[0] = OpScsiCmd;
    bhs[1] = PduFinalBit | 0x40;
    const uint8_t multilevel[8] = {0x00, 0x01, 0x00, 0x01};
    std::memcpy(bhs + 8, multilevel, 8);
    putBe32(bhs + 16, 0x55);
    putBe32(bhs + 20, 512);
    putBe32(bhs + 24, m_cmdSn++);
    std::memcpy(bhs + 32, c.cdb.data(), 16);
    initiator.send(bhs);
    RawInitiator::Pdu rsp = next();
    expectCheckCondition(rsp, 5, 0x25, 0);
    EXPECT_EQ(rsp.bhs[1] & UnderflowBit, UnderflowBit);
    EXPECT_EQ(getBe32(rsp.bhs + 44), 512u);

    // Above the device's maximum transfer length nothing is allocated or run.
    sendCommand(read10(0, 4096, DiskBlocks * TestScsiDevice::DiskBlockSize));
    expectCheckCondition(next(), 5, 0x24, 0);
    EXPECT_EQ(disk->dispatched(), 1);
    EXPECT_TRUE(inStep());
}

TEST_F(ScsiPath, WriteUnderflowReportsWhatTheDeviceTook)
{
    loginDisk();
    std::vector<uint8_t> data = pattern(8192, 3);
    uint32_t itt = sendCommand(write10(0, 8, 8192));
    RawInitiator::Pdu r2t = next();
    ASSERT_EQ(r2t.opcode(), OpR2T);
    sendBurst(itt, getBe32(r2t.bhs + 20), 0, data.data(), 8192, 8192);
    RawInitiator::Pdu rsp = next();
    ASSERT_EQ(rsp.opcode(), OpScsiRsp);
    EXPECT_EQ(rsp.bhs[3], ScsiStatusGood);
    EXPECT_EQ(rsp.bhs[1] & 0x1E, UnderflowBit);
    EXPECT_EQ(getBe32(rsp.bhs + 44), 4096u);
}

TEST_F(ScsiPath, ReadOnlyImageRefusesWritesWithDataProtect)
{
    Keys keys;
    keys.immediateData = true;
    ASSERT_TRUE(loginWith(CdTarget, keys));
    std::vector<uint8_t> data = pattern(2048, 2);
    sendCommand(write10(0, 1, 2048), data.data(), 2048);
    RawInitiator::Pdu rsp = next();
    expectCheckCondition(rsp, 7, 0x27, 0);
    EXPECT_EQ(rsp.bhs[1] & 0x1E, UnderflowBit);
    EXPECT_EQ(getBe32(rsp.bhs + 44), 2048u);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 2048, cd->media().begin()));
}

class ScriptedPath : public ScsiPath {
protected:
    static constexpr const char* ScriptTarget = "iqn.2026-12.example.halvex:test.script";
    void SetUp() override
    {
        ScsiPath::SetUp();
        scripted = new ScriptedDevice(&server);
        auto* target = new iScsiTarget(&server, ScriptTarget);
        ASSERT_TRUE(target->attachToDevice(scripted, false));
        target->release();
        server.addDevice(scripted);
        ASSERT_TRUE(loginWith(ScriptTarget, Keys()));
    }
    ScriptedDevice* scripted = nullptr;
};

TEST_F(ScriptedPath, CheckConditionWithDataSendsDataInThenTheResponseWithSense)
{
    struct Case {
        uint32_t reported;
        uint32_t senseLength;
        uint32_t segmentLength;
        uint32_t sentSense;
        bool async;
    };
    const Case cases[] = {
        {12000, 96, 66, 64, false},
        {100, 13, 15, 13, true},
        {8192, 18, 20, 18, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.senseLength);
        scripted->bufferSize = 16384;
        scripted->reported = c.reported;
        scripted->senseLength = c.senseLength;
        scripted->async = c.async;
        uint32_t itt = sendCommand(read10(0, 8, 16384));
        uint32_t pdus = 0;
        uint32_t received = 0;
        RawInitiator::Pdu pdu = next();
        for (; pdu.opcode() == OpDataIn; pdu = next(), ++pdus) {
            EXPECT_FALSE(pdu.bhs[1] & StatusBit);
            EXPECT_EQ(getBe32(pdu.bhs + 36), pdus);
            received += uint32_t(pdu.data.size());
        }
        EXPECT_EQ(received, c.reported);
        EXPECT_EQ(pdus, (c.reported + 8191) / 8192);
        ASSERT_EQ(pdu.opcode(), OpScsiRsp);
        EXPECT_EQ(getBe32(pdu.bhs + 16), itt);
        EXPECT_EQ(pdu.bhs[3], ScsiStatusCheckCondition);
        EXPECT_EQ(getBe32(pdu.bhs + 36), pdus) << "ExpDataSN";
        EXPECT_EQ(pdu.bhs[1] & 0x1E, UnderflowBit);
        EXPECT_EQ(getBe32(pdu.bhs + 44), 16384 - c.reported);
        ASSERT_EQ(pduDataLength(pdu.bhs), c.segmentLength);
        EXPECT_EQ(getBe16(pdu.data.data()), c.sentSense);
        EXPECT_EQ(pdu.data[2], 0xA0);
        EXPECT_EQ(pdu.data[1 + c.sentSense], uint8_t(0xA0 + c.sentSense - 1));
    }
    EXPECT_TRUE(inStep());
}

// The residual of RFC 3720 10.4.1: O with what the CDB asked for beyond the Expected Data
// Transfer Length, else U with what was expected and not moved.
TEST_F(ScriptedPath, ResidualsReportWhatTheCdbAndTheExpectedLengthDisagreeOn)
{
    struct Row {
        const char* what;
        bool read;
        uint32_t expected;
        uint32_t reported;
        uint32_t overflow;
        uint8_t bits;
        uint32_t residual;
    };
    const Row rows[] = {
        {"all that was expected", true, 4096, 4096, 0, 0, 0},
        {"less than expected", true, 4096, 1000, 0, UnderflowBit, 3096},
        {"the CDB asks for more", true, 4096, 4096, 512, OverflowBit, 512},
        {"the CDB asks for more, less was read", true, 4096, 200, 312, OverflowBit, 312},
        {"no data expected, the CDB asks for a block", false, 0, 0, 512, OverflowBit, 512},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        scripted->reported = row.reported;
        scripted->overflow = row.overflow;
        Command c = read10(0, 8, row.expected);
        c.read = row.read;
        sendCommand(c);
        RawInitiator::Pdu pdu = next();
        uint32_t received = 0;
        while (pdu.opcode() == OpDataIn && !(pdu.bhs[1] & StatusBit)) {
            received += uint32_t(pdu.data.size());
            pdu = next();
        }
        if (pdu.opcode() == OpDataIn)
            received += uint32_t(pdu.data.size());
        else
            ASSERT_EQ(pdu.opcode(), OpScsiRsp);
        EXPECT_EQ(received, row.reported) << "never more than the device moved";
        EXPECT_EQ(pdu.bhs[3], ScsiStatusGood);
        EXPECT_EQ(pdu.bhs[1] & 0x06, row.bits);
        EXPECT_EQ(getBe32(pdu.bhs + 44), row.residual);
    }
    scripted->overflow = 0;
    EXPECT_TRUE(inStep());
}

TEST_F(ScriptedPath, OverflowSendsNoMoreThanExpectedAndCountsTheRest)
{
    scripted->bufferSize = 4096;
    scripted->reported = 3000;
    sendCommand(read10(0, 8, 1000));
    RawInitiator::Pdu pdu = next();
    ASSERT_EQ(pdu.opcode(), OpDataIn);
    EXPECT_EQ(pdu.data.size(), 1000u);
    EXPECT_TRUE(pdu.bhs[1] & StatusBit);
    EXPECT_EQ(pdu.bhs[1] & (OverflowBit | UnderflowBit), OverflowBit);
    EXPECT_EQ(getBe32(pdu.bhs + 44), 2000u);
    EXPECT_TRUE(inStep());
}

// Data beyond the device's buffer is received and dropped, so the transfer still ends.
TEST_F(ScriptedPath, WriteLongerThanTheDeviceBufferAsksForEachByteOnce)
{
    scripted->bufferSize = 4096;
    scripted->reported = 4096;
    std::vector<uint8_t> data = pattern(8192, 6);
    uint32_t itt = sendCommand(write10(0, 16, 8192));
    std::vector<std::pair<uint32_t, uint32_t>> r2ts;
    RawInitiator::Pdu pdu = next();
    for (; pdu.opcode() == OpR2T && r2ts.size() < 4; pdu = next()) {
        uint32_t offset = getBe32(pdu.bhs + 40);
        uint32_t wanted = getBe32(pdu.bhs + 44);
        r2ts.emplace_back(offset, wanted);
        ASSERT_LE(offset + wanted, 8192u);
        sendBurst(itt, getBe32(pdu.bhs + 20), offset, data.data() + offset, wanted, 8192);
    }
    EXPECT_EQ(r2ts, (std::vector<std::pair<uint32_t, uint32_t>>{{0, 8192}}));
    ASSERT_EQ(pdu.opcode(), OpScsiRsp);
    EXPECT_EQ(pdu.bhs[3], ScsiStatusGood);
    EXPECT_EQ(pdu.bhs[1] & 0x1E, UnderflowBit);
    EXPECT_EQ(getBe32(pdu.bhs + 44), 4096u);
    EXPECT_TRUE(inStep());
}

TEST_F(ScriptedPath, TaskAbortedAtTheDeviceCompletesWithoutSending)
{
    scripted->async = true;
    scripted->hold = true;
    uint32_t itt = sendCommand(read10(0, 2, 4096));
    ASSERT_TRUE(waitUntil([this] { return scripted->dispatched.load(); }));

    uint8_t bhs[BhsLength];
    RawInitiator::commandHeader(bhs, OpTaskMgmtReq, 0x4242, m_cmdSn, true);
    bhs[1] = PduFinalBit | 1;
    putBe32(bhs + 20, itt);
    initiator.send(bhs);
    RawInitiator::Pdu answer = next();
    ASSERT_EQ(answer.opcode(), OpTaskMgmtRsp);
    EXPECT_EQ(answer.bhs[2], 0) << "the task was found and aborted";
    scripted->hold = false;

    RawInitiator::Pdu pong = request(initiator, OpNopOut, 0x7777);
    EXPECT_EQ(pong.opcode(), OpNopIn) << "nothing of the aborted read is sent";
    scripted->async = false;
    uint32_t after = sendCommand(read10(0, 2, 4096));
    RawInitiator::Pdu data = next();
    ASSERT_EQ(data.opcode(), OpDataIn);
    EXPECT_EQ(getBe32(data.bhs + 16), after);
    EXPECT_TRUE(data.bhs[1] & StatusBit);
}

struct LunCase {
    uint8_t lun[8];
    bool supported;
    uint8_t bus;
    uint8_t target;
    uint8_t unit;
    const char* line;
};

TEST(ScsiLun, DecodesTheSupportedFormsAndNamesTheTaskOfTheOthers)
{
    const LunCase cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, true, 0, 0, 0, "Peripheral device addressing LUN: Bus 0, Target 0, Lun 0"},
        {{0x40, 0x05}, true, 0, 0, 5, "Flat space addressing LUN: Bus 0, Target 0, Lun 5"},
        {{0x41, 0x00}, false, 0, 0, 0, "*ERROR* Flat space addressing LUN 256 > 255!"},
        {{0x00, 0x01, 0x00, 0x01}, false, 0, 0, 0, "*ERROR* Multilevel LUN 0x1000100000000 is not supported!"},
        {{0x03, 0x07}, true, 3, 0, 7, "Peripheral device addressing LUN: Bus 3, Target 0, Lun 7"},
        {{0x85, 0x43}, true, 2, 5, 3, "Logical unit addressing LUN: Bus 2, Target 5, Lun 3"},
        {{0xC0, 0x00}, false, 0, 0, 0, "*ERROR* Extended logical unit addressing LUNs is not supported!"},
    };
    int level = LogLevel;
    uint32_t mask = LogMask;
    LogLevel = 3;
    LogMask = (0x1FFFFF | LogMaskNoStderr) & ~LogMaskNoDebugger;
    setDebugOutputSink(captureLog);
    iScsiServer server("");
    auto* session = new iScsiSession(&server);
    {
        iScsiTask task(session);
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "T[%x,%x]: ", session->id(), task.serial());
        for (const LunCase& c : cases) {
            uint8_t bus = 9, target = 9, unit = 9;
            SCOPED_TRACE(c.line);
            logLines.clear();
            EXPECT_EQ(task.decodeLun(c.lun, bus, target, unit), c.supported);
            EXPECT_TRUE(logged(prefix + std::string(c.line)));
            if (!c.supported)
                continue;
            EXPECT_EQ(bus, c.bus);
            EXPECT_EQ(target, c.target);
            EXPECT_EQ(unit, c.unit);
        }
    }
    session->release();
    setDebugOutputSink(nullptr);
    LogLevel = level;
    LogMask = mask;
}

TEST_F(ScsiPath, ExtraDataOutAfterTheLastBurstLeavesTheStreamInStep)
{
    loginDisk();
    std::vector<uint8_t> data = pattern(4096, 4);
    for (int round = 0; round < 20; ++round) {
        uint32_t itt = sendCommand(write10(0, 8, 4096));
        RawInitiator::Pdu r2t = next();
        ASSERT_EQ(r2t.opcode(), OpR2T);
        sendDataOut(itt, getBe32(r2t.bhs + 20), 0, 0, data.data(), 4096, true);
        sendDataOut(itt, getBe32(r2t.bhs + 20), 1, 4096, data.data(), 1000, true);
        RawInitiator::Pdu rsp = next();
        ASSERT_EQ(rsp.opcode(), OpScsiRsp);
        EXPECT_EQ(rsp.bhs[3], ScsiStatusGood);
        ASSERT_TRUE(inStep()) << "round " << round;
    }
}

// The initiator that logs in next must find the LUN free as soon as the logout is answered.
TEST_F(ScsiPath, ALogoutEndsTheSessionsReservationBeforeItIsAnswered)
{
    loginDisk();
    Command reserve;
    reserve.cdb = {0x16, 0, 0, 0, 0, 0};
    sendCommand(reserve);
    RawInitiator::Pdu reserved = next();
    ASSERT_EQ(reserved.opcode(), OpScsiRsp);
    ASSERT_EQ(reserved.bhs[3], ScsiStatusGood);
    ASSERT_TRUE(disk->target()->reservation(0)->isReserved());

    uint8_t bhs[BhsLength];
    RawInitiator::commandHeader(bhs, OpLogoutReq, 0x6666, m_cmdSn, true);
    bhs[1] = 0x80;   // close the session
    initiator.send(bhs);
    RawInitiator::Pdu response = next();
    ASSERT_EQ(response.opcode(), OpLogoutRsp);
    m_expStatSn = 0;
    EXPECT_FALSE(disk->target()->reservation(0)->isReserved());
}

// A Login PDU in full feature phase under the ITT of a WRITE that waits for its data is refused
// on its own: the WRITE still takes its Data-Out and answers.
TEST_F(ScsiPath, LoginUnderTheIttOfAWaitingWriteLeavesTheWriteAlone)
{
    loginDisk();
    std::vector<uint8_t> data = pattern(4096, 5);
    uint32_t itt = sendCommand(write10(0, 8, 4096));
    RawInitiator::Pdu r2t = next();
    ASSERT_EQ(r2t.opcode(), OpR2T);
    uint8_t bhs[BhsLength];
    RawInitiator::loginHeader(bhs, itt, m_cmdSn, 1, 3, true);
    initiator.sendText(bhs, {"MaxBurstLength=512"});
    RawInitiator::Pdu reject = next();
    ASSERT_EQ(reject.opcode(), OpReject);
    EXPECT_EQ(reject.bhs[2], 4);
    sendDataOut(itt, getBe32(r2t.bhs + 20), 0, 0, data.data(), 4096, true);
    RawInitiator::Pdu rsp = next();
    ASSERT_EQ(rsp.opcode(), OpScsiRsp);
    EXPECT_EQ(getBe32(rsp.bhs + 16), itt);
    EXPECT_EQ(rsp.bhs[3], ScsiStatusGood);
    EXPECT_EQ(diskBytes(0, 4096), data);
}
