#pragma once
#include <scsi/sg.h>

#include "ScsiDeviceInfo.h"
#include "ScsiTypes.h"

// The SG_IO request header for one command. The command's CDB and buffer and the sense area
// (ScsiSenseMax bytes) stay the caller's and must outlive the request.
sg_io_hdr_t makeSgIoHeader(const ScsiCommand& command, uint8_t* sense);

// Reads a header that SG_IO completed into result (callOk, status, transferred, sense); a
// transport or driver failure makes callOk false with its reason in error.
void readSgIoHeader(const sg_io_hdr_t& header, const uint8_t* sense, ScsiResult& result);

// Why a command cannot be sent at all, or empty when it can.
std::string checkScsiCommand(const ScsiCommand& command);

// Sends one command with SG_IO on an open node.
ScsiResult sendSgIo(int fd, const ScsiCommand& command);
