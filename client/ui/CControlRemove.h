#pragma once

#include <morvik/Morvik.h>

#include <functional>

class CDeviceOperations;
class CInitiator;
class QMenu;

// The Remove submenu of the tray menu: one item per mounted remote drive, queried when the
// submenu is first shown; choosing one starts the remove wizard for it.
class CControlRemove {
public:
    using RemoveStarter = std::function<void(const DeviceEntry& device)>;

    static QMenu* AddTo(QMenu& trayMenu, CInitiator& initiator, CDeviceOperations& operations,
                        RemoveStarter starter);
    static void Fill(QMenu& submenu, CInitiator& initiator, CDeviceOperations& operations,
                     const RemoveStarter& starter);
};
