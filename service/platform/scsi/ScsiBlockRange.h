#pragma once
#include <cstdint>

// The logical blocks a command reads or changes, as its CDB names them: [first, end).
struct ScsiBlockRange {
    static constexpr uint64_t ToTheEnd = UINT64_MAX;

    uint64_t first = 0;
    uint64_t end = 0;

    // The LBA and block count where the opcode's group puts them in READ, WRITE, VERIFY, WRITE
    // SAME and the like: the count as written, except that 0 is 256 in a 6-byte CDB.
    static void groupFields(const uint8_t* cdb, uint64_t& lba, uint64_t& count);
    // The blocks of a 16-byte CDB (zero past its length). Commands that touch no block
    // (INQUIRY, TEST UNIT READY, MODE SENSE, ...) give none; a command whose blocks are not
    // read here (UNMAP's list, variable-length CDBs, every unknown opcode) gives every block.
    static ScsiBlockRange ofCommand(const uint8_t* cdb);
    static ScsiBlockRange everyBlock() { return {0, ToTheEnd}; }
    static ScsiBlockRange counted(uint64_t lba, uint64_t count);

    bool empty() const { return first >= end; }
    bool overlaps(const ScsiBlockRange& other) const
    {
        return !empty() && !other.empty() && first < other.end && other.first < end;
    }
};
