#pragma once
#include <cstdint>

// The commands the virtual disk answers, as REPORT SUPPORTED OPERATION CODES lists them: the
// CDB usage data has a bit set for every CDB bit that the disk looks at.
struct VirtualDiskCommand {
    uint8_t opcode;
    uint16_t serviceAction;
    bool hasServiceAction;
    uint8_t cdbLength;
    uint8_t usage[16];
};

// The table, in opcode order; count set to its length.
const VirtualDiskCommand* virtualDiskCommands(uint32_t& count);
// The entry of opcode (and of serviceAction, when the opcode has service actions); null when
// the disk does not answer it.
const VirtualDiskCommand* findVirtualDiskCommand(uint8_t opcode, uint16_t serviceAction);
