#include "ScsiBlockRange.h"

#include "ScsiBytes.h"

namespace {

enum class Blocks {
    None,
    Counted,
    // A count of 0 reaches to the last block.
    ZeroToTheEnd,
    CompareAndWrite,
    ReadCd,
    Every,
};

Blocks blocksOf(const uint8_t* cdb)
{
    switch (cdb[0]) {
    case 0x00: // TEST UNIT READY
    case 0x03: // REQUEST SENSE
    case 0x12: // INQUIRY
    case 0x1A: // MODE SENSE(6)
    case 0x25: // READ CAPACITY(10)
    case 0x4A: // GET EVENT STATUS NOTIFICATION
    case 0x5A: // MODE SENSE(10)
    case 0xA0: // REPORT LUNS
    case 0xA3: // MAINTENANCE IN: the REPORT commands
        return Blocks::None;
    case 0x9E: // SERVICE ACTION IN(16): READ CAPACITY(16) touches no block
        return (cdb[1] & 0x1F) == 0x10 ? Blocks::None : Blocks::Every;
    case 0x08: // READ(6)
    case 0x0A: // WRITE(6)
    case 0x28: // READ(10)
    case 0x2A: // WRITE(10)
    case 0x2E: // WRITE AND VERIFY(10)
    case 0x2F: // VERIFY(10)
    case 0x88: // READ(16)
    case 0x8A: // WRITE(16)
    case 0x8B: // ORWRITE(16)
    case 0x8E: // WRITE AND VERIFY(16)
    case 0x8F: // VERIFY(16)
    case 0xA8: // READ(12)
    case 0xAA: // WRITE(12)
    case 0xAE: // WRITE AND VERIFY(12)
    case 0xAF: // VERIFY(12)
        return Blocks::Counted;
    case 0x34: // PRE-FETCH(10)
    case 0x35: // SYNCHRONIZE CACHE(10)
    case 0x41: // WRITE SAME(10)
    case 0x90: // PRE-FETCH(16)
    case 0x91: // SYNCHRONIZE CACHE(16)
    case 0x93: // WRITE SAME(16)
        return Blocks::ZeroToTheEnd;
    case 0x89:
        return Blocks::CompareAndWrite;
    case 0xBE:
        return Blocks::ReadCd;
    default:
        return Blocks::Every;
    }
}

}

void ScsiBlockRange::groupFields(const uint8_t* cdb, uint64_t& lba, uint64_t& count)
{
    switch (cdb[0] >> 5) {
    case 0:
        lba = getBe24(cdb + 1) & 0x1FFFFF;
        count = cdb[4] ? cdb[4] : 256;
        break;
    case 1:
    case 2:
        lba = getBe32(cdb + 2);
        count = getBe16(cdb + 7);
        break;
    case 5:
        lba = getBe32(cdb + 2);
        count = getBe32(cdb + 6);
        break;
    default:
        lba = getBe64(cdb + 2);
        count = getBe32(cdb + 10);
        break;
    }
}

ScsiBlockRange ScsiBlockRange::counted(uint64_t lba, uint64_t count)
{
    return {lba, count > ToTheEnd - lba ? ToTheEnd : lba + count};
}

ScsiBlockRange ScsiBlockRange::ofCommand(const uint8_t* cdb)
{
    uint64_t lba = 0;
    uint64_t count = 0;
    switch (blocksOf(cdb)) {
    case Blocks::None:
        return {};
    case Blocks::Counted:
        groupFields(cdb, lba, count);
        return counted(lba, count);
    case Blocks::ZeroToTheEnd:
        groupFields(cdb, lba, count);
        return count ? counted(lba, count) : ScsiBlockRange{lba, ToTheEnd};
    case Blocks::CompareAndWrite:
        return counted(getBe64(cdb + 2), cdb[13]);
    case Blocks::ReadCd:
        return counted(getBe32(cdb + 2), getBe24(cdb + 6));
    case Blocks::Every:
        break;
    }
    return everyBlock();
}
