#include "iScsiTarget.h"

#include <cstring>

#include "LogMessage.h"
#include "LunReservation.h"
#include "NameItem.h"
#include "Parse.h"
#include "PeerText.h"
#include "ScsiTaskLink.h"
#include "ServerLink.h"
#include "SharedLineRateLimit.h"
#include "TargetName.h"
#include "iScsiDevice.h"

namespace {

bool isReservationCommand(uint8_t op)
{
    switch (op) {
    case 0x16: case 0x17: case 0x56: case 0x57: case 0x5E: case 0x5F:
        return true;
    default:
        return false;
    }
}

}

iScsiTarget::iScsiTarget(ServerLink* server, const String& name) : m_server(server), m_name(name)
{
    ASSERT(m_server != 0);
}

iScsiTarget::~iScsiTarget() = default;

int iScsiTarget::addRef()
{
    int count = ++m_refCount;
    LOG_PEER(3, LogTgt, "%s: refCount = %d.", m_name.c_str(), count);
    return count;
}

// Once the count is down another release may free the target: its name is copied for the trace
// before the decrement.
int iScsiTarget::release()
{
    String name = logEnabled(3, LogTgt) ? m_name : String();
    int count = --m_refCount;
    LOG_PEER(3, LogTgt, "%s: refCount = %d.", name.c_str(), count);
    ASSERT(count >= 0);
    if (count == 0)
        delete this;
    return count;
}

void iScsiTarget::buildName()
{
    ASSERT(m_device);
    if (!m_device)
        return;
    m_symId = makeSymId(m_device->typeText(), m_device->name());
    m_name = expandTargetName(m_name, m_server->hostName(), m_symId);
    LOG(1, LogSess, ": Assigned target name: '%s', SymId: '%s'.", m_name.c_str(), m_symId.c_str());
}

void iScsiTarget::applyDeviceParameters(uint32_t& shareMode, uint32_t& sessions)
{
    bool clustered = m_device->clustered();
    for (ListWalk<ParamItem> walk(m_device->parameters()); walk; walk.advance()) {
        const String& name = (*walk)->name;
        const String& value = (*walk)->value;
        // The device reads "share" without case; its target must not read the same item otherwise.
        if (name.equalsNoCase("share")) {
            shareMode = (strchr(value.c_str(), 'w') ? 2 : 0) + (strchr(value.c_str(), 'r') ? 1 : 0);
            LOG(1, LogTgt, ": share %d ('%s').", shareMode, value.c_str());
        } else if (name.equals("sessions")) {
            int requested = parseInt(value.c_str());
            sessions = requested < 1 ? 1 : (requested > 65535 ? MaxSessions : uint32_t(requested));
            LOG(1, LogTgt, ": sessions %d.", sessions);
        } else if (name.equals("clustered")) {
            clustered = value.equals("yes");
            LOG(1, LogTgt, ": clustered %d.", clustered);
        } else {
            LOG(1, LogTgt, ": parameter '%s', value '%s'.", name.c_str(), value.c_str());
        }
    }
    if (clustered) {
        LOG(2, LogTgt, ":  device supports multiple sessions.");
        sessions = MaxSessions;
    }
}

void iScsiTarget::undoAttach(bool opened)
{
    if (opened)
        m_device->close();
    m_device->setTarget(nullptr);
    m_device = nullptr;
    m_active = false;
}

bool iScsiTarget::attachToDevice(iScsiDevice* dev, bool allowInactive)
{
    FUNC_TRACE("iScsiTarget::attachToDevice");
    ASSERT(!device());
    ASSERT(!dev->target());
    m_device = dev;
    dev->setTarget(this);
    buildName();
    if (!isValidTargetName(m_name)) {
        LOG_ALWAYS(LogTgt, "* target name '%s' is invalid according to RFC 3722!", m_name.c_str());
        undoAttach(false);
        return false;
    }
    if (!m_server->checkDevice(dev)) {
        LOG_ALWAYS(LogTgt, ": *ERROR* the device '%s' is not allowed by the server.", dev->name().c_str());
        undoAttach(false);
        return false;
    }
    bool opened = dev->open();
    if (opened) {
        LOG(2, LogTgt, ": the device '%s' is opened successfully.", dev->name().c_str());
    } else if (!allowInactive) {
        LOG_ALWAYS(LogTgt, ": *ERROR* cannot open the device '%s'.", dev->name().c_str());
        undoAttach(false);
        return false;
    } else {
        LOG(1, LogTgt, ": * cannot open the device '%s'. Adding the target as not active", dev->name().c_str());
    }
    uint32_t shareMode = 0;
    uint32_t sessions = 1;
    applyDeviceParameters(shareMode, sessions);
    if (dev->reservation() && !m_reservations[0]) {
        m_reservations[0] = std::make_unique<LunReservation>(this, 0);
    }
    dev->setShareMode(shareMode);
    dev->setAllowedSessions(sessions);
    m_allowedSessions = sessions;
    // A device that failed to open keeps its target, but no login until a rescan reopens it.
    m_active = opened;
    addRef();
    LOG(1, LogSess, ": %s: %d session(s) allowed.", m_name.c_str(), sessions);
    if (dev->available())
        m_server->registerIsns(m_name, dev->name());
    return true;
}

void iScsiTarget::detachFromDevice()
{
    FUNC_TRACE("iScsiTarget::detachFromDevice");
    if (!m_device)
        return;
    if (m_device->available()) {
        m_server->deregisterIsns(m_name);
        m_device->close();
        LOG_PEER(1, LogSess, ": the device '%s' is closed.", m_device->name().c_str());
    }
    m_device->setTarget(nullptr);
    m_device = nullptr;
    m_active = false;
    release();
}

bool iScsiTarget::openSession(SessionLink* session)
{
    FUNC_TRACE("iScsiTarget::openSession");
    CritSectionLock lock(m_lock);
    if (m_openSessions >= m_allowedSessions) {
        LOG_PEER_ALWAYS(LogTgt, ": *LIMIT* %s: all of %d allowed sessions are opened!", m_name.c_str(), m_allowedSessions);
        return false;
    }
    if (!m_device || !m_device->registerSession(session)) {
        LOG_PEER_ALWAYS(LogTgt, "*ERROR* '%s' can't register session. The device '%s' may be owned by a local process!",
                   m_name.c_str(), m_device ? m_device->name().c_str() : "");
        return false;
    }
    m_openSessions += 1;
    LOG_PEER(1, LogTgt, ": open '%s': %d session(s) opened, %d more allowed.", m_name.c_str(), m_openSessions,
        m_allowedSessions - m_openSessions);
    return true;
}

void iScsiTarget::releaseReservations(const NexusKey& nexus)
{
    CritSectionLock lock(m_lock);
    if (!m_device || !m_device->reservation())
        return;
    for (auto& reservation : m_reservations) {
        if (reservation)
            reservation->releaseSession(nexus);
    }
}

void iScsiTarget::closeSession(SessionLink* session, const NexusKey& nexus)
{
    FUNC_TRACE("iScsiTarget::closeSession");
    releaseReservations(nexus);
    CritSectionLock lock(m_lock);
    if (m_device)
        m_device->unregisterSession(session);
    ASSERT(m_openSessions > 0);
    if (m_openSessions > 0)
        m_openSessions -= 1;
    LOG_PEER(1, LogTgt, ": close '%s': %d session(s) opened, %d more allowed.", m_name.c_str(), m_openSessions,
        m_allowedSessions - m_openSessions);
}

void iScsiTarget::addRefusedInitiatorName(const String& name)
{
    CritSectionLock lock(m_lock);
    for (ListWalk<NameItem> walk(m_refused); walk; walk.advance()) {
        if ((*walk)->name.equals(name))
            return;
    }
    if (m_refused.count() >= MaxRefusedInitiators)
        delete m_refused.popFront();
    m_refused.append(new NameItem(name));
    LOG_PEER(1, LogTgt, "Initiator '%s' is added to list of refused by target '%s'.", peerText(name).data(),
             m_name.c_str());
}

void iScsiTarget::removeRefusedInitiatorName(const String& name)
{
    CritSectionLock lock(m_lock);
    for (ListWalk<NameItem> walk(m_refused); walk; walk.advance()) {
        if ((*walk)->name.equals(name)) {
            delete *walk;
            LOG_PEER(2, LogTgt, "Initiator '%s' is removed from refused list of target '%s'.", peerText(name).data(),
                m_name.c_str());
            return;
        }
    }
}

void iScsiTarget::getConfRefusedList(const char* itemName, ItemList& out)
{
    CritSectionLock lock(m_lock);
    for (ListWalk<NameItem> walk(m_refused); walk; walk.advance())
        out.append(new ParamItem(itemName, peerText((*walk)->name)));
}

void iScsiTarget::describe(ItemList& items)
{
    if (!m_name.isEmpty())
        items.append(new ParamItem("TargetName", m_name));
}

bool iScsiTarget::usesReservations() const
{
    return m_device && m_device->reservation();
}

uint32_t iScsiTarget::bufferLength(uint32_t transferLength) const
{
    return m_device && transferLength <= m_device->maxTransferLength() ? transferLength : 0;
}

void iScsiTarget::prepare(ScsiTaskLink& task)
{
    SscRequest& request = task.sscRequest();
    if (!m_device) {
        task.setCheckCondition(SenseIllegalRequest, 0x25, 0);
        return;
    }
    if (request.m_transferLength > m_device->maxTransferLength()) {
        LOG_PEER(1, LogTgt, ": transfer length %u is above the device's maximum of %u.", request.m_transferLength,
            m_device->maxTransferLength());
        task.setCheckCondition(SenseIllegalRequest, 0x24, 0);
        return;
    }
    if (usesReservations() && isReservationCommand(request.opcode())) {
        if (request.allocateDefaultBuffer() == StatusSuccess) {
            task.setBufferFromTarget(true);
            return;
        }
        LOG_PEER(1, LogTgt, "Failed to allocate buffer!. Will try again...");
    }
    m_device->prepare(task);
}

void iScsiTarget::complete(ScsiTaskLink& task)
{
    // A plug-in device removed meanwhile still takes its buffers back.
    if (!task.bufferFromTarget() && task.hasDeviceHold()) {
        task.releaseDeviceHold();
        return;
    }
    if (task.bufferFromTarget() || !m_device) {
        task.setBufferFromTarget(false);
        task.sscRequest().freeDefaultBuffer();
        return;
    }
    m_device->complete(task);
}

bool iScsiTarget::dispatch(ScsiTaskLink& task)
{
    FUNC_TRACE("iScsiTarget::dispatch");
    if (!m_device) {
        task.setCheckCondition(SenseIllegalRequest, 0x25, 0);
        return true;
    }
    if (usesReservations() && doReservation(task))
        return true;
    m_device->dispatch(task);
    return false;
}

bool iScsiTarget::doReservation(ScsiTaskLink& task)
{
    FUNC_TRACE("iScsiTarget::doReservation");
    LunReservation* reservation = m_reservations[task.sscRequest().m_lun].get();
    if (!reservation) {
        LOG_PEER(2, LogPr, "* LUN reservation is empty!");
        return false;
    }
    return reservation->doReservation(task);
}
