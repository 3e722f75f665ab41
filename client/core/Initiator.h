#pragma once

#include <morvik/Morvik.h>

#include <cstdint>

// The eight calls of the initiator library, behind an interface so that tests can script them.
class CInitiator {
public:
    virtual ~CInitiator() = default;

    virtual uint32_t UpStartEx(const void* startup, uint32_t length) = 0;
    virtual uint32_t GetVersion(uint32_t* version, uint32_t versionSize, uint32_t* status) = 0;
    virtual uint32_t DeviceListQueryLocal(void* buffer, uint32_t size, uint32_t* count, uint32_t* status) = 0;
    virtual uint32_t DeviceListQueryRemote(const char* address, void* buffer, uint32_t size, uint32_t* count,
                                           uint32_t* status) = 0;
    virtual uint32_t DeviceAddRemoteEx(const char* address, uint32_t deviceType, const char* name,
                                       uint32_t* targetId, uint32_t flags, uint32_t* status) = 0;
    virtual uint32_t DeviceRemove(uint32_t targetId, uint32_t* status) = 0;
    virtual uint32_t GetDeviceLetter(uint32_t targetId, char* letter, uint32_t* status) = 0;
    virtual uint32_t GetDeviceInformation(uint32_t targetId, uint32_t* deviceType, char* targetName,
                                          uint32_t targetNameSize, char* portal, uint32_t portalSize,
                                          char* volumeLabel, uint32_t volumeLabelSize, uint32_t* status) = 0;
};
