#pragma once
#include <atomic>
#include <cstdint>
#include <memory>

#include "CritSection.h"
#include "EndedNexusHolds.h"
#include "ItemList.h"
#include "NexusKey.h"
#include "String.h"

class LunReservation;
class ScsiTaskLink;
class ServerLink;
class iScsiDevice;
class SessionLink;

// The iSCSI target through which one device is exported as LUN 0.
class iScsiTarget : public ListItem {
public:
    static constexpr int MaxLuns = 256;
    // Refused initiators remembered; past it the oldest name gives way.
    static constexpr int MaxRefusedInitiators = 256;
    static constexpr uint32_t MaxSessions = 65536;

    // `name` is a template ("$(host)", "$(symid)") or a name; the built name replaces it on attach.
    iScsiTarget(ServerLink* server, const String& name);
    ~iScsiTarget() override;

    int addRef();
    int release();

    bool attachToDevice(iScsiDevice* device, bool allowInactive);
    void detachFromDevice();

    bool openSession(SessionLink* session);
    void closeSession(SessionLink* session, const NexusKey& nexus);
    // The nexus's standard reservations end (its session closes).
    void releaseReservations(const NexusKey& nexus);

    void addRefusedInitiatorName(const String& name);
    void removeRefusedInitiatorName(const String& name);
    void getConfRefusedList(const char* itemName, ItemList& out);
    void describe(ItemList& items);

    // The SCSI request path of the task: buffers, execution, release.
    void prepare(ScsiTaskLink& task);
    // The data buffer prepare allocates for a transfer: none above the device's maximum, which it refuses.
    uint32_t bufferLength(uint32_t transferLength) const;
    // True when the request was completed here: the caller then runs dispatchCompleted.
    bool dispatch(ScsiTaskLink& task);
    void complete(ScsiTaskLink& task);
    bool doReservation(ScsiTaskLink& task);

    const String& name() const { return m_name; }
    const String& symId() const { return m_symId; }
    iScsiDevice* device() const { return m_device; }
    bool isActive() const { return m_active; }
    void setActive(bool active) { m_active = active; }
    uint32_t openSessions() const { return m_openSessions; }
    uint32_t allowedSessions() const { return m_allowedSessions; }
    LunReservation* reservation(uint8_t lun) const { return m_reservations[lun].get(); }
    // The commands of ended connections or sessions still at the device, which later commands
    // to their blocks wait for.
    EndedNexusHolds& endedAtDevice() { return m_endedAtDevice; }

private:
    void buildName();
    void applyDeviceParameters(uint32_t& shareMode, uint32_t& sessions);
    bool usesReservations() const;
    void undoAttach(bool opened);

    ItemList m_refused;
    CritSection m_lock;
    ServerLink* m_server;
    String m_symId;
    String m_name;
    iScsiDevice* m_device = nullptr;
    uint32_t m_openSessions = 0;
    uint32_t m_allowedSessions = 1;
    std::unique_ptr<LunReservation> m_reservations[MaxLuns];
    bool m_active = false;
    std::atomic<int> m_refCount{1};
    EndedNexusHolds m_endedAtDevice;
};
