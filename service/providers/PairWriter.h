#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "HalvexProvider.h"

using ProviderPairs = std::vector<std::pair<std::string, std::string>>;
using ProviderDeviceList = std::vector<std::pair<std::string, ProviderPairs>>;

// Lays out answers as the service takes them: the records first (aligned, as they are all
// multiples of 8 bytes), then the texts they point to.
class PairWriter {
public:
    // Bytes for a device list; `ended` adds the record with the null name.
    static uint32_t deviceListSize(const ProviderDeviceList& devices, bool ended)
    {
        size_t size = (devices.size() + (ended ? 1 : 0)) * sizeof(HxDeviceEntry);
        for (const auto& device : devices)
            size += device.first.size() + 1 + pairsSize(device.second);
        return uint32_t(size);
    }

    static uint32_t pairsSize(const ProviderPairs& pairs)
    {
        size_t size = (pairs.size() + 1) * sizeof(HxPair);
        for (const auto& pair : pairs)
            size += pair.first.size() + pair.second.size() + 2;
        return uint32_t(size);
    }

    // The buffer holds deviceListSize bytes.
    static void writeDeviceList(void* buffer, const ProviderDeviceList& devices, bool ended)
    {
        auto* entries = static_cast<HxDeviceEntry*>(buffer);
        auto* pairs = reinterpret_cast<HxPair*>(entries + devices.size() + (ended ? 1 : 0));
        size_t records = 0;
        for (const auto& device : devices)
            records += device.second.size() + 1;
        char* text = reinterpret_cast<char*>(pairs + records);
        for (size_t i = 0; i < devices.size(); ++i) {
            entries[i].name = copy(text, devices[i].first);
            entries[i].pairs = pairs;
            pairs = fill(pairs, devices[i].second, text);
        }
        if (ended)
            entries[devices.size()] = {nullptr, nullptr};
    }

    // The buffer holds pairsSize bytes.
    static void writePairs(void* buffer, const ProviderPairs& values)
    {
        auto* pairs = static_cast<HxPair*>(buffer);
        char* text = reinterpret_cast<char*>(pairs + values.size() + 1);
        fill(pairs, values, text);
    }

private:
    static HxPair* fill(HxPair* pairs, const ProviderPairs& values, char*& text)
    {
        for (const auto& value : values)
            *pairs++ = {copy(text, value.first), copy(text, value.second)};
        *pairs++ = {nullptr, nullptr};
        return pairs;
    }

    static const char* copy(char*& free, const std::string& text)
    {
        char* at = free;
        std::memcpy(at, text.c_str(), text.size() + 1);
        free += text.size() + 1;
        return at;
    }
};
