#include "MorvikInitiator.h"

uint32_t CMorvikInitiator::UpStartEx(const void* startup, uint32_t length)
{
    return Morvik_UpStartEx(startup, length);
}

uint32_t CMorvikInitiator::GetVersion(uint32_t* version, uint32_t versionSize, uint32_t* status)
{
    return Morvik_Pellan_GetVersion(version, versionSize, status);
}

uint32_t CMorvikInitiator::DeviceListQueryLocal(void* buffer, uint32_t size, uint32_t* count, uint32_t* status)
{
    return Morvik_Pellan_DeviceListQueryLocal(buffer, size, count, status);
}

uint32_t CMorvikInitiator::DeviceListQueryRemote(const char* address, void* buffer, uint32_t size, uint32_t* count,
                                                 uint32_t* status)
{
    return Morvik_Pellan_DeviceListQueryRemote(address, buffer, size, count, status);
}

uint32_t CMorvikInitiator::DeviceAddRemoteEx(const char* address, uint32_t deviceType, const char* name,
                                             uint32_t* targetId, uint32_t flags, uint32_t* status)
{
    return Morvik_Pellan_DeviceAddRemoteEx(address, deviceType, name, targetId, flags, status);
}

uint32_t CMorvikInitiator::DeviceRemove(uint32_t targetId, uint32_t* status)
{
    return Morvik_Pellan_DeviceRemove(targetId, status);
}

uint32_t CMorvikInitiator::GetDeviceLetter(uint32_t targetId, char* letter, uint32_t* status)
{
    return Morvik_Pellan_GetDeviceLetter(targetId, letter, status);
}

uint32_t CMorvikInitiator::GetDeviceInformation(uint32_t targetId, uint32_t* deviceType, char* targetName,
                                                uint32_t targetNameSize, char* portal, uint32_t portalSize,
                                                char* volumeLabel, uint32_t volumeLabelSize, uint32_t* status)
{
    return Morvik_Pellan_GetDeviceInformation(targetId, deviceType, targetName, targetNameSize, portal, portalSize,
                                              volumeLabel, volumeLabelSize, status);
}
