#pragma once
#include <atomic>
#include <cstdint>

#include "ItemList.h"
#include "String.h"

class ConfCommand;
class ServerLink;
class ScsiTaskLink;
class SessionLink;
class iScsiTarget;

// Windows-style SCSI address of a device; length 8 when known, 0 otherwise.
struct DeviceAddress {
    uint32_t length = 0;
    uint8_t port = 0;
    uint8_t path = 0;
    uint8_t targetId = 0;
    uint8_t lun = 0;
};

constexpr uint32_t DefaultMaxTransferLength = 262144;

// Base of every exported device: a pass-through device or a plug-in provider's device.
// kind() of the pass-through device.
constexpr int PassThroughKind = 1;
// kind() of a plug-in provider's device.
constexpr int PluginKind = 2;

class iScsiDevice : public ListItem {
public:
    iScsiDevice(ServerLink* server, const String& name, ItemList&& parameters);
    ~iScsiDevice() override = default;

    virtual int kind() const { return 0; }
    virtual void describe(ItemList& items, String& text);
    virtual bool getDeviceInfo(ItemList& items, String& text);
    virtual bool open() = 0;
    virtual void close() = 0;
    virtual bool registerSession(SessionLink* session) = 0;
    virtual void unregisterSession(SessionLink* session) = 0;
    // Gives the task's request its data buffers.
    virtual void prepare(ScsiTaskLink& task) = 0;
    // Executes the request; the end is reported through ScsiTaskLink::dispatchCompleted.
    virtual void dispatch(ScsiTaskLink& task) = 0;
    // Releases what prepare provided.
    virtual void complete(ScsiTaskLink& task) = 0;
    virtual bool control(ItemList& request, ItemList& reply);

    // Detaches the device from its target; derived destructors call it first.
    void cleanup();

    ServerLink* server() const { return m_server; }
    const String& name() const { return m_name; }
    const String& typeText() const { return m_type; }
    const ItemList& parameters() const { return m_parameters; }
    void replaceParameters(ItemList&& parameters) { m_parameters.clear(); m_parameters.moveFrom(parameters); }
    // The 'add' command that re-creates the target once its sessions are gone; not owned.
    ConfCommand* pendingUpdate() const { return m_pendingUpdate; }
    void setPendingUpdate(ConfCommand* command) { m_pendingUpdate = command; }
    iScsiTarget* target() const { return m_target; }
    void setTarget(iScsiTarget* target) { m_target = target; }
    const DeviceAddress& scsiAddress() const { return m_address; }
    uint32_t shareMode() const { return m_shareMode; }
    void setShareMode(uint32_t mode) { m_shareMode = mode; }
    uint32_t allowedSessions() const { return m_allowedSessions; }
    void setAllowedSessions(uint32_t sessions) { m_allowedSessions = sessions; }
    uint32_t alignmentMask() const { return m_alignmentMask; }
    uint32_t maxTransferLength() const { return m_maxTransferLength; }
    bool clustered() const { return m_clustered; }
    bool reservation() const { return m_reservation; }
    bool available() const { return m_available; }

    // Uses that hold the device without the server lock (DeviceUse); under the server lock.
    int uses() const { return m_uses; }
    void addUse() { ++m_uses; }
    // True when this was the last use of a device that was removed meanwhile.
    bool dropUse() { return --m_uses == 0 && m_retired; }
    void retire() { m_retired = true; }

protected:
    String m_type;
    ItemList m_parameters;
    uint32_t m_shareMode = 0;
    // Read by every session's commands while a login's open of the device sets them anew.
    std::atomic<uint32_t> m_alignmentMask{0};
    std::atomic<uint32_t> m_maxTransferLength{DefaultMaxTransferLength};
    DeviceAddress m_address;
    bool m_clustered = true;
    bool m_reservation = true;
    bool m_available = false;

private:
    ServerLink* m_server;
    String m_name;
    uint32_t m_allowedSessions = 1;
    iScsiTarget* m_target = nullptr;
    ConfCommand* m_pendingUpdate = nullptr;
    int m_uses = 0;
    bool m_retired = false;
};
