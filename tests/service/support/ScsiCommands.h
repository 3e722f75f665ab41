#pragma once
#include <cstdint>
#include <vector>

// CDBs and parameter lists the tests send.
namespace cmd {

using Bytes = std::vector<uint8_t>;

inline void putBe(uint8_t* p, uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, value >>= 8)
        p[i] = static_cast<uint8_t>(value);
}

inline Bytes testUnitReady() { return Bytes(6, 0); }
inline Bytes inquiry(uint8_t length = 36) { return {0x12, 0, 0, 0, length, 0}; }
inline Bytes reserve6(uint8_t byte1 = 0) { return {0x16, byte1, 0, 0, 0, 0}; }
inline Bytes release6() { return {0x17, 0, 0, 0, 0, 0}; }
inline Bytes reserve10(uint8_t byte1 = 0) { return {0x56, byte1, 0, 0, 0, 0, 0, 0, 0, 0}; }

inline Bytes reportLuns(uint32_t allocation)
{
    Bytes cdb(12, 0);
    cdb[0] = 0xA0;
    putBe(&cdb[6], allocation, 4);
    return cdb;
}

inline Bytes rw10(uint8_t op, uint32_t lba, uint16_t blocks)
{
    Bytes cdb(10, 0);
    cdb[0] = op;
    putBe(&cdb[2], lba, 4);
    putBe(&cdb[7], blocks, 2);
    return cdb;
}
inline Bytes read10(uint32_t lba, uint16_t blocks) { return rw10(0x28, lba, blocks); }
inline Bytes write10(uint32_t lba, uint16_t blocks) { return rw10(0x2A, lba, blocks); }

inline Bytes prIn(uint8_t action, uint16_t allocation)
{
    Bytes cdb(10, 0);
    cdb[0] = 0x5E;
    cdb[1] = action;
    putBe(&cdb[7], allocation, 2);
    return cdb;
}

inline Bytes prOut(uint8_t action, uint8_t type = 0, uint16_t listLength = 24)
{
    Bytes cdb(10, 0);
    cdb[0] = 0x5F;
    cdb[1] = action;
    cdb[2] = type;
    putBe(&cdb[7], listLength, 2);
    return cdb;
}

inline Bytes prOutParams(uint64_t key, uint64_t actionKey, bool aptpl = false, size_t length = 24)
{
    Bytes params(length, 0);
    putBe(&params[0], key, 8);
    putBe(&params[8], actionKey, 8);
    if (length > 20)
        params[20] = aptpl ? 1 : 0;
    return params;
}

}
