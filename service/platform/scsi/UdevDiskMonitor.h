#pragma once
#include <memory>
#include <string>
#include <thread>

#include "UniqueFd.h"
#include "ScsiSystem.h"

struct udev;
struct udev_monitor;

// The udev event of a block disk as the service hears of it: an sd disk that is added or
// removed, named "\\.\PhysicalDriveN". False for every other event.
bool diskEventOf(const std::string& action, const std::string& node, ScsiDiskEvent& event, std::string& name);

// Watches udev for SCSI disks that arrive or leave and calls back on a thread of its own.
class UdevDiskMonitor : public ScsiDiskWatch {
public:
    explicit UdevDiskMonitor(ScsiDiskCallback callback);
    ~UdevDiskMonitor() override;

    bool start(std::string& error);
    // Wakes the thread and waits for it; the callback is not called afterwards.
    void stop();

private:
    void run();
    void receive();

    ScsiDiskCallback m_callback;
    std::unique_ptr<udev, udev* (*)(udev*)> m_udev;
    std::unique_ptr<udev_monitor, udev_monitor* (*)(udev_monitor*)> m_monitor;
    UniqueFd m_stop;
    std::thread m_thread;
};
