#include "HalvexService.h"

#include <cstdio>
#include <unistd.h>

#include "DeviceEvent.h"

namespace {

const ServiceInfo HalvexServiceInfo = {
    "HalvexServiceLite",
    "Halvex Service Lite",
    "Enables network access to local CD/DVD devices via iSCSI protocol.",
    0xF01FF,
    ServiceWin32OwnProcess,
    2,
    1,
    nullptr,
    nullptr,
};

const char* const UsageLines[] = {
    "",
    "Usage: HalvexServiceLite.exe [service options] [port]",
    "",
    "  -?, -h, --help            - display this message.",
    "",
    "Service options:",
    "  --console                 - run as usual concole application.",
    "  --install                 - installs the service as service \"name\".",
    "      --login <name>        - the service account name.",
    "      --password <password> - the service account password.",
    "  --uninstall               - uninstalls the service \"name\".",
    "  --start                   - starts the service \"name\".",
    "  --stop                    - stops the service \"name\".",
    "  --name <name>             - changes service name to \"name\".",
    "  --display <display name>  - changes service display name to \"display name\".",
    "",
    "  -d                        - detach console (only if --console also used).",
    "  -c<config>                - select configuration file. Default is 'HalvexLite.cfg'.",
    "  -l<0-3>                   - set level of log messages.",
    "  -lm<mask>                 - set mask of log messages.",
    "  -lp<prefix>               - set prefix for log files.",
    "  -ld<log dir name>         - set directory for log files.",
    "  -o                        - redirect log messages to a file.",
    "",
    "Example:",
    "  HalvexServiceLite.exe --console -cHalvexLite.cfg",
};

}

HalvexService::~HalvexService()
{
    deleteServer();
}

const ServiceInfo& HalvexService::getServiceInfo() const
{
    return HalvexServiceInfo;
}

void HalvexService::printUsage()
{
    for (const char* line : UsageLines)
        std::printf("%s\n", line);
    std::fflush(stdout);
}

void HalvexService::stop()
{
    NtService::stop();
    stopServer();
}

void HalvexService::shutdown()
{
    stopServer();
    ::fsync(STDERR_FILENO);
}

void HalvexService::stopServer()
{
    CritSectionLock lock(m_serverLock);
    m_stopAsked = true;
    if (m_server)
        m_server->stop();
}

uint32_t HalvexService::OnDeviceEvent(uint32_t eventType, void* eventData)
{
    FUNC_TRACE("HalvexService::OnDeviceEvent");
    if (!eventData) {
        LOG_ALWAYS(LogSrv, "Broadcast header == NULL!");
        return NoError;
    }
    uint32_t deviceType = static_cast<const DeviceEventHeader*>(eventData)->deviceType;
    CritSectionLock lock(m_serverLock);
    switch (deviceType) {
    case DeviceTypeInterface:
        return m_server ? m_server->OnDeviceInterfaceChange(eventType, eventData) : NoError;
    case DeviceTypeHandle:
        return m_server ? m_server->OnDeviceHandleChange(eventType, eventData) : NoError;
    default:
        LOG(2, LogSrv, "Unknown Device Event type: (0x%X)", deviceType);
        return ErrorCallNotImplemented;
    }
}

void HalvexService::setServer(ServerControl* server)
{
    CritSectionLock lock(m_serverLock);
    m_server = server;
    if (m_server && m_stopAsked)
        m_server->stop();
}

void HalvexService::deleteServer()
{
    ServerControl* server;
    {
        CritSectionLock lock(m_serverLock);
        server = m_server;
        m_server = nullptr;
    }
    delete server;
}
