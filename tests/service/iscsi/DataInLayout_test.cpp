#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <vector>

#include "DataBufferScatter.h"
#include "DataInLayout.h"
#include "Pdu.h"

namespace {

// Data buffers of the given sizes over one block holding the bytes 0, 1, 2, ...
struct Buffers {
    explicit Buffers(std::vector<uint32_t> sizes)
    {
        uint32_t total = std::accumulate(sizes.begin(), sizes.end(), 0u);
        bytes.resize(total);
        for (uint32_t i = 0; i < total; ++i)
            bytes[i] = uint8_t(i * 7 + i / 251);
        uint32_t at = 0;
        for (uint32_t size : sizes) {
            pieces.push_back({size, 0, bytes.data() + at});
            at += size;
        }
        set.Count = uint32_t(pieces.size());
        set.Buffers = pieces.data();
    }
    std::vector<uint8_t> bytes;
    std::vector<Buffer> pieces;
    SscDataBuffers set{};
};

struct SplitCase {
    const char* name;
    uint32_t length;
    uint32_t segment;
    uint32_t burst;
    std::vector<uint32_t> buffers;
    std::vector<uint32_t> pduLengths;
    std::vector<uint32_t> finals;  // indexes of the PDUs that end a sequence
};

const SplitCase SplitCases[] = {
    {"OneSequenceOf25", 200000, 8192, 262144, {200000},
     {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192,
      8192, 8192, 8192, 8192, 8192, 8192, 3392},
     {24}},
    {"ThreeSequences", 600000, 65536, 262144, {600000},
     {65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 65536, 10176},
     {3, 7, 9}},
    {"OneByte", 1, 8192, 262144, {512}, {1}, {0}},
    {"OneWholeSegment", 8192, 8192, 262144, {8192}, {8192}, {0}},
    {"BurstsShorterThanASegment", 20000, 8192, 10000, {20000}, {8192, 1808, 8192, 1808}, {1, 3}},
    // A device that returns less than its buffers hold, and one that claims more.
    {"DeviceReturnsLess", 1000, 8192, 262144, {4096}, {1000}, {0}},
    {"DeviceClaimsMore", 9000, 8192, 262144, {4096}, {4096}, {0}},
    // Cuts that fall inside and at the ends of buffers, and buffers of size 0.
    {"CutsInsideAndAtBufferEnds", 10000, 4096, 262144, {3000, 0, 5000, 2000}, {4096, 4096, 1808}, {2}},
    // Segment lengths that are not a multiple of 4 pad every PDU.
    {"OddSegmentsArePadded", 10, 3, 6, {10}, {3, 3, 3, 1}, {1, 3}},
};

class DataInSplit : public testing::TestWithParam<SplitCase> {};

}

TEST_P(DataInSplit, CutsSequencesAndPdusWithEntriesIntoTheBuffers)
{
    const SplitCase& c = GetParam();
    Buffers buffers(c.buffers);
    DataInLayout layout(buffers.set, c.length, c.segment, c.burst);
    ASSERT_EQ(layout.pduCount(), c.pduLengths.size());

    std::vector<uint8_t> headers(layout.pduCount() * BhsLength, 0);
    std::vector<iovec> entries(size_t(layout.entryCount()) + 1);
    iovec* end = layout.fill(entries.data(), headers.data());
    ASSERT_EQ(end - entries.data(), layout.entryCount());

    // Walk the entries as the wire sees them: header, data, padding.
    size_t e = 0;
    uint32_t offset = 0;
    std::vector<uint8_t> data;
    for (uint32_t pdu = 0; pdu < layout.pduCount(); ++pdu) {
        const uint8_t* header = headers.data() + pdu * BhsLength;
        ASSERT_EQ(entries[e].iov_base, header);
        ASSERT_EQ(entries[e].iov_len, BhsLength);
        ++e;
        uint32_t length = getBe24(header + 5);
        EXPECT_EQ(length, c.pduLengths[pdu]) << "PDU " << pdu;
        EXPECT_EQ(getBe32(header + 40), offset) << "PDU " << pdu;
        bool final = std::find(c.finals.begin(), c.finals.end(), pdu) != c.finals.end();
        EXPECT_EQ(bool(header[1] & PduFinalBit), final) << "PDU " << pdu;
        uint32_t got = 0;
        while (got < length) {
            ASSERT_LT(e, size_t(layout.entryCount()));
            const uint8_t* bytes = static_cast<const uint8_t*>(entries[e].iov_base);
            EXPECT_GE(bytes, buffers.bytes.data());
            EXPECT_LE(bytes + entries[e].iov_len, buffers.bytes.data() + buffers.bytes.size());
            data.insert(data.end(), bytes, bytes + entries[e].iov_len);
            got += uint32_t(entries[e].iov_len);
            ++e;
        }
        EXPECT_EQ(got, length);
        if (length % 4) {
            ASSERT_LT(e, size_t(layout.entryCount()));
            EXPECT_EQ(entries[e].iov_len, 4 - length % 4);
            EXPECT_EQ(static_cast<const uint8_t*>(entries[e].iov_base)[0], 0);
            ++e;
        }
        offset += length;
    }
    EXPECT_EQ(e, size_t(layout.entryCount()));
    EXPECT_EQ(layout.length(), offset);
    ASSERT_LE(offset, buffers.bytes.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffers.bytes.begin()));
}

// However far the socket got into the entries, at an entry's start, inside it or at its end.
TEST_P(DataInSplit, CountsTheDataAmongTheBytesASocketTook)
{
    const SplitCase& c = GetParam();
    Buffers buffers(c.buffers);
    DataInLayout layout(buffers.set, c.length, c.segment, c.burst);
    std::vector<uint8_t> headers(layout.pduCount() * BhsLength, 0);
    std::vector<iovec> entries(size_t(layout.entryCount()) + 1);
    iovec* end = layout.fill(entries.data(), headers.data());
    uint64_t gathered = 0;
    uint32_t data = 0;
    for (const iovec* entry = entries.data(); entry != end; ++entry) {
        const uint8_t* bytes = static_cast<const uint8_t*>(entry->iov_base);
        bool isData = bytes >= buffers.bytes.data() && bytes < buffers.bytes.data() + buffers.bytes.size();
        for (size_t into : {size_t(0), entry->iov_len / 2, entry->iov_len})
            EXPECT_EQ(layout.dataWithin(gathered + into), data + (isData ? into : 0))
                << "entry " << (entry - entries.data()) << ", " << into << " bytes into it";
        gathered += entry->iov_len;
        data += isData ? uint32_t(entry->iov_len) : 0;
    }
    EXPECT_EQ(layout.dataWithin(gathered + 1000), layout.length());
}

INSTANTIATE_TEST_SUITE_P(Table, DataInSplit, testing::ValuesIn(SplitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DataInSplitEdges, NothingToSendWithoutData)
{
    Buffers buffers({4096});
    EXPECT_EQ(DataInLayout(buffers.set, 0, 8192, 262144).entryCount(), 0);
    SscDataBuffers none{};
    EXPECT_EQ(DataInLayout(none, 4096, 8192, 262144).pduCount(), 0u);
}

TEST(BufferScatter, CoversTheRangeFromAnOffsetAcrossBuffers)
{
    Buffers buffers({100, 0, 50, 200});
    iovec out[4];
    ScatterResult r = scatterBuffers(buffers.set, 120, 100, out);
    ASSERT_EQ(r.entries, 2);
    EXPECT_EQ(r.bytes, 100u);
    EXPECT_EQ(out[0].iov_base, buffers.bytes.data() + 120);
    EXPECT_EQ(out[0].iov_len, 30u);
    EXPECT_EQ(out[1].iov_base, buffers.bytes.data() + 150);
    EXPECT_EQ(out[1].iov_len, 70u);

    r = scatterBuffers(buffers.set, 300, 500, out);
    EXPECT_EQ(r.entries, 1);
    EXPECT_EQ(r.bytes, 50u);
    EXPECT_EQ(scatterBuffers(buffers.set, 350, 10, nullptr).entries, 0);
    EXPECT_EQ(scatterBuffers(buffers.set, 100, 10, nullptr).bytes, 10u);
}
