#include "VirtualDrive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "ScsiBlockRange.h"
#include "ScsiBytes.h"
#include "SystemText.h"
#include "VirtualCdDrive.h"
#include "VirtualDisk.h"

namespace {

constexpr uint8_t StatusGood = 0x00;
constexpr uint8_t StatusCheckCondition = 0x02;
constexpr uint32_t FixedSenseLength = 18;

constexpr uint16_t VersionSam3 = 0x0060;
constexpr uint16_t VersionSpc3 = 0x0300;

constexpr const char* Vendor = "HALVEX";
constexpr const char* Revision = "1.0";

VirtualDrive::Limits limitsFor(DriveLimits setting)
{
    switch (setting) {
    case DriveLimits::Zero:
        return {0, 0, 0};
    case DriveLimits::Small:
        return {32 * 1024, 9, 0x3};
    case DriveLimits::Large:
        return {16 * 1024 * 1024, 4097, 0x3};
    case DriveLimits::Normal:
        break;
    }
    return {1024 * 1024, 257, 0x3};
}

// Stable across restarts and distinct between machines, so initiators that meet drives of
// several hosts do not take two of them for one.
std::string serialFor(const DriveEntry& entry, uint8_t index)
{
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    uint64_t hash = 0xcbf29ce484222325ull;
    auto mix = [&hash](const std::string& text) {
        for (unsigned char c : text) {
            hash ^= c;
            hash *= 0x100000001b3ull;
        }
        hash ^= 0xFF;
        hash *= 0x100000001b3ull;
    };
    mix(host);
    mix(entry.name);
    mix(entry.image);
    mix(std::to_string(index));
    char text[17];
    snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(hash));
    return text;
}

void putPadded(uint8_t* target, const std::string& text, size_t width)
{
    memset(target, ' ', width);
    memcpy(target, text.data(), std::min(width, text.size()));
}

} // namespace

std::unique_ptr<VirtualDrive> VirtualDrive::create(const DriveEntry& entry, uint8_t port, uint8_t index,
                                                   const std::string& imageFolders, std::string& error,
                                                   ImageKinds kinds)
{
    std::unique_ptr<VirtualDrive> drive;
    if (entry.kind == DriveKind::Disk)
        drive = std::make_unique<VirtualDisk>(entry, port, index);
    else
        drive = std::make_unique<VirtualCdDrive>(entry, port, index);
    if (!drive->openImage(imageFolders, kinds, error))
        return nullptr;
    return drive;
}

VirtualDrive::VirtualDrive(const DriveEntry& entry, uint32_t blockSize, uint8_t port, uint8_t index)
    : m_entry(entry), m_blockSize(blockSize), m_address{port, 0, index, 0}, m_limits(limitsFor(entry.limits))
{
    m_identity.vendor = Vendor;
    m_identity.revision = Revision;
    m_identity.serial = serialFor(entry, index);
    m_identity.busType = BusTypeFileBackedVirtual;
}

VirtualDrive::~VirtualDrive() = default;

bool VirtualDrive::openImage(const std::string& imageFolders, ImageKinds kinds, std::string& error)
{
    if (m_entry.image.empty())
        return true;
    const bool writable = m_entry.kind == DriveKind::Disk && !m_entry.readOnly;
    if (!m_image.open(m_entry.image, writable, imageFolders, kinds, error))
        return false;
    m_blocks = m_image.size() / m_blockSize;
    if (m_blocks == 0) {
        error = "The image '" + m_entry.image + "' holds less than one block of " + std::to_string(m_blockSize) + " bytes";
        return false;
    }
    m_medium = !m_entry.noMedium;
    m_mediaEvent = m_medium ? 2 : 0;
    return true;
}

std::optional<uint32_t> VirtualDrive::deviceNumber() const
{
    constexpr size_t prefix = sizeof "PhysicalDrive" - 1;
    if (m_entry.kind != DriveKind::Disk || m_entry.name.size() <= prefix)
        return std::nullopt;
    return static_cast<uint32_t>(std::stoul(m_entry.name.substr(prefix)));
}

void VirtualDrive::standardInquiry(uint8_t (&data)[StandardInquiryLength]) const
{
    memset(data, 0, sizeof data);
    data[0] = m_identity.peripheralType;
    data[1] = m_identity.removable ? 0x80 : 0x00;
    data[2] = 0x05;   // SPC-3
    data[3] = 0x12;   // HiSup, response data format 2
    data[4] = StandardInquiryLength - 5;
    data[7] = m_entry.kind == DriveKind::Disk ? 0x02 : 0x00;   // CmdQue
    putPadded(data + 8, m_identity.vendor, 8);
    putPadded(data + 16, m_identity.product, 16);
    putPadded(data + 32, m_identity.revision, 4);
}

ScsiResult VirtualDrive::execute(const uint8_t* cdb, uint32_t cdbLength, ScsiDirection direction,
                                 void* buffer, uint32_t length)
{
    ScsiResult result;
    if (!cdb || cdbLength < 6 || cdbLength > 16 || (length && !buffer) || (direction == ScsiDirection::None && length)) {
        result.error = systemText(EINVAL);
        return result;
    }
    if (m_limits.maxTransferLength && length > m_limits.maxTransferLength) {
        result.error = systemText(EINVAL) + " (" + std::to_string(length) + " bytes exceed the adapter's maximum transfer length)";
        return result;
    }
    if (forced(cdb[0], result))
        return result;
    result.callOk = true;
    Request request(result);
    memcpy(request.cdb, cdb, cdbLength);
    if (direction == ScsiDirection::In) {
        request.in = static_cast<uint8_t*>(buffer);
        request.inLength = length;
    } else if (direction == ScsiDirection::Out) {
        request.out = static_cast<const uint8_t*>(buffer);
        request.outLength = length;
    }
    if (takesUnitAttention(cdb[0])) {
        if (const uint8_t asc = m_unitAttention.exchange(0)) {
            checkCondition(request, 6, asc, 0);
            return result;
        }
    }
    if (!commonCommand(request) && !dispatch(request))
        checkCondition(request, 5, 0x20, 0x00);
    return result;
}

bool VirtualDrive::forced(uint8_t opcode, ScsiResult& result) const
{
    if (m_entry.failAll || std::find(m_entry.failOpcodes.begin(), m_entry.failOpcodes.end(), opcode) != m_entry.failOpcodes.end()) {
        result.error = systemText(EIO) + " (forced by the drive map)";
        return true;
    }
    for (const ForcedCheck& check : m_entry.checks) {
        if (check.opcode == opcode) {
            result.callOk = true;
            Request request(result);
            checkCondition(request, check.senseKey, check.asc, check.ascq);
            return true;
        }
    }
    return false;
}

// Commands that never report a pending unit attention, so that an initiator can identify
// the device and learn its state first.
bool VirtualDrive::takesUnitAttention(uint8_t opcode)
{
    switch (opcode) {
    case 0x03:   // REQUEST SENSE reports it as its data
    case 0x12:   // INQUIRY
    case 0x46:   // GET CONFIGURATION
    case 0x4A:   // GET EVENT STATUS NOTIFICATION
        return false;
    default:
        return true;
    }
}

bool VirtualDrive::commonCommand(Request& request)
{
    switch (request.cdb[0]) {
    case 0x00:
        checkMedium(request);
        return true;
    case 0x03:
        requestSense(request);
        return true;
    case 0x12:
        inquiry(request);
        return true;
    case 0x1A:
        modeSense(request, false);
        return true;
    case 0x5A:
        modeSense(request, true);
        return true;
    case 0x15:
        modeSelect(request, false);
        return true;
    case 0x55:
        modeSelect(request, true);
        return true;
    case 0x1B:
        startStop(request);
        return true;
    case 0x1E:
        preventAllow(request);
        return true;
    case 0x25:
        readCapacity10(request);
        return true;
    case 0x08:
    case 0x28:
    case 0xA8:
    case 0x88:
        readCommand(request);
        return true;
    default:
        return false;
    }
}

void VirtualDrive::checkCondition(Request& request, uint8_t key, uint8_t asc, uint8_t ascq)
{
    ScsiResult& result = request.result;
    result.status = StatusCheckCondition;
    result.transferred = 0;
    result.overflow = 0;
    memset(result.sense, 0, sizeof result.sense);
    result.sense[0] = 0x70;
    result.sense[2] = key;
    result.sense[7] = FixedSenseLength - 8;
    result.sense[12] = asc;
    result.sense[13] = ascq;
    result.senseLength = FixedSenseLength;
}

void VirtualDrive::answer(Request& request, const uint8_t* data, uint32_t size, uint32_t allocation)
{
    const uint32_t n = std::min({size, allocation, request.inLength});
    if (n)
        memcpy(request.in, data, n);
    request.result.status = StatusGood;
    request.result.transferred = n;
}

bool VirtualDrive::checkMedium(Request& request) const
{
    if (m_medium)
        return true;
    checkCondition(request, 2, 0x3A, 0x00);
    return false;
}

bool VirtualDrive::checkRange(Request& request, uint64_t lba, uint64_t count) const
{
    if (lba <= m_blocks && count <= m_blocks - lba)
        return true;
    checkCondition(request, 5, 0x21, 0x00);
    return false;
}

uint64_t VirtualDrive::fitting(Request& request, uint64_t bytes, uint32_t room)
{
    if (bytes <= room)
        return bytes;
    request.result.overflow = static_cast<uint32_t>(std::min<uint64_t>(bytes - room, UINT32_MAX));
    return room;
}

void VirtualDrive::readBlocks(Request& request, uint64_t lba, uint64_t count)
{
    const uint64_t bytes = fitting(request, count * m_blockSize, request.inLength);
    if (m_image.readAt(request.in, bytes, lba * m_blockSize) != 0) {
        checkCondition(request, 3, 0x11, 0x00);
        return;
    }
    request.result.transferred = static_cast<uint32_t>(bytes);
}

void VirtualDrive::writeBlocks(Request& request, uint64_t lba, uint64_t count, bool forceUnitAccess)
{
    // A block is written whole or not at all.
    const uint64_t bytes = fitting(request, count * m_blockSize, request.outLength) / m_blockSize * m_blockSize;
    if (m_image.writeAt(request.out, bytes, lba * m_blockSize) != 0 || (forceUnitAccess && m_image.sync() != 0)) {
        checkCondition(request, 3, 0x0C, 0x00);
        return;
    }
    request.result.transferred = static_cast<uint32_t>(bytes);
}

void VirtualDrive::verifyCommand(Request& request)
{
    const uint8_t* cdb = request.cdb;
    uint64_t lba;
    uint64_t count;
    ScsiBlockRange::groupFields(cdb, lba, count);
    const uint8_t byteCheck = (cdb[1] >> 1) & 0x03;
    if ((cdb[1] & 0xE0) || byteCheck > 1) {   // protection information: none kept
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    if (!checkMedium(request) || !checkRange(request, lba, count) || byteCheck == 0)
        return;
    const uint64_t bytes = fitting(request, count * m_blockSize, request.outLength) / m_blockSize * m_blockSize;
    std::vector<uint8_t> block(m_blockSize);
    for (uint64_t i = 0; i < bytes / m_blockSize; ++i) {
        if (m_image.readAt(block.data(), m_blockSize, (lba + i) * m_blockSize) != 0) {
            checkCondition(request, 3, 0x11, 0x00);
            return;
        }
        const uint8_t* given = request.out + i * m_blockSize;
        const auto [mine, theirs] = std::mismatch(block.begin(), block.end(), given);
        if (mine != block.end()) {
            checkCondition(request, 0x0E, 0x1D, 0x00);
            request.result.sense[0] |= 0x80;   // the information field holds the offset of the first difference
            putBe32(request.result.sense + 3, static_cast<uint32_t>(i * m_blockSize + (theirs - given)));
            return;
        }
    }
    request.result.transferred = static_cast<uint32_t>(bytes);
}

void VirtualDrive::synchronize(Request& request)
{
    if (m_image.sync() != 0)
        checkCondition(request, 3, 0x0C, 0x00);
}

void VirtualDrive::inquiry(Request& request)
{
    const uint8_t* cdb = request.cdb;
    const bool evpd = cdb[1] & 0x01;
    const uint32_t allocation = getBe16(cdb + 3);
    if ((cdb[1] & 0x02) || (!evpd && cdb[2])) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    if (evpd) {
        vpdPage(request, cdb[2], allocation);
        return;
    }
    uint8_t standard[StandardInquiryLength];
    standardInquiry(standard);
    uint8_t data[FullInquiryLength] = {};
    memcpy(data, standard, sizeof standard);
    data[4] = FullInquiryLength - 5;
    putBe16(data + 58, VersionSam3);
    putBe16(data + 60, VersionSpc3);
    putBe16(data + 62, commandSetVersion());
    answer(request, data, sizeof data, allocation);
}

uint32_t VirtualDrive::extraVpdPage(uint8_t, uint8_t (&)[64]) const
{
    return 0;
}

const uint8_t* VirtualDrive::extraVpdPages() const
{
    static const uint8_t none[] = {0};
    return none;
}

void VirtualDrive::vpdPage(Request& request, uint8_t page, uint32_t allocation)
{
    uint8_t data[64] = {};
    uint32_t size = 0;
    data[0] = m_identity.peripheralType;
    data[1] = page;
    const std::string& serial = m_identity.serial;
    if (page == 0x00) {
        const uint8_t common[] = {0x00, 0x80, 0x83};
        memcpy(data + 4, common, sizeof common);
        size = 4 + sizeof common;
        for (const uint8_t* extra = extraVpdPages(); *extra; ++extra)
            data[size++] = *extra;
        data[3] = static_cast<uint8_t>(size - 4);
    } else if (page == 0x80) {
        data[3] = static_cast<uint8_t>(serial.size());
        memcpy(data + 4, serial.data(), serial.size());
        size = 4 + static_cast<uint32_t>(serial.size());
    } else if (page == 0x83) {
        // One T10 vendor ID designator of the logical unit: vendor, then the serial number.
        data[4] = 0x02;   // ASCII
        data[5] = 0x01;   // associated with the logical unit, T10 vendor ID
        data[7] = static_cast<uint8_t>(8 + serial.size());
        putPadded(data + 8, m_identity.vendor, 8);
        memcpy(data + 16, serial.data(), serial.size());
        size = 16 + static_cast<uint32_t>(serial.size());
        putBe16(data + 2, static_cast<uint16_t>(size - 4));
    } else {
        size = extraVpdPage(page, data);
    }
    if (size == 0) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    answer(request, data, size, allocation);
}

void VirtualDrive::requestSense(Request& request)
{
    if (request.cdb[1] & 0x01) {   // descriptor format
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    ScsiResult sense;
    Request holder(sense);
    if (const uint8_t asc = m_unitAttention.exchange(0))
        checkCondition(holder, 6, asc, 0);
    else if (!m_medium)
        checkCondition(holder, 2, 0x3A, 0x00);
    else
        checkCondition(holder, 0, 0, 0);
    answer(request, sense.sense, FixedSenseLength, request.cdb[4]);
}

void VirtualDrive::modeSense(Request& request, bool ten)
{
    const uint8_t* cdb = request.cdb;
    const bool dbd = cdb[1] & 0x08;
    const uint8_t control = cdb[2] >> 6;
    const uint8_t code = cdb[2] & 0x3F;
    const uint8_t subpage = cdb[3];
    const uint32_t allocation = ten ? getBe16(cdb + 7) : cdb[4];
    if (control == 3) {
        checkCondition(request, 5, 0x39, 0x00);
        return;
    }
    if (code == 0 || (subpage != 0 && !(code == 0x3F && subpage == 0xFF))) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }

    uint8_t data[256] = {};
    const uint32_t header = ten ? 8 : 4;
    uint32_t size = header;
    if (!dbd) {
        uint8_t* descriptor = data + size;
        if (m_entry.kind == DriveKind::Disk)
            putBe32(descriptor, static_cast<uint32_t>(std::min<uint64_t>(m_blocks, 0xFFFFFFFF)));
        putBe24(descriptor + 5, m_blockSize);
        size += 8;
    }
    const uint8_t single[] = {code, 0};
    const uint8_t* codes = code == 0x3F ? modePageList() : single;
    for (; *codes; ++codes) {
        ModePage page;
        if (!modePage(*codes, page)) {
            checkCondition(request, 5, 0x24, 0x00);
            return;
        }
        if (control == 1)   // changeable values: none are
            memset(page.bytes + 2, 0, page.length - 2);
        memcpy(data + size, page.bytes, page.length);
        size += page.length;
    }
    if (ten) {
        putBe16(data, static_cast<uint16_t>(size - 2));
        data[3] = deviceSpecificParameter();
        putBe16(data + 6, dbd ? 0 : 8);
    } else {
        data[0] = static_cast<uint8_t>(size - 1);
        data[2] = deviceSpecificParameter();
        data[3] = dbd ? 0 : 8;
    }
    answer(request, data, size, allocation);
}

// No mode parameter is changeable: a parameter list is accepted when it is well formed and
// repeats the current values.
void VirtualDrive::modeSelect(Request& request, bool ten)
{
    const uint8_t* cdb = request.cdb;
    const uint32_t length = ten ? getBe16(cdb + 7) : cdb[4];
    if (cdb[1] & 0x01) {   // save pages
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    if (length > request.outLength) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    if (length == 0 || checkModePages(request, request.out, length))
        request.result.transferred = length;
}

bool VirtualDrive::checkModePages(Request& request, const uint8_t* list, uint32_t length) const
{
    const bool ten = request.cdb[0] == 0x55;
    const uint32_t header = ten ? 8 : 4;
    if (length < header) {
        checkCondition(request, 5, 0x1A, 0x00);
        return false;
    }
    const uint32_t descriptors = ten ? getBe16(list + 6) : list[3];
    if (descriptors != 0 && descriptors != 8) {
        checkCondition(request, 5, 0x26, 0x00);
        return false;
    }
    if (header + descriptors > length) {
        checkCondition(request, 5, 0x1A, 0x00);
        return false;
    }
    if (descriptors == 8) {
        const uint32_t blockLength = getBe24(list + header + 5);
        if (blockLength != 0 && blockLength != m_blockSize) {
            checkCondition(request, 5, 0x26, 0x00);
            return false;
        }
    }
    for (uint32_t offset = header + descriptors; offset < length;) {
        if (length - offset < 2 || list[offset + 1] > length - offset - 2) {
            checkCondition(request, 5, 0x1A, 0x00);
            return false;
        }
        const uint8_t* given = list + offset;
        ModePage current;
        if ((given[0] & 0x40) || !modePage(given[0] & 0x3F, current) || current.length != given[1] + 2
            || memcmp(given + 2, current.bytes + 2, given[1]) != 0) {
            checkCondition(request, 5, 0x26, 0x00);
            return false;
        }
        offset += 2 + given[1];
    }
    return true;
}

void VirtualDrive::startStop(Request& request)
{
    const bool loadEject = request.cdb[4] & 0x02;
    const bool start = request.cdb[4] & 0x01;
    // A power condition change ignores LOEJ and START: it must not eject the medium.
    const uint8_t powerCondition = request.cdb[4] >> 4;
    if (!loadEject || powerCondition != 0)
        return;
    if (!m_identity.removable) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    if (!start) {
        if (m_prevented) {
            checkCondition(request, 5, 0x53, 0x02);
            return;
        }
        if (m_medium.exchange(false))
            m_mediaEvent = 3;
        return;
    }
    if (m_image.isOpen() && !m_medium.exchange(true)) {
        m_mediaEvent = 2;
        m_unitAttention = 0x28;
    }
}

void VirtualDrive::preventAllow(Request& request)
{
    m_prevented = request.cdb[4] & 0x01;
}

void VirtualDrive::readCapacity10(Request& request)
{
    if (!checkMedium(request))
        return;
    uint8_t data[8];
    putBe32(data, static_cast<uint32_t>(std::min<uint64_t>(m_blocks - 1, 0xFFFFFFFF)));
    putBe32(data + 4, m_blockSize);
    answer(request, data, sizeof data, sizeof data);
}

void VirtualDrive::readCommand(Request& request)
{
    const uint8_t* cdb = request.cdb;
    uint64_t lba;
    uint64_t count;
    ScsiBlockRange::groupFields(cdb, lba, count);
    if (cdb[0] != 0x08 && (cdb[1] & 0xE0)) {   // protection information: none kept
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    if (checkMedium(request) && checkRange(request, lba, count))
        readBlocks(request, lba, count);
}
