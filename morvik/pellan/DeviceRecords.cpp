#include "DeviceRecords.h"

#include "PellanLog.h"
#include "PrintableText.h"
#include "morvik/Morvik.h"

namespace pellan {

namespace {

constexpr const char* RecordPrefix = "TargetName=";

}

std::optional<std::string> recordName(const std::string& targetName)
{
    std::string name = RecordPrefix + targetName;
    if (targetName.empty() || name.size() >= MORVIK_DEVICE_NAME_SIZE || !morvik::isPrintable(targetName))
        return std::nullopt;
    return name;
}

std::optional<std::string> targetNameOf(const std::string& recordName)
{
    std::string prefix = RecordPrefix;
    if (recordName.compare(0, prefix.size(), prefix) != 0 || recordName.size() == prefix.size())
        return std::nullopt;
    return recordName.substr(prefix.size());
}

std::vector<morvik::PellanRecord> remoteRecords(const std::vector<std::string>& targetNames)
{
    std::vector<morvik::PellanRecord> records;
    for (const std::string& target : targetNames) {
        if (records.size() == MORVIK_MAX_DEVICE_ENTRIES) {
            logLine("remote list: more than %u targets, the rest is left out", MORVIK_MAX_DEVICE_ENTRIES);
            break;
        }
        auto name = recordName(target);
        if (!name) {
            logLine("remote list: the target name '%.300s' (%zu bytes) is too long for a record or not printable,"
                    " left out", target.c_str(), target.size());
            continue;
        }
        records.push_back({static_cast<uint32_t>(records.size()), 0, *name});
    }
    return records;
}

}
