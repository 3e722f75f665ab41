#pragma once

#include <morvik/Morvik.h>

#include <QString>
#include <array>
#include <cstdint>
#include <vector>

static_assert(sizeof(DeviceEntry) == 1032);

constexpr char TargetNamePrefix[] = "iqn.2026-12.example.halvex:";
constexpr uint32_t DeviceListBufferSize = MORVIK_DEVICE_LIST_BUFFER_SIZE;
constexpr uint32_t MaxDeviceEntries = MORVIK_MAX_DEVICE_ENTRIES;
constexpr uint32_t REMOTE_DEVICE_TYPE = MORVIK_REMOTE_DEVICE_TYPE;

// A zeroed list buffer: a record count and at most 31 records.
using DeviceListBuffer = std::array<uint8_t, DeviceListBufferSize>;

// The records of a filled buffer, as many as count says and the buffer holds.
std::vector<DeviceEntry> RecordsOf(const DeviceListBuffer& buffer, uint32_t count);
uint32_t CountOf(const DeviceListBuffer& buffer);

// A record's name read as text, bounded by the field.
QString NameOf(const DeviceEntry& entry);
// The name without "TargetName=".
QString NameText(const DeviceEntry& entry);

struct ShownDevice {
    QString host;
    QChar letter;
    QString deviceText;
};
// false when the name lacks "TargetName=" + TargetNamePrefix: the record is not shown.
bool ShownForm(const DeviceEntry& entry, ShownDevice& shown);

// The five texts of a mount or removal for the finish page.
struct DeviceResultTexts {
    QString message;
    QString targetId;
    QString name;
    QString drive;
    QString label;
};
// The four lines of the finish page's details, joined by CR LF.
QString DetailsText(const DeviceResultTexts& texts);

DeviceEntry MakeDeviceEntry(uint32_t index, uint32_t targetId, const char* name);
