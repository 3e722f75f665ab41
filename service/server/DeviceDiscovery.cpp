#include "iScsiServer.h"

#include <cstring>
#include <memory>
#include <vector>

#include "ConfCommand.h"
#include "ConfSettings.h"
#include "DeviceEventRecords.h"
#include "DeviceSource.h"
#include "LogMessage.h"
#include "StringPrintf.h"
#include "iScsiPlugin.h"
#include "iScsiDevice.h"
#include "iScsiTarget.h"

namespace {

// AutoExportDevices with this word wraps every disk into a device of the image provider.
constexpr const char* WrapExportWord = "tarnel";
constexpr const char* WrappedDeviceTypes = "spti:disk";

// "vendor product revision" as the device describes its inquiry data.
String inquiryText(iScsiDevice& device)
{
    ItemList items;
    String text;
    device.describe(items, text);
    for (ListWalk<ParamItem> walk(items); walk; walk.advance())
        if ((*walk)->name.equals("ScsiInquiry"))
            return (*walk)->value;
    return String();
}

// Registers a device for the path when it opens and the server accepts it.
bool probeNewDevice(iScsiServer& server, DeviceSource& source, const String& path)
{
    const char* name = path.data();
    if (!source.canOpen(path))
        return false;
    std::unique_ptr<iScsiDevice> device(source.createDevice(&server, path, ItemList()));
    if (!device)
        return false;
    if (!device->open()) {
        LOG(3, LogSrv, "Failed to open the device '%s'.", name);
        return false;
    }
    if (!server.checkDevice(device.get())) {
        LOG(2, LogSrv, "'%s' is not allowed by the server.", name);
        device->close();
        return false;
    }
    device->close();
    // The probe ran outside the lock: an add or a device event may have registered the name since.
    CritSectionLock guard(server.lock());
    if (server.findDevice(path)) {
        LOG(3, LogSrv, "SPTI device '%s' is registered already.", name);
        return false;
    }
    LOG(1, LogSrv, "Found SPTI device '%s': '%s'", name, inquiryText(*device).data());
    server.addDevice(device.release());
    return true;
}

struct ExportCandidate {
    String name;
    String type;
};

}

void iScsiServer::discoverDevices()
{
    if (AutoExportDevices.isEmpty()) {
        refreshDeviceList(false);
        return;
    }
    refreshDeviceList(true);
    bool wrap = AutoExportDevices.equalsNoCase(WrapExportWord);
    autoExport(wrap ? String(WrappedDeviceTypes) : AutoExportDevices, AutoExportMode.equals("ro"), wrap);
}

void iScsiServer::refreshDeviceList(bool complete)
{
    FUNC_TRACE("iScsiServer::refreshDeviceList");
    // One rescan at a time: two would each find the other's new devices missing or doubled.
    std::lock_guard<std::mutex> rescan(m_rescanLock);
    LOG(1, LogSrv, "Refreshing device list (%s)...", complete ? "complete" : "plugins");
    if (complete && m_deviceSource)
        for (const String& path : m_deviceSource->enumerate())
            tryToAddDevice(path);
    std::vector<iScsiPlugin*> plugins;
    {
        CritSectionLock guard(m_lock);
        for (ListWalk<iScsiPlugin> walk(m_plugins); walk; walk.advance())
            plugins.push_back(*walk);
    }
    for (iScsiPlugin* plugin : plugins)
        plugin->enumerateDevices(true);
}

bool iScsiServer::tryToAddDevice(const String& path)
{
    FUNC_TRACE("iScsiServer::tryToAddDevice");
    const char* name = path.data();
    LOG(2, LogSrv, "Trying device '%s'...", name);
    bool registered = false;
    {
        CritSectionLock guard(m_lock);
        iScsiDevice* existing = findDevice(path);
        if (existing && existing->kind() == PassThroughKind) {
            if (existing->target()) {
                LOG(3, LogSrv, "SPTI device '%s' is attached to target %s.", name, existing->target()->name().data());
            } else {
                LOG(3, LogSrv, "Refreshing SPTI device '%s'...", name);
                deleteDevice(existing);
                existing = nullptr;
            }
        }
        registered = existing != nullptr;
    }
    bool added = !registered && m_deviceSource && probeNewDevice(*this, *m_deviceSource, path);
    reattachUnavailable();
    return added;
}

void iScsiServer::reattachUnavailable()
{
    CritSectionLock guard(m_lock);
    for (ListWalk<iScsiDevice> walk(m_devices); walk; walk.advance()) {
        iScsiDevice* device = *walk;
        iScsiTarget* target = device->target();
        if (!target || device->available())
            continue;
        LOG(2, LogSrv, "Trying to reinitialize device '%s'...", device->name().data());
        // Detaching gives back the reference that keeps the target: hold it over the re-attach.
        target->addRef();
        target->detachFromDevice();
        if (!target->attachToDevice(device, true))
            LOG_ALWAYS(LogSrv, "*ERROR* Device '%s' is no longer exported.", device->name().data());
        target->release();
    }
}

String iScsiServer::freeWrapName(int& number)
{
    CritSectionLock guard(m_lock);
    for (;; ++number) {
        String name = stringPrintf("Tarnel%d", number);
        if (!findDevice(name))
            return name;
    }
}

bool iScsiServer::autoExport(const String& types, bool readOnly, bool wrap)
{
    FUNC_TRACE("iScsiServer::autoExport");
    LOG(1, LogSrv, "Trying to auto export found devices: '%s'...", types.data());
    // Each add changes the device list, so the candidates are gathered first.
    std::vector<ExportCandidate> candidates;
    {
        CritSectionLock guard(m_lock);
        for (ListWalk<iScsiDevice> walk(m_devices); walk; walk.advance()) {
            iScsiDevice* device = *walk;
            if (!device->target() && (types.equals("*") || types.findListItem(device->typeText(), ',') >= 0))
                candidates.push_back({device->name(), device->typeText()});
        }
    }
    int number = 0;
    for (const ExportCandidate& candidate : candidates) {
        LOG(1, LogSrv, "Exporting device '%s': '%s'%s...", candidate.name.data(), candidate.type.data(),
            readOnly ? " [readonly]" : "");
        ItemList arguments;
        if (wrap) {
            arguments.append(new ParamItem(String(), freeWrapName(number)));
            arguments.append(new ParamItem("file", candidate.name));
            arguments.append(new ParamItem("asyncmode", "yes"));
            ++number;
        } else {
            arguments.append(new ParamItem(String(), candidate.name));
        }
        if (readOnly)
            arguments.append(new ParamItem("readonly", "yes"));
        ConfCommand command("add", arguments);
        String message;
        int result = add(command, message, 0);
        if (result != 0)
            LOG(1, LogSrv, "Auto exporting error (%u)!", unsigned(result));
    }
    return true;
}

uint32_t iScsiServer::OnDeviceInterfaceChange(uint32_t eventType, void* eventData)
{
    FUNC_TRACE("iScsiServer::OnDeviceInterfaceChange");
    const auto* record = static_cast<const DeviceInterfaceEvent*>(eventData);
    if (record->header.size < sizeof(DeviceInterfaceEvent)) {
        LOG_ALWAYS(LogSrv, "Device interface notification of %u bytes ignored.", record->header.size);
        return 0;
    }
    String path;
    path.assign(record->name, int(strnlen(record->name, DeviceInterfaceEvent::NameCapacity)));
    switch (eventType) {
    case DeviceEventArrival:
        LOG(2, LogSrv, "Found device '%s'.", path.data());
        tryToAddDevice(path);
        break;
    case DeviceEventRemoveComplete:
        LOG(1, LogSrv, "Remove Complete '%s'", path.data());
        break;
    default:
        LOG(1, LogSrv, "Unknown");
        break;
    }
    return 0;
}

uint32_t iScsiServer::OnDeviceHandleChange(uint32_t eventType, void* eventData)
{
    const auto* record = static_cast<const DeviceHandleEvent*>(eventData);
    if (record->header.size < sizeof(DeviceHandleEvent)) {
        LOG_ALWAYS(LogSrv, "Device handle notification of %u bytes ignored.", record->header.size);
        return 0;
    }
    LOG(1, LogSrv, "Handle (0x%llX) device notification type %u...", static_cast<unsigned long long>(record->handle),
        eventType);
    return 0;
}
