#pragma once

#include "DeviceRecords.h"
#include "Initiator.h"
#include "ServerEntry.h"

#include <QChar>
#include <QString>
#include <vector>

enum MountResult : int {
    MOUNT_ALREADY_PRESENT = -1,
    MOUNT_FAILED = 0,
    MOUNT_DONE = 1,
};

// What the client does with remote drives through the initiator library: the list queries of
// the wizard's workers, mount, removal, the details refresh and the small per-device queries.
class CDeviceOperations {
public:
    explicit CDeviceOperations(CInitiator& initiator);

    QChar GetDeviceLetter(uint32_t targetId);
    // The library knows the label of the medium: reading the medium would wait on the network.
    QString GetVolumeLabel(uint32_t targetId);
    uint32_t GetDeviceType(uint32_t targetId);

    // The list of the service at ip:port, records unchanged; empty when the query fails.
    std::vector<DeviceEntry> GetDeviceList(const QString& ip, const QString& port);
    // The lists of every service in turn, each record's index set to its service's position.
    std::vector<DeviceEntry> GetRemoteDeviceLists(const std::vector<ServerEntry>& servers);

    // targetId becomes the new device's id, or -1.
    MountResult MountRemoteISCSI(const DeviceEntry& device, const QString& ip, const QString& port,
                                 DeviceResultTexts& texts, int& targetId);
    bool RemoveDevice(const DeviceEntry& device, DeviceResultTexts& texts);
    // false for target id -1: nothing to refresh.
    bool UpdateDeviceName(int targetId, DeviceResultTexts& texts);

private:
    bool QueryLocal(std::vector<DeviceEntry>& records);
    bool QueryRemote(const QString& address, std::vector<DeviceEntry>& records);
    void DriveTexts(uint32_t targetId, DeviceResultTexts& texts);

    CInitiator& m_initiator;
};
