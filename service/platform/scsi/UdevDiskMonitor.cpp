#include "UdevDiskMonitor.h"

#include <cerrno>
#include <cstdint>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>

#include "ScsiName.h"
#include "SystemText.h"

bool diskEventOf(const std::string& action, const std::string& node, ScsiDiskEvent& event, std::string& name)
{
    uint32_t index = 0;
    if (!parseDiskNodeName(node, index))
        return false;
    if (action == "add")
        event = ScsiDiskEvent::Arrival;
    else if (action == "remove")
        event = ScsiDiskEvent::Removal;
    else
        return false;
    name = windowsName({ScsiNameKind::Disk, 0, index});
    return true;
}

UdevDiskMonitor::UdevDiskMonitor(ScsiDiskCallback callback)
    : m_callback(std::move(callback))
    , m_udev(nullptr, udev_unref)
    , m_monitor(nullptr, udev_monitor_unref)
{
}

UdevDiskMonitor::~UdevDiskMonitor()
{
    stop();
}

bool UdevDiskMonitor::start(std::string& error)
{
    m_stop.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!m_stop.isOk()) {
        error = systemText(errno);
        return false;
    }
    m_udev.reset(udev_new());
    if (m_udev)
        m_monitor.reset(udev_monitor_new_from_netlink(m_udev.get(), "udev"));
    if (!m_monitor) {
        error = "cannot create a udev monitor: " + systemText(errno);
        return false;
    }
    int rc = udev_monitor_filter_add_match_subsystem_devtype(m_monitor.get(), "block", "disk");
    if (rc >= 0)
        rc = udev_monitor_enable_receiving(m_monitor.get());
    if (rc < 0) {
        error = "cannot listen to udev: " + systemText(-rc);
        return false;
    }
    m_thread = std::thread(&UdevDiskMonitor::run, this);
    return true;
}

void UdevDiskMonitor::stop()
{
    if (!m_thread.joinable())
        return;
    const uint64_t one = 1;
    // Fails only with the counter full, and then the thread is woken already.
    [[maybe_unused]] const ssize_t written = write(m_stop.get(), &one, sizeof one);
    m_thread.join();
}

void UdevDiskMonitor::run()
{
    pollfd fds[2] = {{udev_monitor_get_fd(m_monitor.get()), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)))
            return;
        if (fds[0].revents & POLLIN)
            receive();
    }
}

void UdevDiskMonitor::receive()
{
    udev_device* device = udev_monitor_receive_device(m_monitor.get());
    if (!device)
        return;
    const char* action = udev_device_get_action(device);
    const char* node = udev_device_get_sysname(device);
    ScsiDiskEvent event;
    std::string name;
    const bool known = action && node && diskEventOf(action, node, event, name);
    udev_device_unref(device);
    if (known)
        m_callback(event, name);
}
