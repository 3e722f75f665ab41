#include "iScsiSscDevice.h"

#include <cstring>

#include "LogMessage.h"
#include "SharedLineRateLimit.h"
#include "ProviderDevice.h"
#include "ScsiTaskLink.h"
#include "iScsiPlugin.h"
#include "SessionLink.h"

namespace {

constexpr uint8_t SenseHardwareError = 4;

// A provider is outside code: what it leaves unfilled must not carry an earlier command's data.
uint32_t allocateZeroedBuffer(SscRequest& request)
{
    const uint32_t status = request.allocateDefaultBuffer();
    if (const Buffer* buffer = status == HX_STATUS_SUCCESS ? request.firstBuffer() : nullptr)
        std::memset(buffer->Ptr, 0, buffer->Size);
    return status;
}

void requestCompleted(void* context)
{
    auto& task = *static_cast<ScsiTaskLink*>(context);
    SscRequest& request = task.sscRequest();
    // What the service reads back stays inside its own buffers.
    request.m_senseBuffer = task.senseArea();
    if (request.m_senseLength > SscSenseCapacity)
        request.m_senseLength = SscSenseCapacity;
    uint64_t room = 0;
    for (uint32_t i = 0; i < request.m_DataBuffers.Count; ++i)
        room += request.m_DataBuffers.Buffers[i].Size;
    if (request.m_transferLength > room)
        request.m_transferLength = uint32_t(room);
    task.dispatchCompleted();
}

}

iScsiSscDevice::iScsiSscDevice(ServerLink* server, iScsiPlugin* plugin, const String& name, ItemList&& parameters)
    : iScsiDevice(server, name, std::move(parameters)), m_plugin(plugin)
{
    ASSERT(plugin != 0);
    if (plugin)
        m_type = plugin->typeName();
}

iScsiSscDevice::~iScsiSscDevice()
{
    FUNC_TRACE("iScsiSscDevice::~iScsiSscDevice");
    cleanup();
}

std::shared_ptr<ProviderDevice> iScsiSscDevice::current() const
{
    std::lock_guard<std::mutex> guard(m_deviceLock);
    return m_device;
}

bool iScsiSscDevice::open()
{
    FUNC_TRACE("iScsiSscDevice::open");
    if (m_count > 0) {
        ++m_count;
        return true;
    }
    HxDevice handle = nullptr;
    uint32_t status = m_plugin->create(&handle, name(), m_parameters);
    if (status != HX_STATUS_SUCCESS || !handle) {
        LOG_PEER_ALWAYS(LogScsi, "Failed to create '%s' device.", name().data());
        m_available = false;
        return false;
    }
    auto device = std::make_shared<ProviderDevice>(m_plugin, handle);
    ItemList described;
    String discarded;
    if (m_plugin->getDeviceInfo(handle, discarded, described) != HX_STATUS_SUCCESS) {
        LOG_PEER_ALWAYS(LogScsi, "Failed to get parameters of '%s' device.", name().data());
        m_available = false;
        return false;
    }
    replaceParameters(std::move(described));
    {
        std::lock_guard<std::mutex> guard(m_deviceLock);
        m_device = std::move(device);
    }
    m_count = 1;
    m_available = true;
    return true;
}

void iScsiSscDevice::close()
{
    FUNC_TRACE("iScsiSscDevice::close");
    if (m_count == 0 || --m_count > 0)
        return;
    std::shared_ptr<ProviderDevice> closing;
    std::lock_guard<std::mutex> guard(m_deviceLock);
    closing = std::move(m_device);
}

bool iScsiSscDevice::getDeviceInfo(ItemList& items, String&)
{
    std::shared_ptr<ProviderDevice> device = current();
    String discarded;
    uint32_t status = m_plugin->getDeviceInfo(device ? device->handle() : nullptr, discarded, items);
    if (status != HX_STATUS_SUCCESS) {
        // A device that is not exported has no handle to ask: every list would log it again.
        LOG_PEER(device ? 2 : 3, LogScsi, "plugin->getDeviceInfo returned (0x%X)", status);
        return false;
    }
    return true;
}

bool iScsiSscDevice::registerSession(SessionLink* session)
{
    std::shared_ptr<ProviderDevice> device = current();
    return device && m_plugin->registerSession(device->handle(), *session) == HX_STATUS_SUCCESS;
}

void iScsiSscDevice::unregisterSession(SessionLink* session)
{
    if (std::shared_ptr<ProviderDevice> device = current())
        m_plugin->unregisterSession(device->handle(), *session);
}

void iScsiSscDevice::prepare(ScsiTaskLink& task)
{
    FUNC_TRACE("iScsiSscDevice::prepare");
    std::shared_ptr<ProviderDevice> device = current();
    if (!device) {
        task.setCheckCondition(SenseHardwareError, 0, 0);
        return;
    }
    SscRequest& request = task.sscRequest();
    uint32_t status = m_plugin->hasBuffers() ? m_plugin->allocateBuffers(device->handle(), request)
                                             : allocateZeroedBuffer(request);
    if (status != HX_STATUS_SUCCESS) {
        LOG_PEER_ALWAYS(LogScsi, "Failed to allocate buffer(s), status (0x%x).", status);
        task.setCheckCondition(SenseHardwareError, 0, 0);
        return;
    }
    task.setDeviceHold(std::move(device));
}

void iScsiSscDevice::dispatch(ScsiTaskLink& task)
{
    FUNC_TRACE("iScsiSscDevice::dispatch");
    std::shared_ptr<ProviderDevice> device = current();
    uint32_t status = device ? m_plugin->dispatch(device->handle(), task.sscRequest(), requestCompleted, &task)
                             : HX_STATUS_FAILURE;
    if (status == HX_STATUS_SUCCESS)
        return;
    // The provider will not call back for a request it refused.
    LOG_PEER(1, LogScsi, "SscPort_Dispatch() returned status (0x%x).", status);
    task.setCheckCondition(SenseHardwareError, 0, 0);
    task.dispatchCompleted();
}

void iScsiSscDevice::complete(ScsiTaskLink& task)
{
    FUNC_TRACE("iScsiSscDevice::complete");
    task.releaseDeviceHold();
}

bool iScsiSscDevice::control(ItemList& request, ItemList& reply)
{
    std::shared_ptr<ProviderDevice> device = current();
    return device && m_plugin->controlRequest(device->handle(), request, reply) == HX_STATUS_SUCCESS;
}
