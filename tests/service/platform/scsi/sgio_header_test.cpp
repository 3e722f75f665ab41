#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "SgIoHeader.h"

namespace {

const uint8_t Read10[10] = {0x28, 0, 0, 0, 0, 0x10, 0, 0, 1, 0};

ScsiCommand command(ScsiDirection direction, void* buffer, uint32_t length, uint32_t timeout = 5)
{
    ScsiCommand c;
    c.cdb = Read10;
    c.cdbLength = sizeof Read10;
    c.direction = direction;
    c.buffer = buffer;
    c.length = length;
    c.timeoutSeconds = timeout;
    return c;
}

}

TEST(SgIoHeader, BuildsTheRequestForEachDirection)
{
    uint8_t data[2048];
    uint8_t sense[ScsiSenseMax];
    struct Case { ScsiDirection direction; uint32_t length; int sgDirection; unsigned expectedLength; };
    const Case cases[] = {
        {ScsiDirection::In, 2048, SG_DXFER_FROM_DEV, 2048},
        {ScsiDirection::Out, 512, SG_DXFER_TO_DEV, 512},
        // No data phase: the length the caller had in mind does not reach the kernel.
        {ScsiDirection::None, 2048, SG_DXFER_NONE, 0},
    };
    for (const Case& c : cases) {
        const sg_io_hdr_t h = makeSgIoHeader(command(c.direction, data, c.length, 120), sense);
        EXPECT_EQ(h.interface_id, 'S');
        EXPECT_EQ(h.dxfer_direction, c.sgDirection);
        EXPECT_EQ(h.dxfer_len, c.expectedLength);
        EXPECT_EQ(h.dxferp, c.expectedLength ? data : nullptr);
        EXPECT_EQ(h.cmd_len, 10);
        EXPECT_EQ(h.cmdp, Read10);
        EXPECT_EQ(h.sbp, sense);
        EXPECT_EQ(h.mx_sb_len, ScsiSenseMax);
        EXPECT_EQ(h.timeout, 120000u);
        EXPECT_EQ(h.flags, 0u);
        EXPECT_EQ(h.iovec_count, 0);
    }
}

TEST(SgIoHeader, TimeOutInMillisecondsWithoutOverflow)
{
    uint8_t sense[ScsiSenseMax];
    EXPECT_EQ(makeSgIoHeader(command(ScsiDirection::None, nullptr, 0, 108000), sense).timeout, 108000000u);
    EXPECT_EQ(makeSgIoHeader(command(ScsiDirection::None, nullptr, 0, UINT_MAX), sense).timeout, UINT_MAX);
}

TEST(SgIoHeader, RefusesCommandsThatCannotBeSent)
{
    uint8_t data[16];
    ScsiCommand noCdb = command(ScsiDirection::In, data, 16);
    noCdb.cdb = nullptr;
    ScsiCommand longCdb = command(ScsiDirection::In, data, 16);
    longCdb.cdbLength = 17;
    ScsiCommand zeroCdb = command(ScsiDirection::In, data, 16);
    zeroCdb.cdbLength = 0;
    EXPECT_NE(checkScsiCommand(noCdb), "");
    EXPECT_NE(checkScsiCommand(longCdb), "");
    EXPECT_NE(checkScsiCommand(zeroCdb), "");
    EXPECT_NE(checkScsiCommand(command(ScsiDirection::In, nullptr, 16)), "");
    EXPECT_EQ(checkScsiCommand(command(ScsiDirection::In, data, 16)), "");
    EXPECT_EQ(checkScsiCommand(command(ScsiDirection::None, nullptr, 0)), "");
}

TEST(SgIoHeader, ReadsTheCompletedRequestBack)
{
    struct Case {
        const char* what;
        unsigned dxferLength; int resid; uint8_t status; uint8_t senseWritten;
        uint16_t host; uint16_t driver;
        bool callOk; uint32_t transferred; uint8_t senseLength;
    };
    const Case cases[] = {
        {"good, all moved", 2048, 0, 0, 0, 0, 0, true, 2048, 0},
        {"short read", 2048, 2000, 0, 0, 0, 0, true, 48, 0},
        {"check condition with sense", 2048, 2048, 2, 18, 0, 0x08, true, 0, 18},
        {"sense longer than the area", 0, 0, 2, 96, 0, 0x08, true, 0, ScsiSenseMax},
        {"resid beyond the length", 512, 4096, 0, 0, 0, 0, true, 0, 0},
        {"negative resid", 512, -7, 0, 0, 0, 0, true, 512, 0},
        {"busy", 0, 0, 0x08, 0, 0, 0, true, 0, 0},
        {"reservation conflict", 0, 0, 0x18, 0, 0, 0, true, 0, 0},
        {"selection time-out", 2048, 2048, 0, 0, 0x03, 0, false, 0, 0},
        {"no connection", 2048, 2048, 0, 0, 0x01, 0, false, 0, 0},
        {"driver time-out", 2048, 2048, 0, 0, 0, 0x06, false, 0, 0},
        {"driver error with a suggestion nibble", 2048, 2048, 0, 0, 0, 0x24, false, 0, 0},
    };
    for (const Case& c : cases) {
        sg_io_hdr_t h;
        memset(&h, 0, sizeof h);
        h.dxfer_len = c.dxferLength;
        h.resid = c.resid;
        h.status = c.status;
        h.sb_len_wr = c.senseWritten;
        h.host_status = c.host;
        h.driver_status = c.driver;
        uint8_t sense[ScsiSenseMax];
        for (int i = 0; i < ScsiSenseMax; ++i)
            sense[i] = static_cast<uint8_t>(0x70 + i);
        ScsiResult r;
        readSgIoHeader(h, sense, r);
        EXPECT_EQ(r.callOk, c.callOk) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.transferred, c.transferred) << c.what;
        EXPECT_EQ(r.senseLength, c.senseLength) << c.what;
        EXPECT_EQ(memcmp(r.sense, sense, r.senseLength), 0) << c.what;
        EXPECT_EQ(r.error.empty(), c.callOk) << c.what << ": " << r.error;
    }
}

TEST(SgIoHeader, NamesTheHostStatusInTheError)
{
    sg_io_hdr_t h;
    memset(&h, 0, sizeof h);
    h.host_status = 0x03;
    uint8_t sense[ScsiSenseMax] = {};
    ScsiResult r;
    readSgIoHeader(h, sense, r);
    EXPECT_EQ(r.error, "SCSI host status 0x03 (time-out)");
}

TEST(SgIoHeader, ACallOnANodeWithoutSgIoFailsWithTheSystemText)
{
    FILE* file = tmpfile();
    ASSERT_NE(file, nullptr);
    uint8_t data[2048];
    const ScsiResult r = sendSgIo(fileno(file), command(ScsiDirection::In, data, sizeof data));
    fclose(file);
    EXPECT_FALSE(r.callOk);
    EXPECT_NE(r.error, "");
    // The request as it was handed over and as it came back, for the failure's report.
    ASSERT_EQ(r.requestBefore.size(), sizeof(sg_io_hdr_t));
    ASSERT_EQ(r.requestAfter.size(), sizeof(sg_io_hdr_t));
    sg_io_hdr_t before;
    std::memcpy(&before, r.requestBefore.data(), sizeof before);
    EXPECT_EQ(before.interface_id, 'S');
    EXPECT_EQ(before.dxfer_len, sizeof data);
}

// What a device leaves of a read buffer must not carry the buffer's earlier data; a write's data
// goes out as it is.
TEST(SgIoHeader, AReadBufferIsZeroedBeforeTheDeviceHasIt)
{
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    uint8_t in[64], out[64];
    std::memset(in, 0xAA, sizeof in);
    std::memset(out, 0xAA, sizeof out);
    EXPECT_FALSE(sendSgIo(fd, command(ScsiDirection::In, in, sizeof in)).callOk);
    EXPECT_FALSE(sendSgIo(fd, command(ScsiDirection::Out, out, sizeof out)).callOk);
    ::close(fd);
    const uint8_t zero[64] = {};
    EXPECT_EQ(std::memcmp(in, zero, sizeof in), 0);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[63], 0xAA);
}
