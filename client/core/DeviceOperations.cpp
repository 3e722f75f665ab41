#include "DeviceOperations.h"

#include "LanguageRegistry.h"
#include "Trace.h"

#include <memory>

namespace {

QString noDescription()
{
    return GetPhrase("IDS_DEVICE_NO_DESCRIPTION");
}

QString dotted(uint32_t networkAddress)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&networkAddress);
    return QString("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
}

}

CDeviceOperations::CDeviceOperations(CInitiator& initiator) : m_initiator(initiator)
{
}

QChar CDeviceOperations::GetDeviceLetter(uint32_t targetId)
{
    char letter = 0;
    uint32_t status = 0;
    uint32_t result = m_initiator.GetDeviceLetter(targetId, &letter, &status);
    if (result != 0) {
        TraceMessage(0, TRACE_ERROR, "GetDeviceLetter(): failed, result %u, status %u, target %u", result, status,
                     targetId);
        return QChar();
    }
    return QChar(static_cast<unsigned char>(letter));
}

QString CDeviceOperations::GetVolumeLabel(uint32_t targetId)
{
    uint32_t type = 0;
    uint32_t status = 0;
    char name[MORVIK_TEXT_SIZE] = {};
    char portal[MORVIK_TEXT_SIZE] = {};
    char label[MORVIK_TEXT_SIZE] = {};
    uint32_t result = m_initiator.GetDeviceInformation(targetId, &type, name, sizeof name, portal, sizeof portal, label,
                                                       sizeof label, &status);
    if (result != 0) {
        TraceMessage(0, TRACE_ERROR, "GetVolumeLabel(): failed, result %u, status %u, target %u", result, status,
                     targetId);
        return "";
    }
    label[sizeof label - 1] = '\0';
    return QString::fromUtf8(label);
}

uint32_t CDeviceOperations::GetDeviceType(uint32_t targetId)
{
    uint32_t type = 0;
    uint32_t status = 0;
    char text[MORVIK_TEXT_SIZE] = {};
    uint32_t result = m_initiator.GetDeviceInformation(targetId, &type, text, sizeof text, text, sizeof text, text,
                                                       sizeof text, &status);
    if (result != 0) {
        TraceMessage(0, TRACE_ERROR, "GetDeviceType(): failed, result %u, status %u", result, status);
        return 0;
    }
    return type;
}

bool CDeviceOperations::QueryLocal(std::vector<DeviceEntry>& records)
{
    auto buffer = std::make_unique<DeviceListBuffer>();
    buffer->fill(0);
    uint32_t count = 0;
    uint32_t status = 0;
    uint32_t result = m_initiator.DeviceListQueryLocal(buffer->data(), DeviceListBufferSize, &count, &status);
    if (result != 0) {
        TraceMessage(0, TRACE_ERROR, "DeviceListQueryLocal(): failed, result %u, status %u", result, status);
        return false;
    }
    records = RecordsOf(*buffer, count);
    return true;
}

bool CDeviceOperations::QueryRemote(const QString& address, std::vector<DeviceEntry>& records)
{
    auto buffer = std::make_unique<DeviceListBuffer>();
    buffer->fill(0);
    uint32_t count = 0;
    uint32_t status = 0;
    QByteArray ansi = address.toUtf8();
    TraceMessage(0, TRACE_INFO, "DeviceListQueryRemote(): %s", ansi.constData());
    uint32_t result =
        m_initiator.DeviceListQueryRemote(ansi.constData(), buffer->data(), DeviceListBufferSize, &count, &status);
    if (result != 0) {
        TraceMessage(0, TRACE_ERROR, "DeviceListQueryRemote(): failed, result %u, status %u", result, status);
        return false;
    }
    records = RecordsOf(*buffer, CountOf(*buffer));
    for (const DeviceEntry& record : records)
        TraceMessage(0, TRACE_INFO, "device %u: %.1024s", record.targetId, record.name);
    return true;
}

std::vector<DeviceEntry> CDeviceOperations::GetDeviceList(const QString& ip, const QString& port)
{
    std::vector<DeviceEntry> records;
    QueryRemote(QString("#iscsi:%1:%2").arg(ip, port), records);
    return records;
}

std::vector<DeviceEntry> CDeviceOperations::GetRemoteDeviceLists(const std::vector<ServerEntry>& servers)
{
    std::vector<DeviceEntry> devices;
    for (size_t i = 0; i < servers.size(); ++i) {
        std::vector<DeviceEntry> records;
        if (!QueryRemote(QString("#iscsi:%1:%2").arg(dotted(servers[i].address)).arg(servers[i].port), records))
            continue;
        for (DeviceEntry& record : records) {
            record.index = static_cast<uint32_t>(i);
            devices.push_back(record);
        }
    }
    return devices;
}

void CDeviceOperations::DriveTexts(uint32_t targetId, DeviceResultTexts& texts)
{
    QChar letter = GetDeviceLetter(targetId);
    if (letter.isNull()) {
        texts.drive = noDescription();
        texts.label = noDescription();
        return;
    }
    texts.drive = QString(letter) + ":\\";
    texts.label = GetVolumeLabel(targetId);
}

MountResult CDeviceOperations::MountRemoteISCSI(const DeviceEntry& device, const QString& ip, const QString& port,
                                                DeviceResultTexts& texts, int& targetId)
{
    QString fullName = NameOf(device);
    texts.name = NameText(device);
    QByteArray address = QString("#iscsi:%1:%2").arg(ip, port).toUtf8();
    QByteArray name = fullName.toUtf8();
    TraceMessage(0, TRACE_INFO, "MountRemoteISCSI(): %s %s", address.constData(), name.constData());

    std::vector<DeviceEntry> local;
    QueryLocal(local);
    for (const DeviceEntry& record : local) {
        if (NameOf(record) != fullName)
            continue;
        texts.targetId = QString::number(static_cast<int>(record.targetId));
        DriveTexts(record.targetId, texts);
        texts.message = GetPhrase("IDS_FINISH_INSTALL_DEVICE_ALREADY_EXIST");
        targetId = -1;
        return MOUNT_ALREADY_PRESENT;
    }

    uint32_t newId = 0;
    uint32_t status = 0;
    uint32_t result = m_initiator.DeviceAddRemoteEx(address.constData(), REMOTE_DEVICE_TYPE, name.constData(), &newId,
                                                    1, &status);
    if (result != 0) {
        texts.targetId = texts.drive = texts.label = noDescription();
        texts.message = GetPhrase("IDS_FINISH_INSTALL_DEVICE_FAIL");
        targetId = -1;
        TraceMessage(0, TRACE_ERROR, "MountRemoteISCSI(): failed, result %u, status %u, %s %s", result, status,
                     address.constData(), name.constData());
        return MOUNT_FAILED;
    }
    texts.targetId = QString::number(static_cast<int>(newId));
    DriveTexts(newId, texts);
    texts.message = GetPhrase("IDS_FINISH_INSTALL_DEVICE_SUCCESS");
    targetId = static_cast<int>(newId);
    TraceMessage(0, TRACE_INFO, "MountRemoteISCSI(): mounted as %u", newId);
    return MOUNT_DONE;
}

bool CDeviceOperations::RemoveDevice(const DeviceEntry& device, DeviceResultTexts& texts)
{
    texts.targetId = texts.name = texts.drive = texts.label = noDescription();
    texts.message = GetPhrase("IDS_FINISH_REMOVE_DEVICE_FAIL");
    TraceMessage(0, TRACE_INFO, "RemoveDevice(): %u %.1024s", device.targetId, device.name);
    texts.targetId = QString::number(static_cast<int>(device.targetId));
    texts.name = NameText(device);
    DriveTexts(device.targetId, texts);

    uint32_t status = 0;
    uint32_t result = m_initiator.DeviceRemove(device.targetId, &status);
    if (result != 0) {
        TraceMessage(0, TRACE_ERROR, "RemoveDevice(): failed, result %u, status %u", result, status);
        return false;
    }
    texts.message = GetPhrase("IDS_FINISH_REMOVE_DEVICE_SUCCESS");
    TraceMessage(0, TRACE_INFO, "RemoveDevice(): removed");
    return true;
}

bool CDeviceOperations::UpdateDeviceName(int targetId, DeviceResultTexts& texts)
{
    if (targetId == -1)
        return false;
    auto id = static_cast<uint32_t>(targetId);
    texts.targetId = QString::number(targetId);
    DriveTexts(id, texts);
    texts.name = "";
    std::vector<DeviceEntry> local;
    if (!QueryLocal(local)) {
        texts.targetId = texts.name = texts.drive = texts.label = noDescription();
        texts.name = "empty";
        return true;
    }
    for (const DeviceEntry& record : local) {
        if (record.targetId != id)
            continue;
        texts.name = GetDeviceType(id) == REMOTE_DEVICE_TYPE ? NameText(record) : NameOf(record);
    }
    return true;
}
