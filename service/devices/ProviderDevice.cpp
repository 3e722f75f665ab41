#include "ProviderDevice.h"

#include "LogMessage.h"
#include "ScsiTaskLink.h"
#include "SharedLineRateLimit.h"
#include "iScsiPlugin.h"

ProviderDevice::~ProviderDevice()
{
    m_plugin->close(m_handle);
}

void ProviderDevice::complete(ScsiTaskLink& task)
{
    SscRequest& request = task.sscRequest();
    if (!m_plugin->hasBuffers()) {
        request.freeDefaultBuffer();
        return;
    }
    if (uint32_t status = m_plugin->freeBuffers(m_handle, request))
        LOG_PEER_ALWAYS(LogPlugin, "Failed to free buffer(s), status (0x%x).", status);
    request.m_DataBuffers = {};
}
