/*
 * Serves a SCSI device of the host as an iSCSI device by passing each request's command block
 * through to it. openDevice reads the parameters, opens either the device itself or, for an
 * unclaimed unit, its adapter's port, and learns identity and transfer limits. The handle is
 * shared and counted under m_lock: the first session opens it, the last one gives it up, and each
 * command in flight holds it too. For a request, prepare gets the buffer, dispatch answers,
 * refuses or forwards the command, and complete frees the buffer.
 */
#include "iScsiSptiDevice.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ConfSettings.h"
#include "Parse.h"
#include "ScsiFilterReadOnly.h"
#include "ScsiSystem.h"
#include "ScsiTaskLink.h"
#include "SptiLog.h"

namespace {

constexpr uint8_t OpReportLuns = 0xA0;
constexpr uint8_t PeripheralCdDvd = 5;
// Used both as a page count that means no limit and as the largest byte count a 32-bit transfer
// length can hold.
constexpr uint32_t UnlimitedPages = 0xFFFFFFFF;

// Indexed by the five-bit SCSI device type, so it needs all 32 entries: a shorter table would let
// a masked type read past its end.
const char* const TypeTexts[32] = {
    "SPTI:Disk",     "SPTI:Tape",     "SPTI:Printer",  "SPTI:Processor", "SPTI:WORM",     "SPTI:CD/DVD",
    "SPTI:Scanner",  "SPTI:MO",       "SPTI:Changer",  "SPTI:Network",   "SPTI:ASC_IT8",  "SPTI:ASC_IT8",
    "SPTI:Reserved", "SPTI:Reserved", "SPTI:Disk",     "SPTI:Reserved",  "SPTI:Reserved", "SPTI:Reserved",
    "SPTI:Reserved", "SPTI:Reserved", "SPTI:Reserved", "SPTI:Reserved",  "SPTI:Reserved", "SPTI:Reserved",
    "SPTI:Reserved", "SPTI:Reserved", "SPTI:Reserved", "SPTI:Reserved",  "SPTI:Reserved", "SPTI:Reserved",
    "SPTI:Reserved", "SPTI:Unknown",
};

const char* sptiTypeText(uint8_t peripheralType)
{
    // The upper three bits of the byte are the peripheral qualifier, not part of the type. The
    // mask drops them and keeps the index in range: 0x25 becomes 5, "SPTI:CD/DVD".
    return TypeTexts[peripheralType & 0x1F];
}

bool startsWithNoCase(const String& text, const char* prefix)
{
    // A text shorter than the prefix does not match, because its terminating null already differs
    // from the prefix.
    return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// `letter` must be lower case: setting bit 0x20 folds the text's letters to lower case but leaves
// `letter` as it is.
bool containsLetter(const String& text, char letter)
{
    for (const char* p = text.c_str(); *p; ++p)
        if ((*p | 0x20) == letter)
            return true;
    return false;
}

// Text without a leading number reads as 0 and, like a plain "0", gives the default, not the
// minimum. Other values below the minimum are raised to it.
uint32_t readTimeout(const String& value)
{
    const uint32_t seconds = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
    if (seconds == 0)
        return iScsiSptiDevice::DefaultTimeout;
    return std::max(seconds, iScsiSptiDevice::MinimumTimeout);
}

// `fmt` must take exactly one integer argument. A result longer than 31 characters is cut.
String printed(const char* fmt, unsigned value)
{
    char text[32];
    std::snprintf(text, sizeof(text), fmt, value);
    return text;
}

// What a number of physical pages lets the adapter move in one request.
uint32_t pagesTransferLength(uint32_t pages)
{
    if (pages == UnlimitedPages)
        return UnlimitedPages;
    // One page is held back because a buffer that starts inside a page touches one page more than
    // its size alone needs: 17 pages of 4096 bytes give 65536. The 64-bit product lets a huge
    // count be capped instead of wrapping. `pages` must not be 0, which both callers check first.
    const uint64_t bytes = uint64_t(pages - 1) * uint64_t(sysconf(_SC_PAGESIZE));
    return bytes > UnlimitedPages ? UnlimitedPages : uint32_t(bytes);
}

uint32_t bigEndian32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Inquiry fields are padded to a fixed width and not null-terminated, so the precision bounds the
// read. The array fits the longest field, 16 characters and the null. The caller guarantees that
// offset + length lies inside the data.
String inquiryText(const std::vector<uint8_t>& inquiry, size_t offset, int length)
{
    char text[17];
    std::snprintf(text, sizeof(text), "%.*s", length, reinterpret_cast<const char*>(inquiry.data() + offset));
    return text;
}

// A request with both direction flags set counts as a read, since the data-in flag is tested
// first.
ScsiDirection directionOf(const SscRequest& request)
{
    if (request.m_direction & SSC_DATA_IN)
        return ScsiDirection::In;
    if (request.m_direction & SSC_DATA_OUT)
        return ScsiDirection::Out;
    return ScsiDirection::None;
}

void appendItem(ItemList& items, const char* name, const String& value)
{
    items.append(new ParamItem(name, value));
}

// Reports the end of a request however dispatch is left.
class CompletionGuard {
public:
    explicit CompletionGuard(ScsiTaskLink& task) : m_task(task) {}
    ~CompletionGuard() { m_task.dispatchCompleted(); }
    // A copy would report the same task as completed twice.
    CompletionGuard(const CompletionGuard&) = delete;
    CompletionGuard& operator=(const CompletionGuard&) = delete;

private:
    ScsiTaskLink& m_task;
};

}

// The name alone decides the kind of device: a "ScsiDevice" prefix in any letter case makes it an
// unclaimed unit, reached through its adapter's port by bus, target and LUN.
iScsiSptiDevice::iScsiSptiDevice(ServerLink* server, ScsiSystem& system, const String& name, ItemList&& parameters)
    : iScsiDevice(server, name, std::move(parameters)), m_system(system),
      m_unclaimed(startsWithNoCase(name, "ScsiDevice"))
{
    if (m_unclaimed)
        SPTI_LOG(3, name.c_str(), "An unclaimed SCSI device: '%s'", name.c_str());
}

iScsiSptiDevice::~iScsiSptiDevice()
{
    m_filter.reset();
    cleanup();
}

// Turns the parameter list into members, then replaces the list with a normalised one. It runs at
// each real open, so it must also accept its own output. Only timeout, readonly and share are
// written back; the port, bus, target, LUN and cluster settings live on in the members. On failure
// the list stays as it was.
bool iScsiSptiDevice::setParameters()
{
    const char* deviceName = name().c_str();
    ItemList normalised;
    // Timeout and share restart from their defaults on each run, which is why their normalised
    // items have to stay in the list: without them a second open would lose the configured values.
    uint32_t timeout = DefaultTimeout;
    uint32_t share = isDisk() ? ScsiShareRead : 0;
    for (ListWalk<ParamItem> walk(m_parameters); walk; walk.advance()) {
        const String& key = (*walk)->name;
        const String& value = (*walk)->value;
        if (key.equalsNoCase("timeout")) {
            timeout = readTimeout(value);
            normalised.append(new ParamItem("timeout", printed("%u", timeout)));
        } else if (key.equalsNoCase("readonly")) {
            normalised.append(new ParamItem(**walk));
            m_readOnly = value.equalsNoCase("yes");
            if (m_readOnly)
                SPTI_LOG(1, deviceName, "Device is ReadOnly.");
        } else if (key.equalsNoCase("share")) {
            const bool reads = containsLetter(value, 'r');
            const bool writes = containsLetter(value, 'w');
            // Order, case and other characters do not matter: "RW" and "w,r" both set the two
            // flags and are stored as "rw". A value with neither letter gives 0, no sharing at
            // all, and not the default.
            share = (writes ? ScsiShareWrite : 0) | (reads ? ScsiShareRead : 0);
            SPTI_LOG(1, deviceName, "share: %d ('%s').", int(share), value.c_str());
            normalised.append(new ParamItem("share", reads ? (writes ? "rw" : "r") : (writes ? "w" : "")));
        } else if (m_unclaimed && key.equalsNoCase("ScsiPort")) {
            m_portNumber = static_cast<uint8_t>(parseInt(value.c_str()));
            char portName[32];
            // Port 2 becomes the name \\.\Scsi2:. ScsiPort and ScsiPortName both set m_portName,
            // so the one later in the list wins.
            std::snprintf(portName, sizeof(portName), "\\\\.\\Scsi%u:", unsigned(m_portNumber));
            m_portName = portName;
            SPTI_LOG(1, deviceName, "SCSI Port: %u --> Name: '%s'.", unsigned(m_portNumber), portName);
        } else if (m_unclaimed && key.equalsNoCase("ScsiPortName")) {
            m_portName = value;
            SPTI_LOG(1, deviceName, "SCSI Port Name: '%s'.", value.c_str());
        } else if (m_unclaimed && key.equalsNoCase("ScsiBus")) {
            m_bus = static_cast<uint8_t>(parseInt(value.c_str()));
            SPTI_LOG(1, deviceName, "SCSI Bus: %u.", unsigned(m_bus));
        } else if (m_unclaimed && key.equalsNoCase("ScsiTarget")) {
            m_targetId = static_cast<uint8_t>(parseInt(value.c_str()));
            SPTI_LOG(1, deviceName, "SCSI Target: %u.", unsigned(m_targetId));
        } else if (key.equalsNoCase("ScsiLun")) {
            m_lun = static_cast<uint8_t>(parseInt(value.c_str()));
            SPTI_LOG(1, deviceName, "SCSI LUN: %u.", unsigned(m_lun));
        } else if (key.equalsNoCase("clustered")) {
            m_clustered = value.equalsNoCase("yes");
        } else if (key.equalsNoCase("reservation")) {
            m_reservation = value.equalsNoCase("yes");
        } else {
            SPTI_LOG(1, deviceName, "Unsupported parameter ignored: '%s' = '%s'.", key.c_str(), value.c_str());
        }
    }
    if (m_unclaimed && m_portName.isEmpty() && m_portNumber == NoPort) {
        SPTI_LOG_ALWAYS(deviceName, "*ERROR* ScsiPortName or ScsiPort must be specified!");
        return false;
    }
    // Assigned only after the port check, so a rejected parameter list leaves the previous share
    // mode and timeout in force.
    m_shareMode = share;
    m_timeout = timeout;
    m_parameters.clear();
    m_parameters.moveFrom(normalised);
    return true;
}

// Only tests that the device can be opened: the reference is dropped again at once, and
// m_available keeps the result. If a session already has the device open, the count just goes up
// and down and the handle stays.
bool iScsiSptiDevice::open()
{
    FUNC_TRACE("iScsiSptiDevice::open");
    CritSectionLock lock(m_lock);
    m_available = openDevice();
    if (m_available)
        closeDevice();
    return m_available;
}

// Has no handle to give up: open() releases its own before returning, and sessions release theirs
// in unregisterSession.
void iScsiSptiDevice::close()
{
    FUNC_TRACE("iScsiSptiDevice::close");
}

// Takes one reference to the handle, opening the device if nobody holds it yet. The caller must
// hold m_lock and match each success with a closeDevice. m_count becomes 1 only at the very end,
// so failures after the handle exists go through closeHandle, which resets both together.
bool iScsiSptiDevice::openDevice()
{
    const char* deviceName = name().c_str();
    ASSERT((m_count > 0) == (m_device != nullptr));
    if (m_count > 0 && m_device) {
        ++m_count;
        return true;
    }
    ASSERT(m_count == 0);
    ASSERT(!m_device);
    if (!setParameters())
        return false;
    if (!(m_unclaimed ? openDeviceUnclaimed() : openDeviceNormal()))
        return false;
    // A limit equal to MinBufferSize passes. That is also the fallback value when the adapter
    // reports nothing usable, so a missing report does not make the open fail here.
    if (m_maxTransferLength < uint32_t(MinBufferSize)) {
        SPTI_LOG_ALWAYS(deviceName,
                        "The adapter supports maximum transfer length %d bytes less than minimal allowed "
                        "(MinBufSize = %d bytes)!",
                        int(m_maxTransferLength), MinBufferSize);
        closeHandle();
        return false;
    }
    if (isDisk()) {
        std::string error;
        // The number is needed later to find the volumes to lock, but failing to read it does not
        // fail the open.
        if (m_device->deviceNumber(m_diskNumber, error))
            SPTI_LOG(2, deviceName, "Hard drive number: %d", int(m_diskNumber));
        else
            SPTI_LOG(1, deviceName, "Can't get disk number (err %s)!", error.c_str());
    } else {
        getBurnerFlags();
    }
    SPTI_LOG(2, deviceName, "'%s %s %s': adapter %d, bus %d, target id %d, LUN %d; maxTransferLength %u",
             m_vendorId.c_str(), m_productId.c_str(), m_productRevision.c_str(), m_address.port, m_address.path,
             m_address.targetId, m_address.lun, m_maxTransferLength.load());
    // Built on the first read-only open of a disk and kept when the handle closes, so later opens
    // reuse it. A read-only disk must not open without it, since dispatch relies on the filter to
    // refuse commands.
    if (m_readOnly && isDisk() && !m_filter) {
        m_filter.reset(new (std::nothrow) ScsiFilterReadOnly);
        if (!m_filter) {
            SPTI_LOG_ALWAYS(deviceName, "*ERROR* Can't create ScsiFilterReadOnly.");
            closeHandle();
            return false;
        }
    }
    m_count = 1;
    return true;
}

// Drops one reference and frees the handle with the last one. The caller must hold m_lock. With
// nothing open it does nothing.
void iScsiSptiDevice::closeDevice()
{
    ASSERT((m_count > 0) == (m_device != nullptr));
    if (m_count > 0 && m_device && --m_count == 0)
        m_device.reset();
}

// Discards the handle whatever the count says, so it is only for an open that has not yet
// succeeded, when nobody else can hold a reference.
void iScsiSptiDevice::closeHandle()
{
    m_device.reset();
    m_count = 0;
}

// Takes a reference under the lock so that the command itself can run without it. If the last
// session leaves meanwhile, m_count is still above 0 and the handle lives until the hold ends.
// With the device closed, the hold stays empty and handle() must be checked.
iScsiSptiDevice::HandleHold::HandleHold(iScsiSptiDevice& device) : m_device(device)
{
    CritSectionLock lock(m_device.m_lock);
    if (!m_device.m_device)
        return;
    ++m_device.m_count;
    m_handle = m_device.m_device.get();
}

iScsiSptiDevice::HandleHold::~HandleHold()
{
    // An empty hold took no reference, so it must not drop one, even if the device has been opened
    // since.
    if (!m_handle)
        return;
    CritSectionLock lock(m_device.m_lock);
    m_device.closeDevice();
}

uint32_t iScsiSptiDevice::openCount() const
{
    CritSectionLock lock(m_lock);
    return m_count;
}

// Six zero bytes are the TEST UNIT READY command. Callers look only at callOk, so a unit that
// answers with an error status, such as a drive without a medium, still counts as able to take
// SCSI commands. m_device must be open.
ScsiResult iScsiSptiDevice::testUnitReady()
{
    static const uint8_t cdb[6] = {};
    ScsiCommand command;
    command.cdb = cdb;
    command.cdbLength = sizeof(cdb);
    command.timeoutSeconds = ProbeTimeout;
    // Bus and target matter only on a port handle, where they select the unit. A device's own
    // handle already names it, so they are 0 there.
    command.bus = m_unclaimed ? m_bus : 0;
    command.target = m_unclaimed ? m_targetId : 0;
    command.lun = m_lun;
    return m_device->passThrough(command);
}

bool iScsiSptiDevice::openDeviceNormal()
{
    const char* deviceName = name().c_str();
    std::string error;
    m_device = m_system.open(deviceName, m_shareMode, error);
    if (!m_device) {
        SPTI_LOG(1, deviceName, "Cannot open the device: %s.", error.c_str());
        return false;
    }
    SPTI_LOG(3, deviceName, "Test whether the device supports SCSI requests...");
    const ScsiResult test = testUnitReady();
    if (!test.callOk) {
        SPTI_LOG(1, deviceName, "Test failed, the device cannot execute SCSI command. (SCSI status 0x%x).",
                 unsigned(test.status));
        SPTI_LOG(1, deviceName, "Open failed. Closing the device...");
        closeHandle();
        return false;
    }
    SPTI_LOG(3, deviceName, "Getting SCSI address...");
    ScsiAddress address;
    // The address is only informative here: without it the open goes on, and the zeroed length
    // makes describe() leave the address items out.
    if (m_device->address(address, error)) {
        m_address = {8, address.port, address.bus, address.target, address.lun};
    } else {
        SPTI_LOG(1, deviceName, "Can't get SCSI address for the device. (%s)", error.c_str());
        m_address = {};
    }
    SPTI_LOG(3, deviceName, "Query StorageDeviceProperty...");
    readIdentity();
    SPTI_LOG(3, deviceName, "Query StorageAdapterProperty...");
    readAdapterLimits();
    return true;
}

void iScsiSptiDevice::readIdentity()
{
    const char* deviceName = name().c_str();
    std::string error;
    ScsiIdentity identity;
    if (!m_device->identity(identity, error)) {
        SPTI_LOG(1, deviceName, "Cannot get capabilities of the device %s (%s).", deviceName, error.c_str());
        // An unreadable identity is not fatal either; the device is opened with an unknown type.
        m_type = "SPTI:Unknown";
        return;
    }
    m_type = sptiTypeText(identity.deviceType);
    m_vendorId = identity.vendor.c_str();
    m_productId = identity.product.c_str();
    m_productRevision = identity.revision.c_str();
    m_serialNumber = identity.serial.c_str();
    SPTI_LOG(2, deviceName,
             "DeviceType %u, VendorId '%s', ProductId '%s', ProductRevision '%s', SerialNumber '%s', BusType %u.",
             unsigned(identity.deviceType & 0x1F), m_vendorId.c_str(), m_productId.c_str(),
             m_productRevision.c_str(), m_serialNumber.c_str(), identity.busType);
}

// Takes the adapter's byte limit if there is one, else derives it from the page count. If both are
// 0, the value already in m_maxTransferLength is passed on, and useLimits replaces it if that is 0
// too. readPortLimits differs: it takes the smaller of the two.
void iScsiSptiDevice::readAdapterLimits()
{
    const char* deviceName = name().c_str();
    std::string error;
    ScsiAdapterLimits limits;
    if (!m_device->adapterLimits(limits, error)) {
        SPTI_LOG(1, deviceName, "Cannot get adapter capabilities (%s).", error.c_str());
        useConfiguredLimits();
        return;
    }
    SPTI_LOG(2, deviceName,
             "MaximumTransferLength %u, MaximumPhysicalPages 0x%x, AlignmentMask 0x%x, BusType %u, "
             "CommandQueueing %d.",
             limits.maxTransferLength, limits.maxPhysicalPages, limits.alignmentMask, limits.busType,
             int(limits.commandQueueing));
    uint32_t transferLength = m_maxTransferLength;
    if (limits.maxTransferLength)
        transferLength = limits.maxTransferLength;
    else if (limits.maxPhysicalPages)
        transferLength = pagesTransferLength(limits.maxPhysicalPages);
    useLimits(limits.alignmentMask, transferLength);
}

void iScsiSptiDevice::useConfiguredLimits()
{
    m_alignmentMask = uint32_t(AlignmentMask);
    m_maxTransferLength = uint32_t(MinBufferSize);
}

void iScsiSptiDevice::useLimits(uint32_t adapterMask, uint32_t transferLength)
{
    // Alignment masks are one less than a power of two, so the larger one satisfies both: of 0x3
    // and 0x1FF, 0x1FF is kept.
    m_alignmentMask = std::max(adapterMask, uint32_t(AlignmentMask));
    if (transferLength == 0) {
        SPTI_LOG_ALWAYS(name().c_str(),
                        "*WARNING* The adapter reported maximum transfer length 0 bytes. Use the default value %d.",
                        MinBufferSize);
        // A limit of 0 can also come from the page count, as a single page gives (1 - 1) * page
        // size = 0. Left at 0, it would make openDevice refuse the device.
        transferLength = uint32_t(MinBufferSize);
    }
    m_maxTransferLength = transferLength;
}

// Opens the adapter's port instead of a device, then finds the unit on it. The identity comes from
// the inquiry data the port already holds, so the unit is first sent a command by testUnitReady,
// after it is known to be unclaimed.
bool iScsiSptiDevice::openDeviceUnclaimed()
{
    const char* deviceName = name().c_str();
    if (m_portName.isEmpty()) {
        SPTI_LOG_ALWAYS(deviceName, "*ERROR* SCSI port's name is not specified!");
        return false;
    }
    std::string error;
    // The handle belongs to the whole port, so it is opened for full sharing whatever the share
    // parameter says.
    m_device = m_system.open(m_portName.c_str(), ScsiShareRead | ScsiShareWrite, error);
    if (!m_device) {
        SPTI_LOG(1, deviceName, "Cannot open the device '%s': %s.", m_portName.c_str(), error.c_str());
        return false;
    }
    std::vector<uint8_t> inquiry;
    if (!findUnclaimedUnit(inquiry)) {
        closeHandle();
        return false;
    }
    m_address = {8, m_portNumber, m_bus, m_targetId, m_lun};
    m_type = sptiTypeText(inquiry[0]);
    m_vendorId = inquiryText(inquiry, 8, 8);
    m_productId = inquiryText(inquiry, 16, 16);
    m_productRevision = inquiryText(inquiry, 32, 4);
    SPTI_LOG(2, deviceName, "DeviceType <%u>, RemovableMedia %s, VendorId '%s', ProductId '%s', ProductRevision '%s'.",
             unsigned(inquiry[0] & 0x1F), (inquiry[1] & 0x80) ? "true" : "false", m_vendorId.c_str(),
             m_productId.c_str(), m_productRevision.c_str());
    const ScsiResult test = testUnitReady();
    if (!test.callOk) {
        SPTI_LOG(1, deviceName, "* Test failed, the device can't execute SCSI commands. (SCSI status 0x%x).",
                 unsigned(test.status));
        closeHandle();
        return false;
    }
    readPortLimits();
    return true;
}

// Looks for the configured target and LUN on the configured bus. A unit that is already claimed is
// refused, because another driver is using it. `inquiry` is filled only on success.
bool iScsiSptiDevice::findUnclaimedUnit(std::vector<uint8_t>& inquiry)
{
    const char* deviceName = name().c_str();
    std::string error;
    ScsiPortInquiry units;
    if (!m_device->portInquiry(units, error)) {
        SPTI_LOG_ALWAYS(deviceName, "*ERROR* Reading of Inquiry Data failed (err: %s)!", error.c_str());
        return false;
    }
    if (m_bus >= units.buses.size() || units.buses[m_bus].empty()) {
        SPTI_LOG_ALWAYS(deviceName, "*ERROR* SCSI Bus Id (%u) not found on the adapter '%s'", unsigned(m_bus),
                        m_portName.c_str());
        return false;
    }
    for (const ScsiPortUnit& unit : units.buses[m_bus]) {
        if (unit.target != m_targetId || unit.lun != m_lun)
            continue;
        if (unit.claimed) {
            SPTI_LOG_ALWAYS(deviceName, "*ERROR* Device %u.%u.%u is already claimed.", unsigned(m_bus),
                            unsigned(m_targetId), unsigned(m_lun));
            return false;
        }
        inquiry = unit.inquiry;
        // Padding to 36 bytes lets the caller read each identity field without checks; the last
        // one, the revision, takes bytes 32 to 35. Fields that a short answer lacks come out as
        // empty texts.
        inquiry.resize(std::max<size_t>(inquiry.size(), 36), 0);
        return true;
    }
    SPTI_LOG_ALWAYS(deviceName, "*ERROR* Target %u.%u not found on the bus %u.", unsigned(m_targetId),
                    unsigned(m_lun), unsigned(m_bus));
    return false;
}

void iScsiSptiDevice::readPortLimits()
{
    const char* deviceName = name().c_str();
    std::string error;
    ScsiAdapterLimits limits;
    if (!m_device->adapterLimits(limits, error)) {
        SPTI_LOG(1, deviceName, "*WARNING* Cannot get capabilities of the adapter '%s' (err: %s).",
                 m_portName.c_str(), error.c_str());
        useConfiguredLimits();
        return;
    }
    SPTI_LOG(1, deviceName, "MaximumTransferLength %u, MaximumPhysicalPages 0x%x, AlignmentMask 0x%x, CommandQueueing %d.",
             limits.maxTransferLength, limits.maxPhysicalPages, limits.alignmentMask, int(limits.commandQueueing));
    uint32_t transferLength = limits.maxTransferLength;
    // With both limits given the smaller one wins: 17 pages of 4096 bytes allow 65536, so a
    // reported 1048576 is cut to 65536. A byte limit of 0 also wins and then becomes the default
    // in useLimits.
    if (limits.maxPhysicalPages)
        transferLength = std::min(pagesTransferLength(limits.maxPhysicalPages), limits.maxTransferLength);
    else
        SPTI_LOG(1, deviceName, "*The adapter reported MaximumPhysicalPages == 0.");
    useLimits(limits.alignmentMask, transferLength);
}

// Sends a short read command during open. True means only that the call went through, not that the
// command ended with good status. The buffer is therefore cleared first: after a refused or short
// answer the callers find zeros, which they read as nothing supported.
bool iScsiSptiDevice::probe(const uint8_t* cdb, void* data, uint32_t length)
{
    std::memset(data, 0, length);
    ScsiCommand command;
    command.cdb = cdb;
    command.cdbLength = scsiCdbLength(cdb[0]);
    command.direction = ScsiDirection::In;
    command.buffer = data;
    command.length = length;
    command.timeoutSeconds = ProbeTimeout;
    command.bus = m_unclaimed ? m_bus : 0;
    command.target = m_unclaimed ? m_targetId : 0;
    command.lun = m_lun;
    return m_device->passThrough(command).callOk;
}

// Collects write abilities as bits for describe(). The flags start from 0 at each open and stay 0
// for anything but a CD/DVD drive. A failed feature query skips only that feature.
void iScsiSptiDevice::getBurnerFlags()
{
    m_burnerFlags = 0;
    uint8_t inquiry[96];
    const uint8_t inquiryCdb[6] = {0x12, 0, 0, 0, sizeof(inquiry), 0};
    if (!probe(inquiryCdb, inquiry, sizeof(inquiry)) || (inquiry[0] & 0x1F) != PeripheralCdDvd)
        return;

    uint8_t capabilities[32];
    // The 0x08 asks for no block descriptors, so the page follows the 8-byte header directly and
    // capabilities[11] is its byte 3.
    const uint8_t modeSenseCdb[10] = {0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0, sizeof(capabilities), 0};
    if (!probe(modeSenseCdb, capabilities, sizeof(capabilities)))
        return;
    // The bits add up: a value of 0x12 sets 0x1 and then 0x3, giving 0x3, and 0x32 adds 0x4,
    // giving 0x7.
    const uint8_t writes = capabilities[11];
    if (writes & 0x02)
        m_burnerFlags |= 0x1;
    if (writes & 0x10)
        m_burnerFlags |= 0x3;
    if (writes & 0x20)
        m_burnerFlags |= 0x4;

    const struct {
        uint8_t feature;
        uint32_t flags;
    } features[] = {{0x2A, 0x5}, {0x2B, 0x6}};
    for (const auto& row : features) {
        uint8_t answer[16];
        const uint8_t cdb[10] = {0x46, 0x02, 0x00, row.feature, 0, 0, 0, 0, sizeof(answer), 0};
        // The length field does not count its own four bytes, so 12 means that all 16 bytes are
        // there. Byte 12 is the first one after the 8-byte header and the feature's own 4-byte
        // header; its lowest bit tells whether the drive can write.
        if (probe(cdb, answer, sizeof(answer)) && bigEndian32(answer) >= 12 && (answer[12] & 0x01))
            m_burnerFlags |= row.flags;
    }
}

// The first session opens the device and locks its volumes; later ones are only counted. On
// failure the reference is dropped again and the session is not counted, so the next attempt
// starts afresh.
bool iScsiSptiDevice::registerSession(SessionLink*)
{
    FUNC_TRACE("iScsiSptiDevice::registerSession");
    const char* deviceName = name().c_str();
    CritSectionLock lock(m_lock);
    if (m_sessions == 0) {
        if (!openDevice()) {
            SPTI_LOG_ALWAYS(deviceName, "openDevice() failed!");
            return false;
        }
        if (isDisk() && !lockVolumes()) {
            closeDevice();
            return false;
        }
    }
    ++m_sessions;
    return true;
}

// Keeps the host's file systems off a disk that a session may write to. True without a lock is a
// normal result, for a read-only or unclaimed device or one shared for writing; m_volumesLocked
// then stays false and tells unregisterSession that there is nothing to unlock.
bool iScsiSptiDevice::lockVolumes()
{
    const char* deviceName = name().c_str();
    if (m_readOnly || m_unclaimed || (m_shareMode & ScsiShareWrite)) {
        SPTI_LOG(2, deviceName, "Volumes not locked for PhysicalDrive%d.", int(m_diskNumber));
        return true;
    }
    if (m_volumes.lock(*m_device, deviceName, m_diskNumber) != SptiVolumeLocks::Done) {
        SPTI_LOG_ALWAYS(deviceName, "Can't lock volumes for PhysicalDrive%d!", int(m_diskNumber));
        return false;
    }
    m_volumesLocked = true;
    SPTI_LOG(2, deviceName, "Volumes locked for PhysicalDrive%d.", int(m_diskNumber));
    // Dismounting comes after the lock is held, so that no volume can be mounted again and used in
    // between.
    m_volumes.dismount(deviceName);
    return true;
}

// Undoes registerSession when the last session leaves. The inner block ends the lock before the
// layout change is announced, so that the broadcast does not hold up commands and sessions waiting
// for m_lock.
void iScsiSptiDevice::unregisterSession(SessionLink*)
{
    FUNC_TRACE("iScsiSptiDevice::unregisterSession");
    const char* deviceName = name().c_str();
    bool layoutChanged = false;
    {
        CritSectionLock lock(m_lock);
        ASSERT(m_sessions > 0);
        // The test for 0 keeps an unmatched call from wrapping the unsigned count.
        if (m_sessions == 0 || --m_sessions > 0)
            return;
        if (isDisk() && m_volumesLocked) {
            releaseVolumes();
            layoutChanged = true;
        } else {
            closeDevice();
        }
    }
    if (!layoutChanged)
        return;
    SPTI_LOG(2, deviceName, "Sending DISK_LAYOUT_CHANGE broadcast message...");
    std::string error;
    if (!m_system.announceLayoutChange(deviceName, error))
        SPTI_LOG(1, deviceName, "The disk layout change cannot be announced (%s).", error.c_str());
}

void iScsiSptiDevice::releaseVolumes()
{
    // Unlock first, then have the system read the disk's layout again, as the initiator may have
    // changed its partitions. The session's reference goes last because the update still needs the
    // handle.
    m_volumes.unlock();
    std::string error;
    if (m_device && !m_device->updateDiskProperties(error))
        SPTI_LOG(1, name().c_str(), "IOCTL_DISK_UPDATE_PROPERTIES failed, status == %s!", error.c_str());
    closeDevice();
    m_volumesLocked = false;
}

// Gets the data buffer before the data phase. On failure the task is given a check condition with
// sense key 4, hardware error.
void iScsiSptiDevice::prepare(ScsiTaskLink& task)
{
    const uint32_t status = task.sscRequest().allocateDefaultBuffer();
    if (status == StatusSuccess)
        return;
    SPTI_LOG_ALWAYS(name().c_str(), "Failed to allocate buffer(s), status (0x%x).", status);
    task.setCheckCondition(4, 0, 0);
}

void iScsiSptiDevice::complete(ScsiTaskLink& task)
{
    task.sscRequest().freeDefaultBuffer();
}

void iScsiSptiDevice::dispatch(ScsiTaskLink& task)
{
    // Declared first and so destroyed last: the end is reported on each return path, after
    // passThrough has set the status and released its hold on the handle.
    CompletionGuard completion(task);
    SscRequest& request = task.sscRequest();
    if (wrongLun(task))
        return;
    // The filter sees REPORT LUNS as well, since it runs before that command is answered. When it
    // refuses a command, it has set the status itself, so nothing is set here.
    if (m_filter && !m_filter->beforeDispatch(task)) {
        SPTI_LOG(2, name().c_str(), "SCSIOP (0x%02X) filtered (Status 0x%X).", unsigned(request.opcode()),
                 unsigned(request.m_sscStatus));
        return;
    }
    if (request.opcode() == OpReportLuns) {
        reportLuns(task);
        return;
    }
    passThrough(task);
}

// Initiators see the device as LUN 0 only, whatever its real place is. With ScsiLun = 3 a request
// for LUN 0 is sent on to LUN 3, while a request for LUN 3 is refused here.
bool iScsiSptiDevice::wrongLun(ScsiTaskLink& task)
{
    const SscRequest& request = task.sscRequest();
    if (!request.m_bus && !request.m_targetId && !request.m_lun)
        return false;
    SPTI_LOG(2, name().c_str(), "Wrong LUN 0x%llx. Only LUN 0 is OK for SPTI devices!",
             (unsigned long long)task.lun());
    task.setCheckCondition(5, 0x25, 0x00);
    return true;
}

// Answers in place of the device, whose own list could name LUNs that wrongLun refuses.
void iScsiSptiDevice::reportLuns(ScsiTaskLink& task)
{
    SscRequest& request = task.sscRequest();
    SPTI_LOG(2, name().c_str(), "Fill in SCSIOP_REPORT_LUNS response...");
    Buffer* buffer = request.firstBuffer();
    // The answer takes 16 bytes: an 8-byte header and one 8-byte entry. The buffer must hold the
    // whole transfer length, not just 16 bytes, because all of it is cleared below.
    if (request.m_transferLength < 16 || !buffer || buffer->Size < request.m_transferLength) {
        SPTI_LOG_ALWAYS(name().c_str(), "*ERROR* SCSIOP_REPORT_LUNS: buffer too small (%d)!",
                        int(request.m_transferLength));
        task.setCheckCondition(5, 0x24, 0x00);
        return;
    }
    uint8_t* data = static_cast<uint8_t*>(buffer->Ptr);
    std::memset(data, 0, request.m_transferLength);
    // The list length in bytes 0 to 3 is big-endian, so 8 goes in the last byte and means one
    // entry. The entry itself stays zero, which is LUN 0.
    data[3] = 8;
    request.m_sscStatus = SSC_STATUS_SUCCESS;
    request.m_scsiStatus = ScsiStatusGood;
}

// Sends the command to the device and copies the outcome into the request. A call that fails
// altogether ends as a check condition made here; an error status from the device is a successful
// call and is passed on with the device's own sense data.
void iScsiSptiDevice::passThrough(ScsiTaskLink& task)
{
    SscRequest& request = task.sscRequest();
    // Caps the sense data at 64 bytes: a request with room for 18 gets at most 18, one with room
    // for 200 at most 64.
    const uint8_t senseRoom = request.m_senseLength > 63 ? 64 : request.m_senseLength;
    const Buffer* buffer = request.firstBuffer();
    ScsiCommand command;
    command.cdb = request.m_cdb;
    command.cdbLength = request.m_cdbLength;
    command.direction = directionOf(request);
    command.buffer = buffer ? buffer->Ptr : nullptr;
    // Limited to the first buffer's size, so the device cannot be told to move more than the
    // memory holds. Without a buffer the length is 0.
    command.length = buffer ? std::min(request.m_transferLength, buffer->Size) : 0;
    command.timeoutSeconds = m_timeout;
    command.bus = m_unclaimed ? m_bus : 0;
    command.target = m_unclaimed ? m_targetId : 0;
    command.lun = m_lun;
    ScsiResult result;
    // Lives until the method returns, so the handle cannot be closed under the running command,
    // which is sent without m_lock.
    const HandleHold hold(*this);
    if (hold.handle())
        result = hold.handle()->passThrough(command);
    else
        result.error = "the device is not open";
    if (!result.callOk) {
        passThroughFailed(request, result);
        task.setCheckCondition(5, 0x3E, 0x01);
        return;
    }
    request.m_sscStatus = SSC_STATUS_SUCCESS;
    request.m_scsiStatus = result.status;
    // From here the request carries the count actually moved, which may be less than was asked
    // for.
    request.m_transferLength = result.transferred;
    request.m_overflowLength = result.overflow;
    if (result.status == ScsiStatusCheckCondition && senseRoom && result.senseLength)
        task.setSense(result.sense, std::min(senseRoom, result.senseLength));
    if (m_filter)
        m_filter->afterDispatch(task, true);
}

void iScsiSptiDevice::passThroughFailed(const SscRequest& request, const ScsiResult& result)
{
    const char* deviceName = name().c_str();
    SPTI_LOG(1, deviceName, "scsiPassThrough failed: %s.", result.error.c_str());
    if (logEnabled(1, LogSpti)) {
        LogMessage line;
        line.header(LogSpti).format("'%s': SCSI request (CDB, %u bytes):", deviceName, unsigned(request.m_cdbLength));
        // Dumps the whole command field, so bytes after the length given in the heading are not
        // part of the command.
        line.hexDump(request.m_cdb, SscCdbSize).write();
    }
    dumpRequestBlock("IOCTL_SCSI_PASS_THROUGH_DIRECT (before):", result.requestBefore);
    dumpRequestBlock("IOCTL_SCSI_PASS_THROUGH_DIRECT (after):", result.requestAfter);
    const Buffer* buffer = request.firstBuffer();
    const void* data = buffer ? buffer->Ptr : nullptr;
    if (request.m_direction & SSC_DATA_OUT)
        SPTI_LOG(2, deviceName, "write buffer: ptr 0x%p, size %d", data, int(request.m_transferLength));
    else
        SPTI_LOG(2, deviceName, "read buffer: ptr 0x%p, size %d", data, int(request.m_transferLength));
}

void iScsiSptiDevice::dumpRequestBlock(const char* title, const std::vector<uint8_t>& block)
{
    // The level is tested first to spare the formatting of a dump that would not be written.
    if (block.empty() || !logEnabled(1, LogSpti))
        return;
    LogMessage line;
    line.header(LogSpti).format("'%s': %s", name().c_str(), title);
    line.hexDump(block.data(), int(block.size())).write();
}

void iScsiSptiDevice::describe(ItemList& items, String& text)
{
    iScsiDevice::describe(items, text);
    if (!m_vendorId.isEmpty() || !m_productId.isEmpty() || !m_productRevision.isEmpty()) {
        String inquiry = m_vendorId + " " + m_productId;
        inquiry = inquiry + " " + m_productRevision;
        appendItem(items, "ScsiInquiry", inquiry);
    }
    // The length doubles as the mark of a known address: it is 8 after a successful read and 0
    // when the address could not be read.
    if (m_address.length == 8) {
        appendItem(items, "ScsiAdapter", printed("%d", m_address.port));
        appendItem(items, "ScsiBus", printed("%d", m_address.path));
        appendItem(items, "ScsiTarget", printed("%d", m_address.targetId));
        appendItem(items, "ScsiLun", printed("%d", m_address.lun));
    }
    if (m_burnerFlags)
        appendItem(items, "BurnerFlags", printed("0x%x", m_burnerFlags));
    if (m_readOnly)
        appendItem(items, "readonly", "yes");
}
