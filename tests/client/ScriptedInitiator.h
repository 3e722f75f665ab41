#pragma once

#include "DeviceRecords.h"
#include "Initiator.h"

#include <cstring>
#include <map>
#include <vector>

// An initiator with scripted answers for the application's tests: start-up, version, the local
// list and the drive letters; it counts the local queries.
class ScriptedInitiator : public CInitiator {
public:
    uint32_t UpStartEx(const void*, uint32_t) override { return upStartResult; }
    uint32_t GetVersion(uint32_t*, uint32_t, uint32_t* status) override
    {
        *status = 0;
        return versionResult;
    }
    uint32_t DeviceListQueryLocal(void* buffer, uint32_t size, uint32_t* count, uint32_t* status) override
    {
        ++localQueries;
        *status = 0;
        if (localFails)
            return 4;
        const uint32_t fits = static_cast<uint32_t>((size - sizeof(uint32_t)) / sizeof(DeviceEntry));
        const uint32_t n = std::min(static_cast<uint32_t>(local.size()), fits);
        const uint32_t written = static_cast<uint32_t>(local.size());
        std::memcpy(buffer, &written, sizeof written);
        std::memcpy(static_cast<char*>(buffer) + sizeof(uint32_t), local.data(), n * sizeof(DeviceEntry));
        *count = n;
        return 0;
    }
    uint32_t DeviceListQueryRemote(const char*, void*, uint32_t, uint32_t*, uint32_t*) override { return 4; }
    uint32_t DeviceAddRemoteEx(const char*, uint32_t, const char*, uint32_t*, uint32_t, uint32_t*) override
    {
        return 4;
    }
    uint32_t DeviceRemove(uint32_t, uint32_t*) override { return 4; }
    uint32_t GetDeviceLetter(uint32_t targetId, char* letter, uint32_t* status) override
    {
        *status = 0;
        auto found = letters.find(targetId);
        if (found == letters.end())
            return 4;
        *letter = found->second;
        return 0;
    }
    uint32_t GetDeviceInformation(uint32_t, uint32_t*, char*, uint32_t, char*, uint32_t, char*, uint32_t,
                                  uint32_t*) override
    {
        return 4;
    }

    uint32_t upStartResult = 0;
    uint32_t versionResult = 0;
    bool localFails = false;
    std::vector<DeviceEntry> local;
    std::map<uint32_t, char> letters;
    int localQueries = 0;
};
