#include "VirtualCdDrive.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "ScsiBytes.h"

namespace {

constexpr uint16_t ProfileCdRom = 0x0008;
constexpr uint16_t ProfileCdR = 0x0009;
constexpr uint16_t ProfileCdRw = 0x000A;
constexpr uint16_t ProfileDvdRom = 0x0010;
constexpr uint16_t ProfileDvdR = 0x0011;
constexpr uint16_t ProfileDvdRam = 0x0012;
constexpr uint16_t ProfileDvdPlusRw = 0x001A;
constexpr uint16_t ProfileDvdPlusR = 0x001B;

constexpr uint16_t VersionMmc5 = 0x0420;

constexpr uint8_t AdrControlData = 0x14;   // ADR 1 (position), control 4 (data track)
constexpr uint8_t LeadOut = 0xAA;
constexpr uint32_t PregapFrames = 150;

// Logical block to minute/second/frame; minutes beyond 255 (long DVDs) are capped.
void putMsf(uint8_t* target, uint64_t lba)
{
    const uint64_t frames = lba + PregapFrames;
    target[0] = static_cast<uint8_t>(std::min<uint64_t>(frames / (60 * 75), 0xFF));
    target[1] = static_cast<uint8_t>(frames / 75 % 60);
    target[2] = static_cast<uint8_t>(frames % 75);
}

void putAddress(uint8_t* target, uint64_t lba, bool msf)
{
    if (msf) {
        target[0] = 0;
        putMsf(target + 1, lba);
    } else {
        putBe32(target, static_cast<uint32_t>(std::min<uint64_t>(lba, 0xFFFFFFFF)));
    }
}

struct Feature {
    uint16_t code;
    uint8_t versionFlags;   // version << 2 | persistent << 1 | current
    std::vector<uint8_t> data;
};

} // namespace

VirtualCdDrive::VirtualCdDrive(const DriveEntry& entry, uint8_t port, uint8_t index)
    : VirtualDrive(entry, BlockSize, port, index)
{
    m_identity.peripheralType = 5;
    m_identity.removable = true;
    m_identity.product = entry.kind == DriveKind::DvdRom ? "Virtual DVD-ROM" : "Virtual CD-ROM";
}

uint16_t VirtualCdDrive::currentProfile() const
{
    if (!mediumPresent())
        return 0;
    return kind() == DriveKind::DvdRom ? ProfileDvdRom : ProfileCdRom;
}

bool VirtualCdDrive::dispatch(Request& request)
{
    switch (request.cdb[0]) {
    case 0x43:
        readToc(request);
        return true;
    case 0x46:
        getConfiguration(request);
        return true;
    case 0x4A:
        eventStatus(request);
        return true;
    case 0x51:
        discInformation(request);
        return true;
    case 0x52:
        trackInformation(request);
        return true;
    case 0x2F:
        verifyCommand(request);
        return true;
    default:
        return false;
    }
}

uint16_t VirtualCdDrive::commandSetVersion() const
{
    return VersionMmc5;
}

const uint8_t* VirtualCdDrive::modePageList() const
{
    static const uint8_t pages[] = {0x08, 0x0A, 0x2A, 0};
    return pages;
}

bool VirtualCdDrive::modePage(uint8_t code, ModePage& page) const
{
    uint8_t* p = page.bytes;
    switch (code) {
    case 0x08:   // caching: no write cache
        page.length = 20;
        p[1] = 0x12;
        break;
    case 0x0A:   // control
        page.length = 12;
        p[1] = 0x0A;
        break;
    case 0x2A: {   // capabilities and mechanical status
        const uint32_t recorder = entry().recorder;
        page.length = 26;
        p[1] = 0x18;
        p[2] = 0x03 | (kind() == DriveKind::DvdRom ? 0x38 : 0x00);   // CD-R/RW read; DVD-ROM/-R/-RAM read
        p[3] = (recorder & RecorderCdR ? 0x01 : 0) | (recorder & RecorderCdRw ? 0x02 : 0)
            | (recorder & RecorderDvdR ? 0x10 : 0) | (recorder & RecorderDvdRam ? 0x20 : 0);
        p[6] = 0x29 | (removalPrevented() ? 0x02 : 0x00);   // tray, eject, lock (state)
        putBe16(p + 8, 7056);    // maximum read speed, kB/s
        putBe16(p + 14, 7056);   // current read speed
        if (recorder) {
            putBe16(p + 18, 7056);
            putBe16(p + 20, 7056);
        }
        break;
    }
    default:
        return false;
    }
    p[0] = code;
    return true;
}

void VirtualCdDrive::readToc(Request& request)
{
    const uint8_t* cdb = request.cdb;
    const bool msf = cdb[1] & 0x02;
    uint8_t format = cdb[2] & 0x0F;
    if (format == 0)
        format = cdb[9] >> 6;   // the older place of the format field
    const uint8_t track = cdb[6];
    const uint32_t allocation = getBe16(cdb + 7);
    if (!checkMedium(request))
        return;

    const uint64_t blocks = blockCount();
    uint8_t data[4 + 4 * 11] = {};
    uint32_t size = 4;
    data[2] = 1;
    data[3] = 1;
    if (format == 0) {
        if (track > 1 && track != LeadOut) {
            checkCondition(request, 5, 0x24, 0x00);
            return;
        }
        if (track <= 1) {
            data[size + 1] = AdrControlData;
            data[size + 2] = 1;
            putAddress(data + size + 4, 0, msf);
            size += 8;
        }
        data[size + 1] = AdrControlData;
        data[size + 2] = LeadOut;
        putAddress(data + size + 4, blocks, msf);
        size += 8;
    } else if (format == 1) {
        data[size + 1] = AdrControlData;
        data[size + 2] = 1;
        putAddress(data + size + 4, 0, msf);
        size += 8;
    } else if (format == 2) {
        if (track > 1) {
            checkCondition(request, 5, 0x24, 0x00);
            return;
        }
        // Points A0 (first track, disc type CD-ROM), A1 (last track), A2 (lead-out), track 1.
        const uint8_t points[] = {0xA0, 0xA1, 0xA2, 0x01};
        for (uint8_t point : points) {
            uint8_t* d = data + size;
            d[0] = 1;
            d[1] = AdrControlData;
            d[3] = point;
            if (point == 0xA0 || point == 0xA1)
                d[8] = 1;
            else
                putMsf(d + 8, point == 0xA2 ? blocks : 0);
            size += 11;
        }
    } else {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    putBe16(data, static_cast<uint16_t>(size - 2));
    answer(request, data, size, allocation);
}

void VirtualCdDrive::getConfiguration(Request& request)
{
    const uint8_t* cdb = request.cdb;
    const uint8_t type = cdb[1] & 0x03;
    const uint16_t start = getBe16(cdb + 2);
    const uint32_t allocation = getBe16(cdb + 7);
    if (type == 3) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }

    const uint32_t recorder = entry().recorder;
    const bool dvd = kind() == DriveKind::DvdRom;
    const uint16_t current = currentProfile();
    std::vector<uint16_t> profiles = {ProfileCdRom};
    if (dvd)
        profiles.push_back(ProfileDvdRom);
    const std::pair<uint32_t, uint16_t> writable[] = {
        {RecorderCdR, ProfileCdR}, {RecorderCdRw, ProfileCdRw}, {RecorderDvdR, ProfileDvdR},
        {RecorderDvdRam, ProfileDvdRam}, {RecorderDvdPlusRw, ProfileDvdPlusRw}, {RecorderDvdPlusR, ProfileDvdPlusR},
    };
    for (const auto& [bit, profile] : writable) {
        if (recorder & bit)
            profiles.push_back(profile);
    }
    std::sort(profiles.rbegin(), profiles.rend());

    std::vector<uint8_t> list;
    for (uint16_t profile : profiles)
        list.insert(list.end(), {static_cast<uint8_t>(profile >> 8), static_cast<uint8_t>(profile),
                                 static_cast<uint8_t>(profile == current ? 1 : 0), 0});
    const uint8_t medium = current ? 1 : 0;
    const uint8_t blocking = dvd ? 16 : 1;
    std::vector<Feature> features = {
        {0x0000, 0x03, list},                                                // profile list
        {0x0001, 0x07, {0, 0, 0, 1, 0x01, 0, 0, 0}},                         // core: SCSI, DBE
        {0x0002, 0x07, {0x02, 0, 0, 0}},                                     // morphing: OCEvent
        {0x0003, 0x03, {0x29, 0, 0, 0}},                                     // removable medium: tray, eject, lock
        {0x0010, medium, {0, 0, 0x08, 0, 0, blocking, 0, 0}},                // random readable, 2048-byte blocks
        {0x001E, static_cast<uint8_t>(0x08 | (current == ProfileCdRom)), {0, 0, 0, 0}},   // CD read
    };
    if (dvd)
        features.push_back({0x001F, static_cast<uint8_t>(current == ProfileDvdRom), {}});   // DVD read
    if (recorder & RecorderDvdRam)
        features.push_back({0x0020, 0x04, {0, 0, 0, 0, 0, 0, 0x08, 0, 0, 16, 0, 0}});     // random writable
    if (recorder & RecorderDvdPlusRw)
        features.push_back({0x002A, 0x04, {0x01, 0, 0, 0}});                               // DVD+RW, write
    if (recorder & RecorderDvdPlusR)
        features.push_back({0x002B, 0x00, {0x01, 0, 0, 0}});                               // DVD+R, write
    if (recorder & (RecorderCdR | RecorderCdRw))
        features.push_back({0x002D, 0x08, {static_cast<uint8_t>(recorder & RecorderCdRw ? 0x02 : 0), 0, 0, 0x01}});   // track at once
    if (recorder & RecorderDvdR)
        features.push_back({0x002F, 0x04, {0, 0, 0, 0}});                                  // DVD-R write

    std::vector<uint8_t> data(8, 0);
    for (const Feature& feature : features) {
        const bool wanted = type == 2 ? feature.code == start
                                      : feature.code >= start && (type == 0 || (feature.versionFlags & 0x01));
        if (!wanted)
            continue;
        data.insert(data.end(), {static_cast<uint8_t>(feature.code >> 8), static_cast<uint8_t>(feature.code),
                                 feature.versionFlags, static_cast<uint8_t>(feature.data.size())});
        data.insert(data.end(), feature.data.begin(), feature.data.end());
    }
    putBe32(data.data(), static_cast<uint32_t>(data.size() - 4));
    putBe16(data.data() + 6, current);
    answer(request, data.data(), static_cast<uint32_t>(data.size()), allocation);
}

void VirtualCdDrive::eventStatus(Request& request)
{
    const uint8_t* cdb = request.cdb;
    const uint32_t allocation = getBe16(cdb + 7);
    if (!(cdb[1] & 0x01)) {   // only polled operation
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    uint8_t data[8] = {};
    data[3] = 0x10;   // supported: media class
    if (!(cdb[4] & 0x10)) {
        data[1] = 2;
        data[2] = 0x80;   // no event available
        answer(request, data, 4, allocation);
        return;
    }
    data[1] = 6;
    data[2] = 0x04;   // media class
    if (allocation >= sizeof data)   // an event is taken only when it can be delivered
        data[4] = takeMediaEvent();
    data[5] = mediumPresent() ? 0x02 : 0x00;
    answer(request, data, sizeof data, allocation);
}

void VirtualCdDrive::discInformation(Request& request)
{
    const uint8_t* cdb = request.cdb;
    const uint32_t allocation = getBe16(cdb + 7);
    if (cdb[1] & 0x07) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    if (!checkMedium(request))
        return;
    uint8_t data[34] = {};
    putBe16(data, sizeof data - 2);
    data[2] = 0x0E;   // last session complete, disc finalized
    data[3] = 1;      // first track
    data[4] = 1;      // sessions
    data[5] = 1;      // first track of the last session
    data[6] = 1;      // last track of the last session
    data[7] = 0x20;   // unrestricted use
    putBe32(data + 16, 0xFFFFFFFF);
    putBe32(data + 20, 0xFFFFFFFF);
    answer(request, data, sizeof data, allocation);
}

void VirtualCdDrive::trackInformation(Request& request)
{
    const uint8_t* cdb = request.cdb;
    const uint8_t type = cdb[1] & 0x03;
    const uint32_t value = getBe32(cdb + 2);
    const uint32_t allocation = getBe16(cdb + 7);
    if (!checkMedium(request))
        return;
    const uint64_t blocks = blockCount();
    if (type == 0 && value >= blocks) {
        checkCondition(request, 5, 0x21, 0x00);
        return;
    }
    if (type == 3 || (type != 0 && value != 1)) {
        checkCondition(request, 5, 0x24, 0x00);
        return;
    }
    uint8_t data[36] = {};
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(blocks, 0xFFFFFFFF));
    putBe16(data, sizeof data - 2);
    data[2] = 1;      // track
    data[3] = 1;      // session
    data[5] = 0x04;   // data track, recorded uninterrupted
    data[6] = 0x01;   // data mode 1
    putBe32(data + 24, size);
    putBe32(data + 28, size - 1);
    answer(request, data, sizeof data, allocation);
}
