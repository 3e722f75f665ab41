#include <gtest/gtest.h>

#include "EngineFixture.h"

namespace {

struct Exchange {
    std::vector<RawInitiator::Pdu> pdus;
    std::vector<uint8_t> data;
    const RawInitiator::Pdu& last() const { return pdus.back(); }
};

class ScsiCommand : public EngineFixture {
protected:
    void loginWith(std::vector<std::string> keys)
    {
        device->setMaxTransferLength(1 << 20);
        ASSERT_TRUE(loginNormal(initiator, TargetName, keys));
    }

    void commandHeader(uint8_t* bhs, uint8_t flags, uint32_t length, std::initializer_list<uint8_t> cdb)
    {
        RawInitiator::commandHeader(bhs, OpScsiCmd, ++m_itt, m_cmdSn++);
        bhs[1] = flags;
        putBe32(bhs + 20, length);
        std::copy(cdb.begin(), cdb.end(), bhs + 32);
    }

    // Reads what the target sends for the command up to its status.
    Exchange finish()
    {
        Exchange exchange;
        for (;;) {
            RawInitiator::Pdu pdu;
            if (!initiator.receive(pdu))
                return exchange;
            exchange.pdus.push_back(pdu);
            if (pdu.opcode() == OpDataIn)
                exchange.data.insert(exchange.data.end(), pdu.data.begin(), pdu.data.end());
            if (pdu.opcode() == OpScsiRsp || pdu.opcode() == OpR2T || (pdu.opcode() == OpDataIn && (pdu.bhs[1] & 1)))
                return exchange;
        }
    }

    Exchange read10(uint32_t lba, uint16_t blocks)
    {
        uint8_t bhs[BhsLength];
        commandHeader(bhs, 0x80 | 0x40, uint32_t(blocks) * 512,
                      {0x28, 0, uint8_t(lba >> 24), uint8_t(lba >> 16), uint8_t(lba >> 8), uint8_t(lba), 0,
                       uint8_t(blocks >> 8), uint8_t(blocks)});
        initiator.send(bhs);
        return finish();
    }

    RawInitiator initiator;
    uint32_t m_itt = 0x100;
};

struct Split {
    const char* name;
    uint32_t length;
    const char* segment;
    const char* burst;
    size_t pdus;
    std::vector<size_t> finals;
};

class DataIn : public ScsiCommand, public testing::WithParamInterface<Split> {};

}

TEST_F(ScsiCommand, InquiryRidesItsStatusInTheDataIn)
{
    loginWith({"MaxRecvDataSegmentLength=8192"});
    uint8_t bhs[BhsLength];
    commandHeader(bhs, 0xC0, 96, {0x12, 0, 0, 0, 96, 0});
    initiator.send(bhs);
    Exchange exchange = finish();
    ASSERT_EQ(exchange.pdus.size(), 1u);
    const RawInitiator::Pdu& in = exchange.last();
    EXPECT_EQ(in.opcode(), OpDataIn);
    EXPECT_EQ(in.bhs[1], 0x80 | 0x02 | 0x01) << "F, U and S";
    EXPECT_EQ(in.bhs[3], 0);
    EXPECT_EQ(getBe32(in.bhs + 44), 60u) << "residual of 96 - 36";
    EXPECT_EQ(std::string(exchange.data.begin() + 8, exchange.data.begin() + 16), "HALVEX  ");
}

TEST_P(DataIn, IsCutIntoBurstsAndSegments)
{
    const Split& split = GetParam();
    loginWith({std::string("MaxRecvDataSegmentLength=") + split.segment, std::string("MaxBurstLength=") + split.burst});
    for (size_t i = 0; i < device->image.size(); ++i)
        device->image[i] = uint8_t(i * 7);
    Exchange exchange = read10(0, uint16_t(split.length / 512));
    ASSERT_EQ(exchange.pdus.size(), split.pdus);
    std::vector<size_t> finals;
    uint32_t offset = 0;
    for (size_t i = 0; i < exchange.pdus.size(); ++i) {
        const uint8_t* h = exchange.pdus[i].bhs;
        EXPECT_EQ(getBe32(h + 36), i) << "DataSN";
        EXPECT_EQ(getBe32(h + 40), offset);
        offset += pduDataLength(h);
        if (h[1] & 0x80)
            finals.push_back(i + 1);
        EXPECT_EQ(h[1] & 1, i + 1 == exchange.pdus.size() ? 1 : 0) << "S only on the last";
    }
    EXPECT_EQ(finals, split.finals);
    EXPECT_EQ(exchange.data, std::vector<uint8_t>(device->image.begin(), device->image.begin() + split.length));
}

INSTANTIATE_TEST_SUITE_P(Table, DataIn,
                         testing::Values(Split{"OneSequence", 200192, "8192", "262144", 25, {25}},
                                         Split{"ThreeSequences", 600064, "65536", "262144", 10, {4, 8, 10}},
                                         Split{"SegmentAboveBurst", 16384, "65536", "8192", 2, {1, 2}}),
                         [](const testing::TestParamInfo<Split>& info) { return info.param.name; });

TEST_F(ScsiCommand, WriteWithImmediateDataThenSolicitedData)
{
    loginWith({"MaxRecvDataSegmentLength=8192", "InitialR2T=No", "ImmediateData=Yes", "MaxBurstLength=16384",
               "FirstBurstLength=8192"});
    std::vector<uint8_t> payload(40960);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = uint8_t(i * 13 + 1);
    uint8_t bhs[BhsLength];
    commandHeader(bhs, 0x80 | 0x20, uint32_t(payload.size()), {0x2A, 0, 0, 0, 0, 8, 0, 0, 80});
    initiator.send(bhs, payload.data(), 8192);
    uint32_t itt = m_itt;
    uint32_t sent = 8192;
    std::vector<std::pair<uint32_t, uint32_t>> r2ts;
    for (;;) {
        Exchange exchange = finish();
        ASSERT_FALSE(exchange.pdus.empty());
        const RawInitiator::Pdu& pdu = exchange.last();
        if (pdu.opcode() == OpScsiRsp) {
            EXPECT_EQ(pdu.bhs[3], 0);
            EXPECT_EQ(pdu.bhs[1] & 0x06, 0) << "no residual";
            break;
        }
        ASSERT_EQ(pdu.opcode(), OpR2T);
        uint32_t offset = getBe32(pdu.bhs + 40);
        uint32_t length = getBe32(pdu.bhs + 44);
        r2ts.emplace_back(offset, length);
        EXPECT_EQ(offset, sent);
        for (uint32_t done = 0; done < length; done += 8192) {
            uint8_t out[BhsLength] = {OpDataOut};
            uint32_t piece = length - done < 8192 ? length - done : 8192;
            out[1] = done + piece == length ? 0x80 : 0;
            putBe32(out + 16, itt);
            std::memcpy(out + 20, pdu.bhs + 20, 4);
            putBe32(out + 40, offset + done);
            initiator.send(out, payload.data() + offset + done, piece);
        }
        sent += length;
    }
    EXPECT_EQ(r2ts, (std::vector<std::pair<uint32_t, uint32_t>>{{8192, 16384}, {24576, 16384}}));
    EXPECT_EQ(std::vector<uint8_t>(device->image.begin() + 8 * 512, device->image.begin() + 8 * 512 + 40960),
              payload);
}

TEST_F(ScsiCommand, RefusedCommandsGetCheckConditionWithSense)
{
    loginWith({"MaxRecvDataSegmentLength=8192"});
    struct {
        const char* name;
        uint8_t flags;
        uint8_t lun[8];
        uint8_t opcode;
        uint8_t asc;
    } cases[] = {
        {"bidirectional", 0xE0, {}, 0x28, 0x20},
        {"multilevel LUN", 0xC0, {0, 1, 0, 1}, 0x12, 0x25},
        {"flat LUN above 255", 0xC0, {0x41, 0}, 0x12, 0x25},
        {"unknown opcode", 0x80, {}, 0xEE, 0x20},
    };
    for (const auto& c : cases) {
        uint8_t bhs[BhsLength];
        commandHeader(bhs, c.flags, 512, {c.opcode, 0, 0, 0, 1, 0});
        std::memcpy(bhs + 8, c.lun, 8);
        std::string immediate(100, 'i');
        initiator.send(bhs, immediate.data(), c.flags & 0x20 ? 100 : 0);
        Exchange exchange = finish();
        ASSERT_FALSE(exchange.pdus.empty()) << c.name;
        const RawInitiator::Pdu& rsp = exchange.last();
        EXPECT_EQ(rsp.opcode(), OpScsiRsp) << c.name;
        EXPECT_EQ(rsp.bhs[3], 2) << c.name;
        ASSERT_EQ(rsp.data.size(), 20u) << c.name;
        EXPECT_EQ(getBe16(rsp.data.data()), 18) << c.name;
        EXPECT_EQ(rsp.data[2 + 2], 5) << c.name;
        EXPECT_EQ(rsp.data[2 + 12], c.asc) << c.name;
    }
    EXPECT_EQ(request(initiator, OpNopOut, 0x999).opcode(), OpNopIn) << "the stream stays aligned";
}
