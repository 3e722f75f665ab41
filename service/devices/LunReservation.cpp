#include "LunReservation.h"

#include <cstring>

#include "LogMessage.h"
#include "NameItem.h"
#include "PeerText.h"
#include "ScsiBytes.h"
#include "ScsiTaskLink.h"
#include "SharedLineRateLimit.h"
#include "iScsiTarget.h"

namespace {

constexpr uint8_t OpReserve6 = 0x16;
constexpr uint8_t OpRelease6 = 0x17;
constexpr uint8_t OpReserve10 = 0x56;
constexpr uint8_t OpRelease10 = 0x57;
constexpr uint8_t OpPersistentReserveIn = 0x5E;
constexpr uint8_t OpPersistentReserveOut = 0x5F;

constexpr uint8_t SenseUnitAttention = 6;
constexpr uint8_t AscInvalidFieldInCdb = 0x24;
constexpr uint8_t AscParameterListLength = 0x1A;
constexpr uint8_t AscInvalidFieldInParameters = 0x26;
constexpr uint8_t AscInsufficientResources = 0x55;
constexpr uint8_t AscReservationsChanged = 0x2A;
constexpr uint8_t AscqReservationsPreempted = 0x03;
constexpr uint8_t AscqReservationsReleased = 0x04;
constexpr uint8_t AscqRegistrationsPreempted = 0x05;

constexpr int PrOutParameterLength = 24;
constexpr int FixedSenseLength = 18;

void writeBe64(uint8_t* bytes, uint64_t value)
{
    for (int i = 7; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<uint8_t>(value);
}

void writeBe32(uint8_t* bytes, uint32_t value)
{
    for (int i = 3; i >= 0; --i, value >>= 8)
        bytes[i] = static_cast<uint8_t>(value);
}

unsigned long long hexKey(uint64_t key)
{
    return static_cast<unsigned long long>(key);
}

void setGood(ScsiTaskLink& task)
{
    task.sscRequest().m_sscStatus = SSC_STATUS_SUCCESS;
    task.sscRequest().m_scsiStatus = ScsiStatusGood;
}

void setConflict(ScsiTaskLink& task)
{
    task.sscRequest().m_transferLength = 0;
    task.sscRequest().m_scsiStatus = ScsiStatusReservationConflict;
    task.sscRequest().m_sscStatus = SSC_STATUS_ERROR;
}

bool isReserveOp(uint8_t op)
{
    return op == OpReserve6 || op == OpReserve10;
}

bool isReleaseOp(uint8_t op)
{
    return op == OpRelease6 || op == OpRelease10;
}

// Commands that pass whoever holds the reservation.
bool isAlwaysAllowed(const uint8_t* cdb)
{
    switch (cdb[0]) {
    case 0x03: case 0x12: case 0x25: case 0x33: case 0x4D: case 0x9E: case 0xA0:
        return true;
    case 0x1B:
        return (cdb[4] & 0xF1) == 1;
    case 0x1E:
        return (cdb[4] & 1) == 0;
    default:
        return false;
    }
}

bool isReadTypeOp(uint8_t op)
{
    switch (op) {
    case 0x08: case 0x28: case 0xA8: case 0x88:
    case 0x2F: case 0xAF: case 0x8F:
    case 0x34: case 0x90:
        return true;
    default:
        return false;
    }
}

// The index's view of a key: the entry's own text, which lives as long as the entry.
std::string_view keyView(const String& key)
{
    return std::string_view(key.data(), size_t(key.length()));
}

// The command's data area: the first buffer, no larger than the transfer length.
uint8_t* dataArea(ScsiTaskLink& task, uint32_t& capacity)
{
    SscRequest& request = task.sscRequest();
    Buffer* buffer = request.firstBuffer();
    capacity = 0;
    if (!buffer || !buffer->Ptr)
        return nullptr;
    capacity = buffer->Size < request.m_transferLength ? buffer->Size : request.m_transferLength;
    return static_cast<uint8_t*>(buffer->Ptr);
}

}

struct LunReservation::SessionEntry : ListItem {
    explicit SessionEntry(const NexusKey& nexus) : key(nexus.key), sessionId(nexus.sessionId) {}

    bool holdsNothing() const { return !registered && !notificationPending; }

    String key;
    uint32_t sessionId;
    uint64_t regKey = 0;
    bool registered = false;
    bool notificationPending = false;
    uint8_t sense[FixedSenseLength] = {};
};

struct LunReservation::RegisteredKey : ListItem {
    explicit RegisteredKey(uint64_t key) : key(key) {}

    NameItem* findInitiator(const String& sessionKey) const
    {
        for (ListWalk<NameItem> walk(m_initiators); walk; walk.advance()) {
            if ((*walk)->name.equals(sessionKey))
                return *walk;
        }
        return nullptr;
    }

    uint64_t key;
    ItemList m_initiators;
    int m_counter = 0;
};

LunReservation::LunReservation(iScsiTarget* target, uint8_t lun) : m_target(target), m_lun(lun) {}

LunReservation::SessionEntry* LunReservation::findEntry(const String& key) const
{
    auto found = m_entryIndex.find(keyView(key));
    return found == m_entryIndex.end() ? nullptr : found->second;
}

LunReservation::SessionEntry* LunReservation::entryFor(const NexusKey& nexus)
{
    SessionEntry* entry = findEntry(nexus.key);
    if (entry) {
        entry->sessionId = nexus.sessionId;
        return entry;
    }
    if (m_entryIndex.size() >= size_t(MaxSessionEntries))
        makeRoomForEntry();
    entry = new SessionEntry(nexus);
    m_entries.append(entry);
    m_entryIndex.emplace(keyView(entry->key), entry);
    return entry;
}

// Registered nexuses are never dropped; there are fewer of them than entries, so an
// unregistered one (idle first, else one with a pending notification) is always there.
void LunReservation::makeRoomForEntry()
{
    SessionEntry* victim = nullptr;
    for (ListWalk<SessionEntry> walk(m_entries); walk && !victim; walk.advance()) {
        if ((*walk)->holdsNothing())
            victim = *walk;
    }
    for (ListWalk<SessionEntry> walk(m_entries); walk && !victim; walk.advance()) {
        if (!(*walk)->registered)
            victim = *walk;
    }
    BUG_CHECK(victim);
    LOG_PEER(2, LogPr, "Session entry of %s dropped to make room.", peerText(victim->key.c_str()).data());
    dropEntry(victim);
}

void LunReservation::dropEntry(SessionEntry* entry)
{
    m_entryIndex.erase(keyView(entry->key));
    delete entry;
}

LunReservation::RegisteredKey* LunReservation::findRegisteredKey(uint64_t key) const
{
    for (ListWalk<RegisteredKey> walk(m_registrations); walk; walk.advance()) {
        if ((*walk)->key == key)
            return *walk;
    }
    return nullptr;
}

bool LunReservation::doReservation(ScsiTaskLink& task)
{
    CritSectionLock lock(m_lock);
    SessionEntry* entry = entryFor(task.nexus());
    SscRequest& request = task.sscRequest();
    const uint8_t* cdb = request.m_cdb;
    uint8_t op = cdb[0];

    if (entry->notificationPending) {
        LOG_PEER(1, LogPr, "Notification sense sent to session 0x%x.", entry->sessionId);
        request.m_transferLength = 0;
        request.m_sscStatus = SSC_STATUS_ERROR;
        task.setSense(entry->sense, FixedSenseLength);
        entry->notificationPending = false;
        return true;
    }

    if (!m_reserved || isReservedBy(entry)) {
        if (isReserveOp(op)) {
            reserve(entry, task);
            return true;
        }
        if (isReleaseOp(op)) {
            release(entry, task);
            return true;
        }
        return servePersistentReservation(op, entry, task);
    }

    if (isAlwaysAllowed(cdb))
        return false;
    if (isReleaseOp(op) && !m_persistent) {
        LOG_PEER(1, LogPr, "RELEASE attempt from an initiator that does not hold reservation");
        setGood(task);
        return true;
    }
    if (isReserveOp(op) || isReleaseOp(op)) {
        if (m_registrations.first())
            LOG_PEER(1, LogPr, "* Standard reservation command when persistent reservation is active!");
        else
            LOG_PEER(2, LogPr, "RESERVE: conflict.");
        setConflict(task);
        return true;
    }
    if (servePersistentReservation(op, entry, task))
        return true;
    if (m_persistent && persistentReservationIsAllowedCommand(entry, cdb))
        return false;
    LOG_PEER(1, LogPr, "%s: S[%x] ScsiOp 0x%02X - Reservation conflict.", m_persistent ? "Per" : "Std",
        entry->sessionId, op);
    setConflict(task);
    return true;
}

bool LunReservation::servePersistentReservation(uint8_t op, SessionEntry* entry, ScsiTaskLink& task)
{
    if (op == OpPersistentReserveIn) {
        persistentReservationIn(entry, task);
        return true;
    }
    if (op == OpPersistentReserveOut) {
        persistentReservationOut(entry, task);
        return true;
    }
    return false;
}

void LunReservation::reserve(SessionEntry* entry, ScsiTaskLink& task)
{
    const uint8_t* cdb = task.sscRequest().m_cdb;
    if (m_registrations.first()) {
        LOG_PEER(1, LogPr, "* Standard reservation command when persistent registration is active!");
        setConflict(task);
        return;
    }
    LOG_PEER(2, LogTgt, "RESERVE");
    if (cdb[1] & 0x01) {
        LOG_PEER(1, LogPr, "* RESERVE: Obsolete extent reservation is not supported!");
        task.setCheckCondition(SenseIllegalRequest, AscInvalidFieldInCdb, 0);
        return;
    }
    if (cdb[0] == OpReserve10 && (cdb[1] & 0x10)) {
        LOG_PEER(1, LogPr, "* RESERVE10: Third party reservation is not supported!");
        task.setCheckCondition(SenseIllegalRequest, AscInvalidFieldInCdb, 0);
        return;
    }
    if (m_reserved && m_holder.differs(entry->key)) {
        LOG_PEER(1, LogPr, "* LUN is reserved by %s !", m_holder.c_str());
        setConflict(task);
        return;
    }
    m_holder = entry->key;
    m_reserved = true;
    m_persistent = false;
    LOG_PEER(2, LogTgt, "RESERVEd by %s", m_holder.c_str());
    setGood(task);
}

void LunReservation::release(SessionEntry* entry, ScsiTaskLink& task)
{
    if (m_registrations.first()) {
        LOG_PEER(1, LogPr, "* Standard reservation command when persistent registration is active!");
        setConflict(task);
        return;
    }
    LOG_PEER(2, LogTgt, "RELEASE");
    if (task.sscRequest().m_cdb[1] & 0x01) {
        task.setCheckCondition(SenseIllegalRequest, AscInvalidFieldInCdb, 0);
        return;
    }
    if (m_reserved && m_holder.equals(entry->key))
        m_reserved = false;
    setGood(task);
}

bool LunReservation::isReservedBy(const SessionEntry* entry) const
{
    CritSectionLock lock(m_lock);
    if (!m_reserved) {
        LOG_PEER(3, LogPr, "LUN is not reserved.");
        return false;
    }
    if (m_persistent) {
        if (entry->registered && entry->regKey == m_reservationKey)
            return true;
        LOG_PEER(1, LogPr, "S[%x] LUN %u is PR reserved with key %016llX", entry->sessionId, m_lun,
            hexKey(m_reservationKey));
        return false;
    }
    if (entry->key.equals(m_holder))
        return true;
    LOG_PEER(1, LogPr, "S[%x] LUN %u is SR reserved by %s", entry->sessionId, m_lun, m_holder.c_str());
    return false;
}

bool LunReservation::persistentReservationIsAllowedCommand(const SessionEntry* entry, const uint8_t* cdb) const
{
    switch (m_type) {
    case 1:
        return isReadTypeOp(cdb[0]);
    case 3:
        return false;
    case 5:
        return entry->registered || isReadTypeOp(cdb[0]);
    case 6:
        return entry->registered;
    default:
        LOG_PEER_ALWAYS(LogPr, "Unknown res type (%x)!", m_type);
        return false;
    }
}

void LunReservation::persistentReservationIn(SessionEntry*, ScsiTaskLink& task)
{
    FUNC_TRACE("LunReservation::persistentReservationIn");
    if (m_reserved && !m_persistent) {
        LOG_PEER(1, LogPr, "* Persistent reservation command when standard reservation is active!");
        setConflict(task);
        return;
    }
    uint8_t action = task.sscRequest().m_cdb[1] & 0x1F;
    if (action > 1) {
        LOG_PEER(1, LogPr, "* RESERVE_IN Invalid ServiceAction 0x%x.", action);
        task.setCheckCondition(SenseIllegalRequest, AscInvalidFieldInCdb, 0);
        return;
    }
    uint32_t capacity = 0;
    uint8_t* data = dataArea(task, capacity);
    if (capacity < 8) {
        LOG_PEER(1, LogPr, action == 0 ? "* RESERVE_IN: READ_KEYS buffer too small!"
                                  : "* RESERVE_IN: READ_RESERVATIONS buffer too small!");
        task.setCheckCondition(SenseIllegalRequest, AscInvalidFieldInCdb, 0);
        return;
    }
    std::memset(data, 0, capacity);
    CritSectionLock lock(m_lock);
    if (action == 0)
        readKeys(task, data, capacity);
    else
        readReservation(task, data, capacity);
    setGood(task);
}

void LunReservation::readKeys(ScsiTaskLink& task, uint8_t* data, uint32_t capacity)
{
    const char* name = m_target->name().c_str();
    LOG_PEER(1, LogPr, "%s RESERVE_IN: READ_KEYS.", name);
    writeBe32(data, m_generation);
    writeBe32(data + 4, 8 * m_registrationCount);
    uint32_t offset = 8;
    uint32_t written = 0;
    for (ListWalk<RegisteredKey> keys(m_registrations); keys; keys.advance()) {
        for (int i = 0; i < (*keys)->m_counter && offset + 8 <= capacity; ++i, offset += 8, ++written)
            writeBe64(data + offset, (*keys)->key);
    }
    if (written == m_registrationCount) {
        task.sscRequest().m_transferLength = 8 + 8 * written;
        LOG_PEER(2, LogPr, "%s RESERVE_IN: READ_KEYS returned %u keys.", name, written);
    } else {
        task.sscRequest().m_transferLength = capacity;
        LOG_PEER(2, LogPr, "RESERVE_IN: partial READ_KEYS returned (%u of %u).", written, m_registrationCount);
    }
    if (logEnabled(2, LogPr)) {
        LogMessage line;
        line.header(LogPr).format("RESERVE_IN KEYS returned:").hexDump(data, task.sscRequest().m_transferLength).write();
    }
}

void LunReservation::readReservation(ScsiTaskLink& task, uint8_t* data, uint32_t capacity)
{
    const char* name = m_target->name().c_str();
    LOG_PEER(1, LogPr, "%s RESERVE_IN: READ_RESERVATIONS.", name);
    writeBe32(data, m_generation);
    if (!m_reserved) {
        task.sscRequest().m_transferLength = 8;
        LOG_PEER(1, LogPr, "%s reported as not Reserved.", name);
    } else {
        writeBe32(data + 4, 16);
        if (capacity >= 24) {
            writeBe64(data + 8, m_reservationKey);
            data[21] = static_cast<uint8_t>(m_scope * 16 + m_type);
            task.sscRequest().m_transferLength = 24;
            LOG_PEER(2, LogPr, "%s reported as Reserved. key %016llX, type %u.", name, hexKey(m_reservationKey), m_type);
        } else {
            task.sscRequest().m_transferLength = 8;
            LOG_PEER(1, LogPr, "%s partial reservation report. key %016llX, type %u.", name, hexKey(m_reservationKey),
                m_type);
        }
    }
    if (logEnabled(2, LogPr)) {
        LogMessage line;
        line.header(LogPr).format("RESERVE_IN RES returned:").hexDump(data, task.sscRequest().m_transferLength).write();
    }
}

void LunReservation::persistentReservationOut(SessionEntry* entry, ScsiTaskLink& task)
{
    FUNC_TRACE("LunReservation::persistentReservationOut");
    SscRequest& request = task.sscRequest();
    const uint8_t* cdb = request.m_cdb;
    Buffer* buffer = request.firstBuffer();
    uint32_t bufferLength = buffer && buffer->Ptr ? buffer->Size : 0;
    if (bufferLength && logEnabled(2, LogPr)) {
        LogMessage line;
        line.header(LogPr).format("RESERVE_OUT params:").hexDump(buffer->Ptr, bufferLength).write();
    }
    if (m_reserved && !m_persistent) {
        LOG_PEER(1, LogPr, "* Persistent reservation command when standard reservation is active!");
        setConflict(task);
        return;
    }
    uint32_t listLength = (uint32_t(cdb[7]) << 8) | cdb[8];
    if (listLength != PrOutParameterLength || bufferLength != listLength) {
        LOG_PEER(1, LogPr, "* RESERVE_OUT: Parameter list length %u is invalid (buffer len %u).", listLength, bufferLength);
        task.setCheckCondition(SenseIllegalRequest, AscParameterListLength, 0);
        return;
    }
    const uint8_t* params = static_cast<const uint8_t*>(buffer->Ptr);
    uint64_t reservationKey = getBe64(params);
    uint64_t actionKey = getBe64(params + 8);
    bool aptpl = params[20] & 0x01;
    uint8_t action = cdb[1] & 0x1F;
    uint8_t type = cdb[2] & 0x0F;
    uint8_t scope = cdb[2] >> 4;
    String escaped = peerText(entry->key.c_str());
    const char* who = escaped.data();

    CritSectionLock lock(m_lock);
    if (action != 0 && action != 6) {
        if (!entry->registered) {
            LOG_PEER(1, LogPr, "unregistered initiator %s attempts to do action 0x%x!", who, action);
            setConflict(task);
            return;
        }
        if (reservationKey != entry->regKey) {
            LOG_PEER(1, LogPr, "initiator %s uses a mismatching regKey!", who);
            setConflict(task);
            return;
        }
    }
    switch (action) {
    case 0:
    case 6:
        LOG_PEER(1, LogPr, "RESERVE_OUT: REGISTER%s (p = %u)", action == 6 ? "_IGNORE_EXISTING" : "", aptpl);
        if (aptpl) {
            LOG_PEER(1, LogPr, "* RESERVE_OUT: ActivatePersistThroughPowerLoss is not supported.");
            task.setCheckCondition(SenseIllegalRequest, AscInvalidFieldInParameters, 0);
        } else if (action == 0 && reservationKey != (entry->registered ? entry->regKey : 0)) {
            // Else any nexus could replace another one's registration.
            LOG_PEER(1, LogPr, "* RESERVE_OUT: REGISTER ReservationKey does not match.");
            setConflict(task);
        } else if (registerKey(entry, actionKey)) {
            setGood(task);
        } else {
            LOG_PEER(1, LogPr, "* RESERVE_OUT: REGISTER failed!");
            task.setCheckCondition(SenseIllegalRequest, AscInsufficientResources, 0x04);
        }
        return;
    case 1:
        persistentReserve(entry, task, type, scope);
        return;
    case 2:
        persistentRelease(entry, task, type, scope);
        return;
    case 3:
        LOG_PEER(1, LogPr, "* PR_CLEAR: from %s", who);
        m_reserved = false;
        unregisterKeys(true, entry, 0);
        setGood(task);
        return;
    case 4:
        preempt(entry, task, actionKey, type, scope);
        return;
    case 5:
        LOG_PEER(1, LogPr, "* RESERVE_OUT: PREEMPT_ABORT is not implemented!");
        task.setCheckCondition(SenseIllegalRequest, AscInvalidFieldInCdb, 0);
        return;
    default:
        LOG_PEER(1, LogPr, "* RESERVE_OUT: Invalid ServiceAction 0x%x!", action);
        task.setCheckCondition(SenseIllegalRequest, AscInvalidFieldInCdb, 0);
        return;
    }
}

void LunReservation::persistentReserve(SessionEntry* entry, ScsiTaskLink& task, uint8_t type, uint8_t scope)
{
    String escaped = peerText(entry->key.c_str());
    const char* who = escaped.data();
    if (m_reserved && !isReservedBy(entry)) {
        LOG_PEER(1, LogPr, "* PR-RESERVE Conflict. Reservation key %016llX. Failed key %016llX from %s.",
            hexKey(m_reservationKey), hexKey(entry->regKey), who);
        setConflict(task);
        return;
    }
    if (m_reserved) {
        if (type != m_type || scope != m_scope) {
            LOG_PEER(1, LogPr, "* PR-RESERVE conflict. Attempt to modify own reservation parameters!");
            setConflict(task);
            return;
        }
        LOG_PEER(2, LogPr, "PR-RESERVE: the same parameters used by the initiator.");
        setGood(task);
        return;
    }
    if (scope != 0) {
        LOG_PEER(1, LogPr, "* PR-RESERVE Persistent reservation scope != LU.");
        task.setCheckCondition(SenseIllegalRequest, AscInvalidFieldInCdb, 0);
        return;
    }
    if (type != 1 && type != 3 && type != 5 && type != 6) {
        LOG_PEER_ALWAYS(LogPr, "Unknown reservation type (%x)!", type);
        task.setCheckCondition(SenseIllegalRequest, AscInvalidFieldInCdb, 0);
        return;
    }
    m_reservationKey = entry->regKey;
    m_reserved = m_persistent = true;
    m_type = type;
    m_scope = scope;
    LOG_PEER(2, LogPr, "PR-RESERVE OK. Type %u, key %016llX by %s.", type, hexKey(m_reservationKey), who);
    setGood(task);
}

void LunReservation::persistentRelease(SessionEntry* entry, ScsiTaskLink& task, uint8_t type, uint8_t scope)
{
    if (!isReservedBy(entry)) {
        LOG_PEER(1, LogPr, "PR-RELEASE no owned reservation.");
        setGood(task);
        return;
    }
    if (type != m_type || scope != m_scope) {
        LOG_PEER(1, LogPr, "PR-RELEASE. Attempt to modify own reservation parameters!");
        task.setCheckCondition(SenseIllegalRequest, AscInvalidFieldInParameters, 0x04);
        return;
    }
    m_reserved = false;
    if (m_type == 5 || m_type == 6) {
        for (ListWalk<SessionEntry> walk(m_entries); walk; walk.advance()) {
            if (*walk == entry)
                continue;
            notify(*walk, AscqReservationsReleased);
            LOG_PEER(2, LogPr, "PR_RELEASE: session 0x%x is Notified (Unit Attention - Reservations released)",
                (*walk)->sessionId);
        }
    }
    LOG_PEER(2, LogPr, "PR-RELEASE OK. key %016llX by %s.", hexKey(m_reservationKey),
             peerText(entry->key.c_str()).data());
    setGood(task);
}

void LunReservation::preempt(SessionEntry* entry, ScsiTaskLink& task, uint64_t key, uint8_t type, uint8_t scope)
{
    String escaped = peerText(entry->key.c_str());
    const char* who = escaped.data();
    if (key == 0) {
        LOG_PEER(1, LogPr, "PR_PREEMPT: Empty ServiceActionReservationKey!");
        setConflict(task);
        return;
    }
    if (m_reserved && key == m_reservationKey) {
        LOG_PEER(1, LogPr, "PREEMPT remove reservation for key %016llX by init '%s'", hexKey(key), who);
        if (scope != 0) {
            LOG_PEER(1, LogPr, "* Persistent reservation scope != LU.");
            task.setCheckCondition(SenseIllegalRequest, AscInvalidFieldInCdb, 0);
            return;
        }
        m_reserved = false;
        if (!unregisterKeys(false, entry, key))
            LOG_PEER(1, LogPr, "No registarations preempted!");
        LOG_PEER(1, LogPr, "PR-PREEMPT set reservation by %s", who);
        m_reservationKey = entry->regKey;
        m_type = type;
        m_scope = scope;
        m_reserved = m_persistent = true;
        setGood(task);
        return;
    }
    LOG_PEER(1, LogPr, "PREEMPT remove registrations for key %016llX by init '%s'", hexKey(key), who);
    if (unregisterKeys(false, entry, key))
        setGood(task);
    else
        setConflict(task);
}

bool LunReservation::registerKey(SessionEntry* entry, uint64_t newKey)
{
    FUNC_TRACE("LunReservation::registerKey");
    CritSectionLock lock(m_lock);
    String escaped = peerText(entry->key.c_str());
    const char* who = escaped.data();
    const bool holder = entry->registered && m_persistent && isReservedBy(entry);
    if (entry->registered)
        unregisterKey(entry);
    if (newKey == 0) {
        LOG_PEER(2, LogPr, "RegKey removed by init '%s'", who);
        if (holder)
            releaseByUnregistering(entry);
        return true;
    }
    if (holder)
        m_reservationKey = newKey;   // the holder keeps its reservation under its new key
    RegisteredKey* regKey = findRegisteredKey(newKey);
    NameItem* initiator = regKey ? regKey->findInitiator(entry->key) : nullptr;
    if (initiator) {
        LOG_PEER(2, LogPr, "regKey %016llX is already registered for init %s!", hexKey(newKey), who);
    } else {
        if (m_registrationCount >= MaxRegistrations) {
            LOG_PEER(1, LogPr, "Registrations of LUN %u are at their limit of %d.", m_lun, MaxRegistrations);
            return false;
        }
        if (!regKey) {
            LOG_PEER(2, LogPr, "Add new regKey %016llX by init '%s'", hexKey(newKey), who);
            regKey = new RegisteredKey(newKey);
            m_registrations.append(regKey);
        }
        LOG_PEER(2, LogPr, "Add new reg for initiator '%s'", who);
        regKey->m_initiators.append(new NameItem(entry->key));
        regKey->m_counter += 1;
        m_registrationCount += 1;
        m_generation += 1;
    }
    entry->registered = true;
    entry->regKey = newKey;
    return true;
}

// The holder's registration is gone, and with it the reservation; the registrants of a
// registrants-only reservation hear of it.
void LunReservation::releaseByUnregistering(SessionEntry* holder)
{
    LOG_PEER(1, LogPr, "PR: the holder %s unregistered: reservation key %016llX released.", holder->key.c_str(),
        hexKey(m_reservationKey));
    m_reserved = false;
    if (m_type != 5 && m_type != 6)
        return;
    for (ListWalk<SessionEntry> walk(m_entries); walk; walk.advance()) {
        if (*walk != holder && (*walk)->registered)
            notify(*walk, AscqReservationsReleased);
    }
}

bool LunReservation::unregisterKey(SessionEntry* entry)
{
    FUNC_TRACE("LunReservation::unregisterKey");
    CritSectionLock lock(m_lock);
    if (!entry->registered)
        return false;
    RegisteredKey* regKey = findRegisteredKey(entry->regKey);
    NameItem* initiator = regKey ? regKey->findInitiator(entry->key) : nullptr;
    if (!initiator)
        return false;
    LOG_PEER(1, LogPr, "Unregistering key %016llX owned by %s", hexKey(regKey->key), entry->key.c_str());
    delete initiator;
    regKey->m_counter -= 1;
    if (regKey->m_initiators.isEmpty()) {
        ASSERT(regKey->m_counter == 0);
        delete regKey;
    }
    entry->registered = false;
    m_registrationCount -= 1;
    m_generation += 1;
    return true;
}

bool LunReservation::unregisterKeys(bool all, SessionEntry* requester, uint64_t key)
{
    FUNC_TRACE("LunReservation::unregisterKeys");
    CritSectionLock lock(m_lock);
    bool removed = false;
    ListItem* item = m_registrations.first();
    while (item) {
        RegisteredKey* regKey = static_cast<RegisteredKey*>(item);
        item = m_registrations.after(item);
        if (!all && regKey->key != key)
            continue;
        while (NameItem* initiator = static_cast<NameItem*>(regKey->m_initiators.first())) {
            LOG_PEER(1, LogPr, "Unregistering key %016llX owned by %s", hexKey(regKey->key),
                     peerText(initiator->name.c_str()).data());
            delete initiator;
            regKey->m_counter -= 1;
            m_registrationCount -= 1;
        }
        for (ListWalk<SessionEntry> walk(m_entries); walk; walk.advance()) {
            SessionEntry* entry = *walk;
            if (!entry->registered || entry->regKey != regKey->key)
                continue;
            entry->registered = false;
            if (entry != requester)
                notify(entry, all ? AscqReservationsPreempted : AscqRegistrationsPreempted);
        }
        ASSERT(regKey->m_initiators.isEmpty() && (regKey->m_counter == 0));
        delete regKey;
        removed = true;
        if (!all)
            break;
    }
    if (removed)
        m_generation += 1;
    return removed;
}

void LunReservation::notify(SessionEntry* entry, uint8_t ascq)
{
    std::memset(entry->sense, 0, sizeof(entry->sense));
    entry->sense[0] = 0x70;
    entry->sense[2] = SenseUnitAttention;
    entry->sense[7] = 10;
    entry->sense[12] = AscReservationsChanged;
    entry->sense[13] = ascq;
    entry->notificationPending = true;
}

bool LunReservation::releaseSession(const NexusKey& nexus)
{
    CritSectionLock lock(m_lock);
    SessionEntry* entry = findEntry(nexus.key);
    bool held = m_reserved && (entry ? isReservedBy(entry) : (!m_persistent && m_holder.equals(nexus.key)));
    if (held) {
        if (m_persistent) {
            LOG_PEER(1, LogPr, "* Persistent reservation by session 0x%x still active.", nexus.sessionId);
        } else {
            LOG_PEER(1, LogTgt, "* Clean up standard reservation for session 0x%x.", nexus.sessionId);
            m_reserved = false;
        }
    }
    if (entry && entry->holdsNothing())
        dropEntry(entry);
    return held;
}
