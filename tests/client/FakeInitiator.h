#pragma once

#include "DeviceRecords.h"
#include "Initiator.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Scripted initiator calls: the lists it hands out and the calls it was given.
class FakeInitiator : public CInitiator {
public:
    uint32_t UpStartEx(const void*, uint32_t) override { return upStartResult; }
    uint32_t GetVersion(uint32_t*, uint32_t, uint32_t*) override { return versionResult; }

    uint32_t DeviceListQueryLocal(void* buffer, uint32_t size, uint32_t* count, uint32_t* status) override
    {
        ++localQueries;
        if (localFails)
            return *status = 9, 4;
        fill(buffer, size, local, localCount);
        *count = localCount < 0 ? static_cast<uint32_t>(local.size()) : static_cast<uint32_t>(localCount);
        return 0;
    }
    uint32_t DeviceListQueryRemote(const char* address, void* buffer, uint32_t size, uint32_t* count,
                                   uint32_t*) override
    {
        remoteAddresses.push_back(address);
        auto found = remote.find(address);
        if (found == remote.end())
            return 4;
        fill(buffer, size, found->second, -1);
        *count = 0;
        return 0;
    }
    uint32_t DeviceAddRemoteEx(const char* address, uint32_t type, const char* name, uint32_t* targetId,
                               uint32_t flags, uint32_t*) override
    {
        added.push_back(std::string(address) + " " + std::to_string(type) + " " + name + " " + std::to_string(flags));
        if (whileWorking)
            whileWorking();
        *targetId = newId;
        return addFails ? 4 : 0;
    }
    uint32_t DeviceRemove(uint32_t targetId, uint32_t*) override
    {
        removed.push_back(targetId);
        if (whileWorking)
            whileWorking();
        return removeFails ? 4 : 0;
    }
    uint32_t GetDeviceLetter(uint32_t targetId, char* letter, uint32_t*) override
    {
        auto found = letters.find(targetId);
        *letter = found == letters.end() ? 0 : found->second;
        return 0;
    }
    uint32_t GetDeviceInformation(uint32_t targetId, uint32_t* type, char*, uint32_t, char*, uint32_t, char* label,
                                  uint32_t labelSize, uint32_t*) override
    {
        *type = deviceType;
        std::string text = labels.count(targetId) ? labels[targetId] : "";
        std::strncpy(label, text.c_str(), labelSize - 1);
        return 0;
    }

    uint32_t upStartResult = 0;
    uint32_t versionResult = 0;
    std::vector<DeviceEntry> local;
    int localQueries = 0;
    int localCount = -1; // the count out-value; -1: the list's size
    bool localFails = false;
    std::map<std::string, std::vector<DeviceEntry>> remote;
    std::map<uint32_t, char> letters;
    std::map<uint32_t, std::string> labels; // the information call's third text
    uint32_t newId = 7;
    bool addFails = false;
    bool removeFails = false;
    uint32_t deviceType = REMOTE_DEVICE_TYPE;
    std::vector<std::string> remoteAddresses;
    std::vector<std::string> added;
    std::vector<uint32_t> removed;
    // Runs inside an add or a remove call, on the caller's thread: a service that takes its time.
    std::function<void()> whileWorking;

private:
    // The buffer's count word says how many records there are; count < 0 keeps the list's size.
    static void fill(void* buffer, uint32_t size, const std::vector<DeviceEntry>& records, int count)
    {
        auto* bytes = static_cast<uint8_t*>(buffer);
        uint32_t word = count < 0 ? static_cast<uint32_t>(records.size()) : static_cast<uint32_t>(count);
        std::memcpy(bytes, &word, sizeof word);
        for (size_t i = 0; i < records.size() && 4 + (i + 1) * sizeof(DeviceEntry) <= size; ++i)
            std::memcpy(bytes + 4 + i * sizeof(DeviceEntry), &records[i], sizeof(DeviceEntry));
    }
};
