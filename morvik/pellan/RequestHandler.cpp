#include "RequestHandler.h"

#include "DeviceRecords.h"
#include "PellanLog.h"
#include "PrintableText.h"
#include "RemoteDiscovery.h"

#include <algorithm>

namespace pellan {

namespace {

using morvik::PellanOp;
using morvik::PellanRequest;
using morvik::PellanResponse;

constexpr uint32_t DefaultWorkMs = 20000;
constexpr uint32_t AnswerMarginMs = 500;
constexpr uint32_t MinimumWorkMs = 100;

PellanResponse refused(uint32_t result, uint32_t status)
{
    PellanResponse response;
    response.result = result;
    response.status = status;
    return response;
}

}

morvik::Deadline workDeadline(uint32_t callerTimeoutMs)
{
    uint32_t budget = DefaultWorkMs;
    if (callerTimeoutMs > 0)
        budget = std::max(MinimumWorkMs, std::min(DefaultWorkMs, callerTimeoutMs - std::min(callerTimeoutMs, AnswerMarginMs)));
    return morvik::Deadline(std::chrono::milliseconds(budget));
}

PellanResponse RequestHandler::handle(const PellanRequest& request)
{
    switch (request.op) {
    case PellanOp::Version: {
        PellanResponse response;
        response.number = morvik::PellanProtocolVersion;
        return response;
    }
    case PellanOp::ListLocal:
        return m_devices.localList();
    case PellanOp::ListRemote:
        return listRemote(request);
    case PellanOp::AddRemote:
        return addRemote(request);
    case PellanOp::Remove:
        return m_devices.remove(request.targetId);
    case PellanOp::Letter:
        return m_devices.letter(request.targetId);
    case PellanOp::Information:
        return m_devices.information(request.targetId);
    }
    logLine("refused a request of unknown kind %u", static_cast<uint32_t>(request.op));
    return refused(MORVIK_ERROR_INVALID_ARGUMENT, MORVIK_STATUS_BAD_ARGUMENT);
}

PellanResponse RequestHandler::listRemote(const PellanRequest& request)
{
    auto address = PortalAddress::parse(request.address);
    if (!address) {
        logLine("remote list: refused the address '%.300s'", request.address.c_str());
        return refused(MORVIK_ERROR_INVALID_ARGUMENT, MORVIK_STATUS_BAD_ADDRESS);
    }
    return RemoteDiscovery::list(*address, workDeadline(request.timeoutMs));
}

PellanResponse RequestHandler::addRemote(const PellanRequest& request)
{
    auto address = PortalAddress::parse(request.address);
    if (!address) {
        logLine("add: refused the address '%.300s'", request.address.c_str());
        return refused(MORVIK_ERROR_INVALID_ARGUMENT, MORVIK_STATUS_BAD_ADDRESS);
    }
    if (request.deviceType != MORVIK_REMOTE_DEVICE_TYPE) {
        logLine("add: refused device type %u", request.deviceType);
        return refused(MORVIK_ERROR_INVALID_ARGUMENT, MORVIK_STATUS_BAD_ARGUMENT);
    }
    auto target = targetNameOf(request.name);
    if (!target) {
        logLine("add: refused the name '%.300s' without \"TargetName=\"", request.name.c_str());
        return refused(MORVIK_ERROR_INVALID_ARGUMENT, MORVIK_STATUS_BAD_ARGUMENT);
    }
    if (!morvik::isPrintable(*target)) {
        logLine("add: refused the name '%.300s' with characters that are not printable", request.name.c_str());
        return refused(MORVIK_ERROR_INVALID_ARGUMENT, MORVIK_STATUS_BAD_ARGUMENT);
    }
    if (!recordName(*target)) {
        logLine("add: a name of %zu bytes does not fit a record", request.name.size());
        return refused(MORVIK_ERROR_INVALID_ARGUMENT, MORVIK_STATUS_NAME_TOO_LONG);
    }
    return m_devices.add(*address, request.name, *target, workDeadline(request.timeoutMs));
}

}
