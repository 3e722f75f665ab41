#include "SgIoHeader.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>

#include "SystemText.h"

namespace {

// The driver byte's low nibble; "sense valid" is no failure.
constexpr unsigned DriverMask = 0x0F;
constexpr unsigned DriverSense = 0x08;
constexpr unsigned DriverTimeout = 0x06;

int sgDirection(ScsiDirection direction)
{
    switch (direction) {
    case ScsiDirection::In: return SG_DXFER_FROM_DEV;
    case ScsiDirection::Out: return SG_DXFER_TO_DEV;
    case ScsiDirection::None: break;
    }
    return SG_DXFER_NONE;
}

const char* hostStatusName(unsigned status)
{
    switch (status) {
    case 0x01: return "no connection";
    case 0x02: return "bus busy";
    case 0x03: return "time-out";
    case 0x04: return "bad target";
    case 0x05: return "aborted";
    case 0x07: return "adapter error";
    case 0x08: return "bus reset";
    case 0x0E: return "transport disrupted";
    case 0x0F: return "transport failed";
    default: return "host error";
    }
}

std::string statusText(const char* what, unsigned status, const char* name)
{
    char text[80];
    snprintf(text, sizeof text, "SCSI %s status 0x%02x (%s)", what, status, name);
    return text;
}

}

std::string checkScsiCommand(const ScsiCommand& command)
{
    if (command.cdb == nullptr || command.cdbLength == 0 || command.cdbLength > 16)
        return "CDB length " + std::to_string(command.cdbLength) + " is not 1 to 16 bytes";
    if (command.direction != ScsiDirection::None && command.length > 0 && command.buffer == nullptr)
        return "a data transfer of " + std::to_string(command.length) + " bytes has no buffer";
    return {};
}

sg_io_hdr_t makeSgIoHeader(const ScsiCommand& command, uint8_t* sense)
{
    sg_io_hdr_t header;
    memset(&header, 0, sizeof header);
    header.interface_id = 'S';
    header.dxfer_direction = sgDirection(command.direction);
    header.cmd_len = command.cdbLength;
    header.mx_sb_len = ScsiSenseMax;
    if (command.direction != ScsiDirection::None) {
        header.dxfer_len = command.length;
        header.dxferp = command.buffer;
    }
    header.cmdp = const_cast<unsigned char*>(command.cdb);
    header.sbp = sense;
    const uint64_t ms = uint64_t(command.timeoutSeconds) * 1000;
    header.timeout = static_cast<unsigned>(std::min<uint64_t>(ms, UINT_MAX));
    return header;
}

void readSgIoHeader(const sg_io_hdr_t& header, const uint8_t* sense, ScsiResult& result)
{
    result.status = header.status;
    const int resid = std::clamp<int>(header.resid, 0, static_cast<int>(std::min<unsigned>(header.dxfer_len, INT_MAX)));
    result.transferred = header.dxfer_len - static_cast<unsigned>(resid);
    result.senseLength = std::min<uint8_t>(header.sb_len_wr, ScsiSenseMax);
    memcpy(result.sense, sense, result.senseLength);
    const unsigned driver = header.driver_status & DriverMask;
    if (header.host_status != 0) {
        result.callOk = false;
        result.error = statusText("host", header.host_status, hostStatusName(header.host_status));
    } else if (driver != 0 && driver != DriverSense) {
        result.callOk = false;
        result.error = statusText("driver", header.driver_status,
                                  driver == DriverTimeout ? "time-out" : "driver error");
    } else {
        result.callOk = true;
    }
}

ScsiResult sendSgIo(int fd, const ScsiCommand& command)
{
    ScsiResult result;
    result.error = checkScsiCommand(command);
    if (!result.error.empty())
        return result;
    // A device that reports more than it moved would otherwise send what the buffer held before.
    if (command.direction == ScsiDirection::In && command.length)
        memset(command.buffer, 0, command.length);
    uint8_t sense[ScsiSenseMax] = {};
    sg_io_hdr_t header = makeSgIoHeader(command, sense);
    const sg_io_hdr_t before = header;
    if (ioctl(fd, SG_IO, &header) < 0)
        result.error = systemText(errno);
    else
        readSgIoHeader(header, sense, result);
    if (!result.callOk) {
        const auto* sent = reinterpret_cast<const uint8_t*>(&before);
        const auto* back = reinterpret_cast<const uint8_t*>(&header);
        result.requestBefore.assign(sent, sent + sizeof before);
        result.requestAfter.assign(back, back + sizeof header);
    }
    return result;
}
