#pragma once
#include <cstdint>

// Big-endian fields of CDBs and SCSI data.
inline uint16_t getBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t getBe24(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2]; }
inline uint32_t getBe32(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 24 | getBe24(p + 1); }
inline uint64_t getBe64(const uint8_t* p) { return static_cast<uint64_t>(getBe32(p)) << 32 | getBe32(p + 4); }

inline void putBe16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v >> 8); p[1] = static_cast<uint8_t>(v); }
inline void putBe24(uint8_t* p, uint32_t v) { p[0] = static_cast<uint8_t>(v >> 16); putBe16(p + 1, static_cast<uint16_t>(v)); }
inline void putBe32(uint8_t* p, uint32_t v) { putBe16(p, static_cast<uint16_t>(v >> 16)); putBe16(p + 2, static_cast<uint16_t>(v)); }
inline void putBe64(uint8_t* p, uint64_t v) { putBe32(p, static_cast<uint32_t>(v >> 32)); putBe32(p + 4, static_cast<uint32_t>(v)); }
