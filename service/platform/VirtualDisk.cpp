#include "VirtualDisk.h"

#include "ScsiBytes.h"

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
        if ((request.cdb[1] & 0x1F) == 0x10)
            readCapacity16(request);
        else
            checkCondition(request, 5, 0x24, 0x00);
        return true;
    case 0x0A:
    case 0x2A:
    case 0xAA:
    case 0x8A:
        writeCommand(request);
        return true;
    case 0x35:
    case 0x91:
        synchronizeCache(request);
        return true;
    default:
        return false;
    }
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

void VirtualDisk::writeCommand(Request& request)
{
    const uint8_t* cdb = request.cdb;
    uint64_t lba;
    uint64_t count;
    blockRange(cdb, lba, count);
    const bool sixByte = cdb[0] == 0x0A;
    if (!sixByte && (cdb[1] & 0xE0)) {   // protection information: none kept
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    if (!checkMedium(request))
        return;
    if (readOnly()) {
        checkCondition(request, 7, 0x27, 0x00);
        return;
    }
    if (checkRange(request, lba, count))
        writeBlocks(request, lba, count, !sixByte && (cdb[1] & 0x08));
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
