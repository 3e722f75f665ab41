#pragma once
#include <cstdint>
#include <cstring>

#include "PduHeaders.h"
#include "ScsiBytes.h"

constexpr uint32_t ReservedTag = 0xFFFFFFFF;

enum PduOpcode : uint8_t {
    OpNopOut = 0x00,
    OpScsiCmd = 0x01,
    OpTaskMgmtReq = 0x02,
    OpLoginReq = 0x03,
    OpTextReq = 0x04,
    OpDataOut = 0x05,
    OpLogoutReq = 0x06,
    OpSnackReq = 0x10,
    OpNopIn = 0x20,
    OpScsiRsp = 0x21,
    OpTaskMgmtRsp = 0x22,
    OpLoginRsp = 0x23,
    OpTextRsp = 0x24,
    OpDataIn = 0x25,
    OpLogoutRsp = 0x26,
    OpR2T = 0x31,
    OpAsyncMsg = 0x32,
    OpReject = 0x3F,
};

constexpr uint8_t PduImmediateBit = 0x40;
constexpr uint8_t PduFinalBit = 0x80;

// Bytes that pad a data segment of `length` to a multiple of 4, and a source of zeros for them.
inline uint32_t padLength(uint32_t length) { return (4 - length % 4) % 4; }
inline const uint8_t PduZeroPadding[4] = {};

inline const RequestBhs& pduRequest(const uint8_t* bhs) { return pduHeader<RequestBhs>(bhs); }
inline uint8_t pduOpcode(const uint8_t* bhs) { return pduRequest(bhs).opcode & 0x3F; }
inline bool pduImmediate(const uint8_t* bhs) { return pduRequest(bhs).opcode & PduImmediateBit; }
inline uint32_t pduDataLength(const uint8_t* bhs) { return pduRequest(bhs).dataSegmentLength; }
inline uint32_t pduPaddedDataLength(const uint8_t* bhs) { return (pduDataLength(bhs) + 3) & ~3u; }
inline uint32_t pduItt(const uint8_t* bhs) { return pduRequest(bhs).itt; }
inline uint32_t pduCmdSn(const uint8_t* bhs) { return pduRequest(bhs).cmdSn; }
inline uint32_t pduExpStatSn(const uint8_t* bhs) { return pduRequest(bhs).expStatSn; }

// Serial-number order of RFC 1982 for 32-bit CmdSN and StatSN values.
inline int32_t snDiff(uint32_t a, uint32_t b) { return int32_t(a - b); }
