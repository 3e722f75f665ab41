#include "VirtualDisk.h"

#include <algorithm>
#include <vector>

#include "ScsiBlockRange.h"
#include "ScsiBytes.h"
#include "VirtualDiskCommands.h"

namespace {

constexpr uint16_t VersionSbc3 = 0x04C0;
constexpr uint32_t TimeoutsDescriptorLength = 12;

// The command timeouts descriptor of REPORT SUPPORTED OPERATION CODES: no timeouts given.
void putTimeouts(std::vector<uint8_t>& data)
{
    data.insert(data.end(), {0x00, 0x0A});
    data.resize(data.size() + TimeoutsDescriptorLength - 2, 0);
}

} // namespace

VirtualDisk::VirtualDisk(const DriveEntry& entry, uint8_t port, uint8_t index)
    : VirtualDrive(entry, BlockSize, port, index)
{
    m_identity.peripheralType = 0;
    m_identity.removable = false;
    m_identity.product = "Virtual Disk";
}

bool VirtualDisk::dispatch(Request& request)
{
    switch (request.cdb[0]) {
    case 0x9E:
        return serviceActionIn(request);
    case 0xA3:
        if ((request.cdb[1] & 0x1F) != 0x0C)
            return false;
        reportOperationCodes(request);
        return true;
    case 0x0A:
    case 0x2A:
    case 0xAA:
    case 0x8A:
    case 0x2E:   // WRITE AND VERIFY: what is written is what the image holds
    case 0xAE:
    case 0x8E:
        writeCommand(request);
        return true;
    case 0x2F:
    case 0xAF:
    case 0x8F:
        verifyCommand(request);
        return true;
    case 0x41:
    case 0x93:
        writeSame(request);
        return true;
    case 0x8B:
        orWrite(request);
        return true;
    case 0x34:
    case 0x90:
        preFetch(request);
        return true;
    case 0x35:
    case 0x91:
        synchronizeCache(request);
        return true;
    default:
        return false;
    }
}

bool VirtualDisk::serviceActionIn(Request& request)
{
    switch (request.cdb[1] & 0x1F) {
    case 0x10:
        readCapacity16(request);
        break;
    case 0x12:
        getLbaStatus(request);
        break;
    default:
        checkCondition(request, 5, 0x24, 0x00);
        break;
    }
    return true;
}

uint16_t VirtualDisk::commandSetVersion() const
{
    return VersionSbc3;
}

const uint8_t* VirtualDisk::modePageList() const
{
    static const uint8_t pages[] = {0x08, 0x0A, 0};
    return pages;
}

bool VirtualDisk::modePage(uint8_t code, ModePage& page) const
{
    uint8_t* p = page.bytes;
    switch (code) {
    case 0x08:   // caching: writes go to the page cache until SYNCHRONIZE CACHE
        page.length = 20;
        p[1] = 0x12;
        p[2] = readOnly() ? 0x00 : 0x04;   // WCE
        break;
    case 0x0A:   // control
        page.length = 12;
        p[1] = 0x0A;
        break;
    default:
        return false;
    }
    p[0] = code;
    return true;
}

uint8_t VirtualDisk::deviceSpecificParameter() const
{
    return (readOnly() ? 0x80 : 0x00) | 0x10;   // write protect; DPO and FUA supported
}

const uint8_t* VirtualDisk::extraVpdPages() const
{
    static const uint8_t pages[] = {0xB0, 0};
    return pages;
}

uint32_t VirtualDisk::extraVpdPage(uint8_t page, uint8_t (&data)[64]) const
{
    if (page != 0xB0)
        return 0;
    putBe16(data + 2, 0x3C);
    const uint32_t maxBlocks = limits().maxTransferLength / BlockSize;
    putBe32(data + 8, maxBlocks);    // maximum transfer length
    putBe32(data + 12, maxBlocks);   // optimal transfer length
    return 64;
}

void VirtualDisk::readCapacity16(Request& request)
{
    if (!checkMedium(request))
        return;
    uint8_t data[32] = {};
    putBe64(data, blockCount() - 1);
    putBe32(data + 8, BlockSize);
    answer(request, data, sizeof data, getBe32(request.cdb + 10));
}

void VirtualDisk::getLbaStatus(Request& request)
{
    const uint64_t lba = getBe64(request.cdb + 2);
    if (!checkMedium(request))
        return;
    if (lba >= blockCount()) {
        checkCondition(request, 5, 0x21, 0x00);
        return;
    }
    uint8_t data[24] = {};
    putBe32(data, sizeof data - 4);
    putBe64(data + 8, lba);
    putBe32(data + 16, static_cast<uint32_t>(std::min<uint64_t>(blockCount() - lba, 0xFFFFFFFF)));
    // provisioning status 0: mapped
    answer(request, data, sizeof data, getBe32(request.cdb + 10));
}

void VirtualDisk::reportOperationCodes(Request& request)
{
    const uint8_t* cdb = request.cdb;
    const bool timeouts = cdb[2] & 0x80;
    const uint8_t options = cdb[2] & 0x07;
    const uint8_t opcode = cdb[3];
    const uint16_t serviceAction = getBe16(cdb + 4);
    std::vector<uint8_t> data;
    if (options == 0) {
        uint32_t count;
        const VirtualDiskCommand* commands = virtualDiskCommands(count);
        data.resize(4);
        for (uint32_t i = 0; i < count; ++i) {
            const VirtualDiskCommand& c = commands[i];
            data.insert(data.end(), {c.opcode, 0, static_cast<uint8_t>(c.serviceAction >> 8), static_cast<uint8_t>(c.serviceAction),
                                     0, static_cast<uint8_t>((timeouts ? 0x02 : 0) | (c.hasServiceAction ? 0x01 : 0)), 0, c.cdbLength});
            if (timeouts)
                putTimeouts(data);
        }
        putBe32(data.data(), static_cast<uint32_t>(data.size() - 4));
        answer(request, data.data(), static_cast<uint32_t>(data.size()), getBe32(cdb + 6));
        return;
    }
    if (options > 3) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    const VirtualDiskCommand* command = findVirtualDiskCommand(opcode, serviceAction);
    // Options 1 name an opcode without service actions, 2 one with them; 3 either.
    if (command && ((options == 1 && command->hasServiceAction) || (options == 2 && !command->hasServiceAction))) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    data.resize(4);
    if (command) {
        data[1] = static_cast<uint8_t>((timeouts ? 0x80 : 0) | 0x03);   // supported as the standard says
        putBe16(data.data() + 2, command->cdbLength);
        data.insert(data.end(), command->usage, command->usage + command->cdbLength);
        if (timeouts)
            putTimeouts(data);
    } else {
        data[1] = 0x01;   // not supported
    }
    answer(request, data.data(), static_cast<uint32_t>(data.size()), getBe32(cdb + 6));
}

bool VirtualDisk::writable(Request& request, uint64_t lba, uint64_t count)
{
    if (!checkMedium(request))
        return false;
    if (readOnly()) {
        checkCondition(request, 7, 0x27, 0x00);
        return false;
    }
    return checkRange(request, lba, count);
}

void VirtualDisk::writeCommand(Request& request)
{
    const uint8_t* cdb = request.cdb;
    uint64_t lba;
    uint64_t count;
    ScsiBlockRange::groupFields(cdb, lba, count);
    const bool sixByte = cdb[0] == 0x0A;
    if (!sixByte && (cdb[1] & 0xE0)) {   // protection information: none kept
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    if (writable(request, lba, count))
        writeBlocks(request, lba, count, !sixByte && (cdb[1] & 0x08));
}

// One block of data-out written to every block of the range; 0 blocks reach to the last block.
// UNMAP, ANCHOR and NDOB ask for what a fully provisioned disk without them cannot do.
void VirtualDisk::writeSame(Request& request)
{
    const uint8_t* cdb = request.cdb;
    uint64_t lba;
    uint64_t count;
    ScsiBlockRange::groupFields(cdb, lba, count);
    if (cdb[1] & 0xF9) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    if (count == 0 && lba <= blockCount())
        count = blockCount() - lba;
    if (!writable(request, lba, count))
        return;
    if (request.outLength < BlockSize) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    constexpr uint64_t ChunkBlocks = 128;
    std::vector<uint8_t> chunk(std::min(count, ChunkBlocks) * BlockSize);
    for (size_t offset = 0; offset < chunk.size(); offset += BlockSize)
        std::copy_n(request.out, BlockSize, chunk.begin() + static_cast<std::ptrdiff_t>(offset));
    for (uint64_t done = 0; done < count;) {
        const uint64_t blocks = std::min(count - done, ChunkBlocks);
        if (image().writeAt(chunk.data(), blocks * BlockSize, (lba + done) * BlockSize) != 0) {
            checkCondition(request, 3, 0x0C, 0x00);
            return;
        }
        done += blocks;
    }
    request.result.transferred = BlockSize;
}

void VirtualDisk::orWrite(Request& request)
{
    const uint8_t* cdb = request.cdb;
    uint64_t lba;
    uint64_t count;
    ScsiBlockRange::groupFields(cdb, lba, count);
    if (cdb[1] & 0xE0) {   // protection information: none kept
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    if (!writable(request, lba, count))
        return;
    const uint64_t bytes = count * BlockSize;
    if (bytes > request.outLength) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    std::vector<uint8_t> blocks(bytes);
    std::lock_guard lock(m_orWriteLock);
    if (image().readAt(blocks.data(), bytes, lba * BlockSize) != 0) {
        checkCondition(request, 3, 0x11, 0x00);
        return;
    }
    for (uint64_t i = 0; i < bytes; ++i)
        blocks[i] |= request.out[i];
    if (image().writeAt(blocks.data(), bytes, lba * BlockSize) != 0 || ((cdb[1] & 0x08) && image().sync() != 0)) {
        checkCondition(request, 3, 0x0C, 0x00);
        return;
    }
    request.result.transferred = static_cast<uint32_t>(bytes);
}

// The image's blocks are in the host's page cache or read on demand: nothing to fetch.
void VirtualDisk::preFetch(Request& request)
{
    uint64_t lba;
    uint64_t count;
    ScsiBlockRange::groupFields(request.cdb, lba, count);
    if (checkMedium(request))
        checkRange(request, lba, count);
}

void VirtualDisk::synchronizeCache(Request& request)
{
    const uint8_t* cdb = request.cdb;
    const bool ten = cdb[0] == 0x35;
    const uint64_t lba = ten ? getBe32(cdb + 2) : getBe64(cdb + 2);
    const uint64_t count = ten ? getBe16(cdb + 7) : getBe32(cdb + 10);
    if (checkMedium(request) && checkRange(request, lba, count))
        synchronize(request);
}
