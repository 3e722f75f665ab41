#include "iScsiPlugin.h"

#include <cstddef>
#include <memory>
#include <strings.h>

#include "ConfSettings.h"
#include "DeviceName.h"
#include "LogMessage.h"
#include "PairArray.h"
#include "ProviderAnswer.h"
#include "SscRequest.h"
#include "ServerLink.h"
#include "SessionLink.h"
#include "iScsiSscDevice.h"
#include "iScsiTarget.h"

// Providers see the request through the C header's record: both layouts must be one.
static_assert(sizeof(HxScsiRequest) == sizeof(SscRequest));
static_assert(offsetof(HxScsiRequest, sscStatus) == offsetof(SscRequest, m_sscStatus));
static_assert(offsetof(HxScsiRequest, scsiStatus) == offsetof(SscRequest, m_scsiStatus));
static_assert(offsetof(HxScsiRequest, senseLength) == offsetof(SscRequest, m_senseLength));
static_assert(offsetof(HxScsiRequest, direction) == offsetof(SscRequest, m_direction));
static_assert(offsetof(HxScsiRequest, transferLength) == offsetof(SscRequest, m_transferLength));
static_assert(offsetof(HxScsiRequest, overflowLength) == offsetof(SscRequest, m_overflowLength));
static_assert(offsetof(HxScsiRequest, dataBuffers) == offsetof(SscRequest, m_DataBuffers));
static_assert(offsetof(HxScsiRequest, senseBuffer) == offsetof(SscRequest, m_senseBuffer));
static_assert(offsetof(HxScsiRequest, requester) == offsetof(SscRequest, m_requester));
static_assert(offsetof(HxScsiRequest, cdb) == offsetof(SscRequest, m_cdb));
static_assert(offsetof(HxScsiRequest, preAllocatedBuffer) == offsetof(SscRequest, m_PreAllocatedBuffer));
static_assert(sizeof(HxBuffer) == sizeof(Buffer) && offsetof(HxBuffer, data) == offsetof(Buffer, Ptr));

namespace {

HxScsiRequest* providerView(SscRequest& request)
{
    return reinterpret_cast<HxScsiRequest*>(&request);
}

struct ReportedDevice {
    String name;
    ItemList parameters;
};

// The devices of an enumeration's answer; false when the array or a text leaves the buffer.
bool readDeviceList(const ProviderAnswer& answer, std::vector<ReportedDevice>& devices)
{
    for (auto entry = answer.record<HxDeviceEntry>(answer.begin()); entry; entry = answer.record<HxDeviceEntry>(entry + 1)) {
        if (!entry->name)
            return true;
        ReportedDevice device;
        if (!answer.entry(entry, device.name, device.parameters))
            return false;
        devices.push_back(std::move(device));
    }
    return false;
}

void appendAll(ItemList& to, ItemList& from)
{
    while (ListItem* item = from.popFront())
        to.append(item);
}

// The device's parameters; with a file among them, the service's own ImageFolders pair last in
// place of any given, for the provider to open the file beneath its folder.
void withImageFolders(const ItemList& parameters, ItemList& given)
{
    bool file = false;
    for (ListWalk<ParamItem> walk(parameters); walk; walk.advance()) {
        if ((*walk)->name.equalsNoCase(HX_IMAGE_FOLDERS_PAIR))
            continue;
        file = file || (*walk)->name.equalsNoCase("file");
        given.append(new ParamItem(**walk));
    }
    if (file)
        given.append(new ParamItem(HX_IMAGE_FOLDERS_PAIR, ImageFolders));
}

bool hasPrefix(const String& name, const String& prefix)
{
    return name.length() >= prefix.length() && strncasecmp(name.data(), prefix.data(), size_t(prefix.length())) == 0;
}

}

iScsiPlugin::iScsiPlugin(ServerLink* server, const String& name, std::unique_ptr<ProviderLibrary> library)
    : m_server(server), m_name(name), m_library(std::move(library)), m_table(m_library->table()),
      m_typeName(m_table.deviceTypeName)
{
}

void iScsiPlugin::describe(ItemList& items, String& text)
{
    items.append(new ParamItem("Plugin", m_name));
    items.append(new ParamItem("DeviceType", m_typeName));
    items.append(new ParamItem("Path", m_library->path()));
    text.append(m_name);
    text.append(" (");
    text.append(m_typeName);
    text.append("): ");
    text.append(m_library->path());
    text.append("\n");
}

uint32_t iScsiPlugin::create(HxDevice* device, const String& name, const ItemList& parameters)
{
    FUNC_TRACE("iScsiPlugin::create");
    ItemList given;
    withImageFolders(parameters, given);
    PairArray pairs(given);
    return m_table.createDevice(device, name.data(), pairs.data(), pairs.count());
}

uint32_t iScsiPlugin::close(HxDevice device)
{
    FUNC_TRACE("iScsiPlugin::close");
    return m_table.closeDevice(device);
}

uint32_t iScsiPlugin::registerSession(HxDevice device, const SessionLink& session)
{
    FUNC_TRACE("iScsiPlugin::registerSession");
    return m_table.registerSession ? m_table.registerSession(device, &session.deviceSession()) : HX_STATUS_SUCCESS;
}

uint32_t iScsiPlugin::unregisterSession(HxDevice device, const SessionLink& session)
{
    FUNC_TRACE("iScsiPlugin::unregisterSession");
    return m_table.unregisterSession ? m_table.unregisterSession(device, &session.deviceSession()) : HX_STATUS_SUCCESS;
}

uint32_t iScsiPlugin::allocateBuffers(HxDevice device, SscRequest& request)
{
    return m_table.allocateBuffers ? m_table.allocateBuffers(device, providerView(request)) : HX_STATUS_NOT_IMPLEMENTED;
}

uint32_t iScsiPlugin::dispatch(HxDevice device, SscRequest& request, HxCompletion complete, void* context)
{
    return m_table.dispatch(device, providerView(request), complete, context);
}

uint32_t iScsiPlugin::freeBuffers(HxDevice device, SscRequest& request)
{
    return m_table.freeBuffers ? m_table.freeBuffers(device, providerView(request)) : HX_STATUS_NOT_IMPLEMENTED;
}

uint32_t iScsiPlugin::getDeviceInfo(HxDevice device, String& name, ItemList& items)
{
    FUNC_TRACE("iScsiPlugin::getDeviceInfo");
    if (!device) {
        LOG(3, LogPlugin, "Device handle == 0");
        return HX_STATUS_FAILURE;
    }
    uint32_t size = 0;
    uint32_t status = m_table.getDeviceInfo(device, nullptr, &size);
    if (status != HX_STATUS_SUCCESS && status != HX_STATUS_BUFFER_TOO_SMALL) {
        LOG_ALWAYS(LogPlugin, "Cannot obtain device information (0x%x).", status);
        return status;
    }
    if (size == 0) {
        LOG(2, LogPlugin, "GetDeviceInfo() returned zero size.");
        return HX_STATUS_SUCCESS;
    }
    if (size > ProviderAnswer::MaxSize) {
        LOG_ALWAYS(LogPlugin, "GetDeviceInfo() asks for %u bytes, more than %u.", size, ProviderAnswer::MaxSize);
        return HX_STATUS_FAILURE;
    }
    ProviderAnswer answer(size);
    status = m_table.getDeviceInfo(device, answer.begin(), &size);
    if (status != HX_STATUS_SUCCESS) {
        LOG_ALWAYS(LogPlugin, "GetDeviceInfo() failed (st: 0x%x).", status);
        return status;
    }
    String reported;
    ItemList pairs;
    const HxDeviceEntry* entry = answer.record<HxDeviceEntry>(answer.begin());
    if (!entry || !answer.entry(entry, reported, pairs)) {
        LOG_ALWAYS(LogPlugin, "GetDeviceInfo() answered with a record outside its buffer.");
        return HX_STATUS_FAILURE;
    }
    name = reported;
    LOG(3, LogPlugin, "DevName: '%s'", name.data());
    for (ListWalk<ParamItem> walk(pairs); walk; walk.advance())
        LOG(3, LogPlugin, "Param: '%s' = '%s'", (*walk)->name.data(), (*walk)->value.data());
    appendAll(items, pairs);
    return HX_STATUS_SUCCESS;
}

uint32_t iScsiPlugin::enumerateDevices(bool rescan)
{
    FUNC_TRACE("iScsiPlugin::enumerateDevices");
    uint32_t size = 0;
    uint32_t status = m_table.enumerateDevices(nullptr, &size, rescan ? 1 : 0);
    if (status != HX_STATUS_SUCCESS && status != HX_STATUS_BUFFER_TOO_SMALL) {
        LOG_ALWAYS(LogPlugin, "Cannot retreive list of devices (0x%08x).", status);
        return status;
    }
    if (size == 0) {
        LOG(2, LogPlugin, "EnumerateDevices() returned zero.");
        return HX_STATUS_SUCCESS;
    }
    if (size > ProviderAnswer::MaxSize) {
        LOG_ALWAYS(LogPlugin, "EnumerateDevices() asks for %u bytes, more than %u.", size, ProviderAnswer::MaxSize);
        return HX_STATUS_FAILURE;
    }
    ProviderAnswer answer(size);
    status = m_table.enumerateDevices(answer.begin(), &size, 0);
    if (status != HX_STATUS_SUCCESS) {
        LOG(2, LogPlugin, "EnumerateDevices() failed (st: 0x%x)", status);
        return status;
    }
    std::vector<ReportedDevice> reported;
    if (!readDeviceList(answer, reported)) {
        LOG_ALWAYS(LogPlugin, "EnumerateDevices() answered with a list outside its buffer: nothing changes.");
        return HX_STATUS_FAILURE;
    }
    // Names, not devices: a remove may delete a device once the lock is left.
    std::vector<String> noted;
    {
        CritSectionLock guard(m_server->lock());
        for (ListWalk<iScsiDevice> walk(m_server->devices()); walk; walk.advance())
            if (hasPrefix((*walk)->name(), m_name))
                noted.push_back((*walk)->name());
    }
    for (ReportedDevice& device : reported) {
        bool known = false;
        for (auto it = noted.begin(); it != noted.end() && !known; ++it) {
            if (it->equals(device.name)) {
                noted.erase(it);
                known = true;
            }
        }
        if (!known)
            addNewDevice(device.name, std::move(device.parameters));
    }
    removeUnreported(noted);
    return HX_STATUS_SUCCESS;
}

void iScsiPlugin::addNewDevice(const String& name, ItemList&& parameters)
{
    auto device = std::make_unique<iScsiSscDevice>(m_server, this, name, std::move(parameters));
    if (!device->open()) {
        LOG_ALWAYS(LogPlugin, "Test for device '%s' failed.", name.data());
        return;
    }
    if (!m_server->checkDevice(device.get())) {
        LOG_ALWAYS(LogPlugin, "*ERROR* the device '%s' is not allowed by the server.", name.data());
        device->close();
        return;
    }
    device->close();
    // The names were noted before the lock was left: an add may have registered this one since.
    CritSectionLock guard(m_server->lock());
    if (registered(name)) {
        LOG(3, LogPlugin, "Device '%s' is registered already.", name.data());
        return;
    }
    LOG(1, LogPlugin, "A new device '%s' found.", name.data());
    m_server->addDevice(device.release());
}

bool iScsiPlugin::registered(const String& name) const
{
    CritSectionLock guard(m_server->lock());
    for (ListWalk<iScsiDevice> walk(m_server->devices()); walk; walk.advance())
        if (sameDeviceName((*walk)->name(), name))
            return true;
    return false;
}

// A noted device may have gone meanwhile (a remove): only one still registered under its name
// is deleted, and only while it has no target.
void iScsiPlugin::removeUnreported(const std::vector<String>& noted)
{
    CritSectionLock guard(m_server->lock());
    for (const String& name : noted) {
        iScsiDevice* device = nullptr;
        for (ListWalk<iScsiDevice> walk(m_server->devices()); walk && !device; walk.advance())
            if ((*walk)->name().equals(name))
                device = *walk;
        if (!device || device->target())
            continue;
        LOG(1, LogPlugin, "Device '%s' is removed.", name.data());
        m_server->deleteDevice(device);
    }
}

uint32_t iScsiPlugin::controlRequest(HxDevice device, const ItemList& request, ItemList& reply)
{
    if (!m_table.control)
        return HX_STATUS_NOT_IMPLEMENTED;
    PairArray pairs(request);
    ProviderAnswer answer(HX_CONTROL_REPLY_SIZE);
    uint32_t size = HX_CONTROL_REPLY_SIZE;
    uint32_t status = m_table.control(device, pairs.data(), pairs.count(), answer.begin(), &size);
    if (status != HX_STATUS_SUCCESS) {
        LOG(1, LogPlugin, "ControlRequest() failed (err: 0x%x)", status);
        return status;
    }
    answer.setUsed(size);
    if (answer.used() < 8) {
        LOG_ALWAYS(LogPlugin, "Empty control response.");
        return HX_STATUS_SUCCESS;
    }
    ItemList items;
    if (!answer.pairs(static_cast<const HxPair*>(answer.begin()), items)) {
        LOG_ALWAYS(LogPlugin, "ControlRequest() answered with pairs outside its reply.");
        return HX_STATUS_FAILURE;
    }
    appendAll(reply, items);
    return HX_STATUS_SUCCESS;
}
