#pragma once
#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "CritSection.h"
#include "ItemList.h"
#include "NexusKey.h"
#include "String.h"

class ScsiTaskLink;
class iScsiTarget;

// SCSI-2 and persistent reservations of one LUN, with logical-unit scope and no persistence
// through power loss. Holders and registrants are I_T nexuses (session keys).
class LunReservation {
public:
    // Nexuses remembered per LUN; at the bound the oldest one that holds nothing makes room.
    static constexpr int MaxSessionEntries = 1024;
    // (key, nexus) registrations; beyond it REGISTER answers INSUFFICIENT REGISTRATION RESOURCES.
    static constexpr int MaxRegistrations = 256;

    LunReservation(iScsiTarget* target, uint8_t lun);
    LunReservation(const LunReservation&) = delete;
    LunReservation& operator=(const LunReservation&) = delete;

    // True when the command was completed here, false when it goes on to the device.
    bool doReservation(ScsiTaskLink& task);
    // The nexus's session has closed: its standard reservation ends.
    bool releaseSession(const NexusKey& nexus);

    bool isReserved() const { return m_reserved; }
    bool isPersistent() const { return m_persistent; }
    uint32_t generation() const { return m_generation; }
    int sessionEntryCount() const { return int(m_entryIndex.size()); }

private:
    struct SessionEntry;
    struct RegisteredKey;

    SessionEntry* findEntry(const String& key) const;
    SessionEntry* entryFor(const NexusKey& nexus);
    void makeRoomForEntry();
    void dropEntry(SessionEntry* entry);
    RegisteredKey* findRegisteredKey(uint64_t key) const;
    bool isReservedBy(const SessionEntry* entry) const;
    bool persistentReservationIsAllowedCommand(const SessionEntry* entry, const uint8_t* cdb) const;
    void reserve(SessionEntry* entry, ScsiTaskLink& task);
    void release(SessionEntry* entry, ScsiTaskLink& task);
    // True when op was PERSISTENT RESERVE IN or OUT and the task has been served.
    bool servePersistentReservation(uint8_t op, SessionEntry* entry, ScsiTaskLink& task);
    void persistentReservationIn(SessionEntry* entry, ScsiTaskLink& task);
    void readKeys(ScsiTaskLink& task, uint8_t* data, uint32_t capacity);
    void readReservation(ScsiTaskLink& task, uint8_t* data, uint32_t capacity);
    void persistentReservationOut(SessionEntry* entry, ScsiTaskLink& task);
    void persistentReserve(SessionEntry* entry, ScsiTaskLink& task, uint8_t type, uint8_t scope);
    void persistentRelease(SessionEntry* entry, ScsiTaskLink& task, uint8_t type, uint8_t scope);
    void preempt(SessionEntry* entry, ScsiTaskLink& task, uint64_t key, uint8_t type, uint8_t scope);
    bool registerKey(SessionEntry* entry, uint64_t newKey);
    void releaseByUnregistering(SessionEntry* holder);
    bool unregisterKey(SessionEntry* entry);
    bool unregisterKeys(bool all, SessionEntry* requester, uint64_t key);
    void notify(SessionEntry* entry, uint8_t ascq);

    mutable CritSection m_lock;
    // Oldest first.
    ItemList m_entries;
    // Every command finds its nexus's entry: by its key, not by a walk past every other session's.
    std::unordered_map<std::string_view, SessionEntry*> m_entryIndex;
    ItemList m_registrations;
    iScsiTarget* m_target;
    uint8_t m_lun;
    bool m_persistent = false;
    bool m_reserved = false;
    String m_holder;
    uint32_t m_generation = 0;
    uint32_t m_type = 0;
    uint32_t m_scope = 0;
    uint32_t m_registrationCount = 0;
    uint64_t m_reservationKey = 0;
};
