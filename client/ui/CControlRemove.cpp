#include "CControlRemove.h"

#include "DeviceOperations.h"
#include "DeviceRecords.h"
#include "LanguageRegistry.h"
#include "MenuTrace.h"
#include "Trace.h"

#include <QIcon>
#include <QMenu>
#include <memory>

namespace {

std::vector<DeviceEntry> mountedDevices(CInitiator& initiator)
{
    auto buffer = std::make_unique<DeviceListBuffer>();
    buffer->fill(0);
    uint32_t count = 0;
    uint32_t status = 0;
    const uint32_t result = initiator.DeviceListQueryLocal(buffer->data(), DeviceListBufferSize, &count, &status);
    if (result != 0) {
        TraceMessage(0, TRACE_ERROR, "DeviceListQueryLocal(): failed, result %u, status %u", result, status);
        return {};
    }
    std::vector<DeviceEntry> records = RecordsOf(*buffer, CountOf(*buffer));
    for (const DeviceEntry& record : records)
        TraceMessage(0, TRACE_INFO, "DeviceListQueryLocal(): index %u, target %u, %s", record.index, record.targetId,
                     NameOf(record).toUtf8().constData());
    return records;
}

QString captionOf(const DeviceEntry& device, CDeviceOperations& operations)
{
    const QChar letter = operations.GetDeviceLetter(device.targetId);
    if (letter.isNull()) {
        const QString none = GetPhrase("IDS_DEVICE_NO_DESCRIPTION");
        return QString("(%1) %2").arg(none, none);
    }
    return QString("(%1:\\) %2").arg(letter).arg(operations.GetVolumeLabel(device.targetId));
}

}

QMenu* CControlRemove::AddTo(QMenu& trayMenu, CInitiator& initiator, CDeviceOperations& operations,
                             RemoveStarter starter)
{
    QMenu* submenu = trayMenu.addMenu(QIcon(":/res/menu-remove.png"), GetPhrase("ID_TRAY_REMOVE_DRIVE"));
    QObject::connect(submenu, &QMenu::aboutToShow, submenu, [submenu, &initiator, &operations, starter] {
        if (submenu->isEmpty())
            Fill(*submenu, initiator, operations, starter);
    });
    return submenu;
}

void CControlRemove::Fill(QMenu& submenu, CInitiator& initiator, CDeviceOperations& operations,
                          const RemoveStarter& starter)
{
    const std::vector<DeviceEntry> devices = mountedDevices(initiator);
    const QIcon image(":/res/menu-remove.png");
    for (const DeviceEntry& device : devices) {
        QAction* item = submenu.addAction(image, captionOf(device, operations));
        QObject::connect(item, &QAction::triggered, [device, starter] { starter(device); });
    }
    if (devices.empty())
        submenu.addAction(GetPhrase("IDS_EMPTY"))->setEnabled(false);
    TraceMenu("Remove menu", submenu);
}
