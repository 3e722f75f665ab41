#include "RemoteDiscovery.h"

#include "DeviceRecords.h"
#include "IscsiContext.h"
#include "PellanLog.h"

namespace pellan {

morvik::PellanResponse RemoteDiscovery::list(const PortalAddress& address, const morvik::Deadline& deadline)
{
    morvik::PellanResponse response;
    IscsiContext context;
    uint32_t status = 0;
    std::vector<std::string> names;
    if (!context.loginDiscovery(address.portal(), deadline, status)) {
        logLine("remote list of %s: login failed: %s", address.portal().c_str(), context.error().c_str());
        response.result = status == MORVIK_STATUS_TIMEOUT ? MORVIK_ERROR_TIMEOUT : MORVIK_ERROR_FAILED;
        response.status = status;
        return response;
    }
    if (!context.discover(deadline, names)) {
        logLine("remote list of %s: SendTargets failed: %s", address.portal().c_str(), context.error().c_str());
        response.result = deadline.passed() ? MORVIK_ERROR_TIMEOUT : MORVIK_ERROR_FAILED;
        response.status = deadline.passed() ? MORVIK_STATUS_TIMEOUT : MORVIK_STATUS_DISCOVERY_FAILED;
        return response;
    }
    context.logout(deadline);
    response.records = remoteRecords(names);
    logLine("remote list of %s: %zu target(s)", address.portal().c_str(), response.records.size());
    return response;
}

}
