#include "VirtualDiskCommands.h"

#include <iterator>

namespace {

constexpr uint8_t F = 0xFF;

// Byte 1 of the block commands: 0x18 DPO and FUA; 0x12 DPO and BYTCHK; 0x1F a service action.
const VirtualDiskCommand Commands[] = {
    {0x00, 0, false, 6, {0x00, 0, 0, 0, 0, 0}},                                   // TEST UNIT READY
    {0x03, 0, false, 6, {0x03, 0x01, 0, 0, F, 0}},                                // REQUEST SENSE
    {0x08, 0, false, 6, {0x08, 0x1F, F, F, F, 0}},                                // READ(6)
    {0x0A, 0, false, 6, {0x0A, 0x1F, F, F, F, 0}},                                // WRITE(6)
    {0x12, 0, false, 6, {0x12, 0x01, F, F, F, 0}},                                // INQUIRY
    {0x15, 0, false, 6, {0x15, 0x11, 0, 0, F, 0}},                                // MODE SELECT(6)
    {0x1A, 0, false, 6, {0x1A, 0x08, F, F, F, 0}},                                // MODE SENSE(6)
    {0x1B, 0, false, 6, {0x1B, 0, 0, 0, 0xF3, 0}},                                // START STOP UNIT
    {0x1E, 0, false, 6, {0x1E, 0, 0, 0, 0x01, 0}},                                // PREVENT ALLOW MEDIUM REMOVAL
    {0x25, 0, false, 10, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}},                      // READ CAPACITY(10)
    {0x28, 0, false, 10, {0x28, 0xF8, F, F, F, F, 0, F, F, 0}},                   // READ(10)
    {0x2A, 0, false, 10, {0x2A, 0xF8, F, F, F, F, 0, F, F, 0}},                   // WRITE(10)
    {0x2E, 0, false, 10, {0x2E, 0xF2, F, F, F, F, 0, F, F, 0}},                   // WRITE AND VERIFY(10)
    {0x2F, 0, false, 10, {0x2F, 0xF6, F, F, F, F, 0, F, F, 0}},                   // VERIFY(10)
    {0x34, 0, false, 10, {0x34, 0x02, F, F, F, F, 0, F, F, 0}},                   // PRE-FETCH(10)
    {0x35, 0, false, 10, {0x35, 0, F, F, F, F, 0, F, F, 0}},                      // SYNCHRONIZE CACHE(10)
    {0x41, 0, false, 10, {0x41, 0xF8, F, F, F, F, 0, F, F, 0}},                   // WRITE SAME(10)
    {0x55, 0, false, 10, {0x55, 0x11, 0, 0, 0, 0, 0, F, F, 0}},                   // MODE SELECT(10)
    {0x5A, 0, false, 10, {0x5A, 0x08, F, F, 0, 0, 0, F, F, 0}},                   // MODE SENSE(10)
    {0x88, 0, false, 16, {0x88, 0xF8, F, F, F, F, F, F, F, F, F, F, F, F, 0, 0}}, // READ(16)
    {0x8A, 0, false, 16, {0x8A, 0xF8, F, F, F, F, F, F, F, F, F, F, F, F, 0, 0}}, // WRITE(16)
    {0x8B, 0, false, 16, {0x8B, 0xF8, F, F, F, F, F, F, F, F, F, F, F, F, 0, 0}}, // ORWRITE(16)
    {0x8E, 0, false, 16, {0x8E, 0xF2, F, F, F, F, F, F, F, F, F, F, F, F, 0, 0}}, // WRITE AND VERIFY(16)
    {0x8F, 0, false, 16, {0x8F, 0xF6, F, F, F, F, F, F, F, F, F, F, F, F, 0, 0}}, // VERIFY(16)
    {0x90, 0, false, 16, {0x90, 0x02, F, F, F, F, F, F, F, F, F, F, F, F, 0, 0}}, // PRE-FETCH(16)
    {0x91, 0, false, 16, {0x91, 0, F, F, F, F, F, F, F, F, F, F, F, F, 0, 0}},    // SYNCHRONIZE CACHE(16)
    {0x93, 0, false, 16, {0x93, 0xF9, F, F, F, F, F, F, F, F, F, F, F, F, 0, 0}}, // WRITE SAME(16)
    {0x9E, 0x10, true, 16, {0x9E, 0x1F, 0, 0, 0, 0, 0, 0, 0, 0, F, F, F, F, 0, 0}},   // READ CAPACITY(16)
    {0x9E, 0x12, true, 16, {0x9E, 0x1F, F, F, F, F, F, F, F, F, F, F, F, F, 0, 0}},   // GET LBA STATUS
    {0xA3, 0x0C, true, 12, {0xA3, 0x1F, 0x87, F, F, F, F, F, F, F, 0, 0}},            // REPORT SUPPORTED OPERATION CODES
    {0xA8, 0, false, 12, {0xA8, 0xF8, F, F, F, F, F, F, F, F, 0, 0}},             // READ(12)
    {0xAA, 0, false, 12, {0xAA, 0xF8, F, F, F, F, F, F, F, F, 0, 0}},             // WRITE(12)
    {0xAE, 0, false, 12, {0xAE, 0xF2, F, F, F, F, F, F, F, F, 0, 0}},             // WRITE AND VERIFY(12)
    {0xAF, 0, false, 12, {0xAF, 0xF6, F, F, F, F, F, F, F, F, 0, 0}},             // VERIFY(12)
};

} // namespace

const VirtualDiskCommand* virtualDiskCommands(uint32_t& count)
{
    count = static_cast<uint32_t>(std::size(Commands));
    return Commands;
}

const VirtualDiskCommand* findVirtualDiskCommand(uint8_t opcode, uint16_t serviceAction)
{
    for (const VirtualDiskCommand& command : Commands) {
        if (command.opcode == opcode && (!command.hasServiceAction || command.serviceAction == serviceAction))
            return &command;
    }
    return nullptr;
}
