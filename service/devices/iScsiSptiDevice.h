#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "CritSection.h"
#include "SptiVolumeLocks.h"
#include "ScsiFilter.h"
#include "ScsiHandle.h"
#include "String.h"
#include "iScsiDevice.h"

class ScsiSystem;
struct SscRequest;

// A local SCSI device (a CD/DVD drive above all, also a disk, tape or changer) exported by
// sending the initiators' commands to it through the pass-through layer, synchronously on the
// session's execute thread. Only LUN 0 is served; REPORT LUNS is answered here.
class iScsiSptiDevice : public iScsiDevice {
public:
    static constexpr uint32_t DefaultTimeout = 108000;
    static constexpr uint32_t MinimumTimeout = 120;
    static constexpr uint32_t ProbeTimeout = 5;
    static constexpr uint8_t NoPort = 255;

    iScsiSptiDevice(ServerLink* server, ScsiSystem& system, const String& name, ItemList&& parameters);
    ~iScsiSptiDevice() override;

    int kind() const override { return PassThroughKind; }
    void describe(ItemList& items, String& text) override;
    bool open() override;
    void close() override;
    bool registerSession(SessionLink* session) override;
    void unregisterSession(SessionLink* session) override;
    void prepare(ScsiTaskLink& task) override;
    void dispatch(ScsiTaskLink& task) override;
    void complete(ScsiTaskLink& task) override;

    // Reads the parameter list and replaces it by its normalised form; false when an
    // unclaimed device names no SCSI port.
    bool setParameters();
    // The counted open of the device's handle; every session and every command at the device
    // holds one, so a session's end never closes the handle under a command of its own.
    bool openDevice();
    void closeDevice();

    const String& vendorId() const { return m_vendorId; }
    const String& productId() const { return m_productId; }
    const String& productRevision() const { return m_productRevision; }
    const String& serialNumber() const { return m_serialNumber; }
    uint32_t burnerFlags() const { return m_burnerFlags; }
    uint32_t timeout() const { return m_timeout; }
    uint32_t diskNumber() const { return m_diskNumber; }
    bool readOnly() const { return m_readOnly; }
    bool unclaimed() const { return m_unclaimed; }
    bool hasFilter() const { return m_filter != nullptr; }
    uint32_t openCount() const;
    uint32_t sessions() const { return m_sessions; }

private:
    bool isDisk() const { return m_type.equals("SPTI:Disk"); }
    bool openDeviceNormal();
    bool openDeviceUnclaimed();
    bool findUnclaimedUnit(std::vector<uint8_t>& inquiry);
    ScsiResult testUnitReady();
    void readIdentity();
    void readAdapterLimits();
    void readPortLimits();
    void useLimits(uint32_t adapterMask, uint32_t transferLength);
    void useConfiguredLimits();
    void getBurnerFlags();
    bool probe(const uint8_t* cdb, void* data, uint32_t length);
    void closeHandle();

    // The open handle counted for one command while it runs, or none.
    class HandleHold {
    public:
        explicit HandleHold(iScsiSptiDevice& device);
        ~HandleHold();
        HandleHold(const HandleHold&) = delete;
        HandleHold& operator=(const HandleHold&) = delete;
        ScsiHandle* handle() const { return m_handle; }

    private:
        iScsiSptiDevice& m_device;
        ScsiHandle* m_handle = nullptr;
    };

    bool lockVolumes();
    void releaseVolumes();
    void reportLuns(ScsiTaskLink& task);
    void passThrough(ScsiTaskLink& task);
    void passThroughFailed(const SscRequest& request, const ScsiResult& result);
    void dumpRequestBlock(const char* title, const std::vector<uint8_t>& block);
    bool wrongLun(ScsiTaskLink& task);

    ScsiSystem& m_system;
    String m_vendorId;
    String m_productId;
    String m_productRevision;
    String m_serialNumber;
    std::unique_ptr<ScsiHandle> m_device;
    uint32_t m_count = 0;
    uint32_t m_sessions = 0;
    uint32_t m_timeout = 2;
    uint32_t m_burnerFlags = 0;
    SptiVolumeLocks m_volumes;
    uint32_t m_diskNumber = 0;
    bool m_readOnly = false;
    bool m_volumesLocked = false;
    // Guards the handle and its count.
    mutable CritSection m_lock;
    std::unique_ptr<ScsiFilter> m_filter;
    bool m_unclaimed;
    uint8_t m_portNumber = NoPort;
    String m_portName;
    uint8_t m_bus = 0;
    uint8_t m_targetId = 0;
    uint8_t m_lun = 0;
};
