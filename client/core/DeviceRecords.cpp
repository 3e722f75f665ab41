#include "DeviceRecords.h"

#include "LanguageRegistry.h"

#include <cstring>

namespace {

constexpr char TargetNameTag[] = "TargetName=";

}

uint32_t CountOf(const DeviceListBuffer& buffer)
{
    uint32_t count = 0;
    std::memcpy(&count, buffer.data(), sizeof count);
    return count;
}

std::vector<DeviceEntry> RecordsOf(const DeviceListBuffer& buffer, uint32_t count)
{
    std::vector<DeviceEntry> records(std::min(count, MaxDeviceEntries));
    for (size_t i = 0; i < records.size(); ++i)
        std::memcpy(&records[i], buffer.data() + sizeof(uint32_t) + i * sizeof(DeviceEntry), sizeof(DeviceEntry));
    return records;
}

QString NameOf(const DeviceEntry& entry)
{
    return QString::fromUtf8(entry.name, static_cast<qsizetype>(strnlen(entry.name, sizeof entry.name)));
}

QString NameText(const DeviceEntry& entry)
{
    return NameOf(entry).mid(static_cast<qsizetype>(std::strlen(TargetNameTag)));
}

bool ShownForm(const DeviceEntry& entry, ShownDevice& shown)
{
    QString name = NameOf(entry);
    QString prefix = QString(TargetNameTag) + TargetNamePrefix;
    if (!name.contains(prefix))
        return false;
    name.remove(prefix);
    name.remove(".spti:cddvd");
    QStringList pieces = name.toUpper().split('.', Qt::SkipEmptyParts);
    shown.host = pieces.value(0);
    shown.letter = pieces.size() > 1 ? pieces[1][0] : QChar();
    shown.deviceText = QString("(%1:) Opical Drive").arg(shown.letter.isNull() ? QString() : QString(shown.letter));
    return true;
}

QString DetailsText(const DeviceResultTexts& texts)
{
    return GetPhrase("IDS_DEV_ID") + ": " + texts.targetId + "\r\n" + GetPhrase("IDS_DEV_NAME") + ": " + texts.name +
           "\r\n" + GetPhrase("IDS_DEV_LETTER") + ": " + texts.drive + "\r\n" + GetPhrase("IDS_DEV_LABEL") + ": " +
           texts.label;
}

DeviceEntry MakeDeviceEntry(uint32_t index, uint32_t targetId, const char* name)
{
    DeviceEntry entry {};
    entry.index = index;
    entry.targetId = targetId;
    std::strncpy(entry.name, name, sizeof entry.name - 1);
    return entry;
}
