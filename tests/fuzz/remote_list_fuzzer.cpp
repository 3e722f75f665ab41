// The remote list from what a target offered in its SendTargets answer: the input is the target
// names as libiscsi hands them over (C strings, so split at each zero), which become the records
// of pellan's response to the library.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "DeviceRecords.h"
#include "PellanMessage.h"
#include "PrintableText.h"
#include "morvik/Morvik.h"

namespace {

// Far more than the 31 records a list holds; each name past them would only add a log line.
constexpr size_t MaxNames = 256;

void fail(const char* what, const std::string& name)
{
    std::fprintf(stderr, "remote list: %s: [%s]\n", what, morvik::escaped(name).c_str());
    std::abort();
}

std::vector<std::string> namesOf(const uint8_t* data, size_t size)
{
    std::vector<std::string> names;
    std::string input(reinterpret_cast<const char*>(data), size);
    for (size_t at = 0; at <= input.size() && names.size() < MaxNames;) {
        size_t end = input.find('\0', at);
        if (end == std::string::npos)
            end = input.size();
        names.push_back(input.substr(at, end - at));
        at = end + 1;
    }
    return names;
}

// Each record is a name that was offered, in the order offered, and fits a record as it is shown.
void checkRecords(const std::vector<morvik::PellanRecord>& records, const std::vector<std::string>& names)
{
    const std::string prefix = "TargetName=";
    if (records.size() > MORVIK_MAX_DEVICE_ENTRIES)
        fail("more records than a list holds", std::to_string(records.size()));
    size_t offered = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const std::string& name = records[i].name;
        if (records[i].index != i || records[i].targetId != 0)
            fail("a record out of its place", name);
        if (name.size() >= MORVIK_DEVICE_NAME_SIZE || name.compare(0, prefix.size(), prefix) != 0)
            fail("a name that does not fit a record", name);
        if (!morvik::isPrintable(name))
            fail("a name that is not printable", name);
        while (offered < names.size() && prefix + names[offered] != name)
            ++offered;
        if (offered++ == names.size())
            fail("a name that was not offered in that place", name);
    }
}

// What pellan sends is what the library reads back.
void checkResponse(const std::vector<morvik::PellanRecord>& records)
{
    morvik::PellanResponse response;
    response.records = records;
    std::string body = morvik::encode(response);
    auto back = morvik::decodeResponse(body);
    if (!back || back->records.size() != records.size())
        fail("the response does not read back", body);
    for (size_t i = 0; i < records.size(); ++i) {
        if (back->records[i].index != records[i].index || back->records[i].name != records[i].name)
            fail("a record reads back changed", records[i].name);
    }
}

}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> names = namesOf(data, size);
    std::vector<morvik::PellanRecord> records = pellan::remoteRecords(names);
    checkRecords(records, names);
    checkResponse(records);
    return 0;
}
