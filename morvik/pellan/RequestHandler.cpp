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

using Clock = std::chrono::steady_clock;

constexpr auto DefaultWork = std::chrono::seconds(20);
constexpr Clock::duration AnswerMargin = std::chrono::milliseconds(500);

PellanResponse refused(uint32_t result, uint32_t status)
{
    PellanResponse response;
    response.result = result;
    response.status = status;
    return response;
}

}

std::optional<Deadline> workDeadline(uint64_t callerDeadlineMs)
{
    const Clock::time_point now = Clock::now();
    // A later end than pellan would work to says nothing more, and is kept clear of overflow.
    const uint64_t latestMs = Deadline(now + DefaultWork + std::chrono::seconds(1)).monotonicMs();
    const Clock::time_point callerEnd = Deadline::fromMonotonicMs(std::min(callerDeadlineMs, latestMs)).end();
    if (callerEnd <= now)
        return std::nullopt;
    const Clock::duration margin = std::min<Clock::duration>((callerEnd - now) / 2, AnswerMargin);
    return Deadline(std::min<Clock::time_point>(callerEnd - margin, now + DefaultWork));
}

// A request that waited past its caller's time-out (pellan was stopped, or busy) is not started:
// the caller has reported it failed.
PellanResponse RequestHandler::handle(const PellanRequest& request)
{
    std::optional<Deadline> deadline = workDeadline(request.deadlineMs);
    if (!deadline) {
        logLine("refused a request of kind %u: its caller's time-out has passed", static_cast<uint32_t>(request.op));
        return refused(MORVIK_ERROR_TIMEOUT, MORVIK_STATUS_TIMEOUT);
    }
    switch (request.op) {
    case PellanOp::Version: {
        PellanResponse response;
        response.number = morvik::PellanProtocolVersion;
        return response;
    }
    case PellanOp::ListLocal:
        return m_devices.localList();
    case PellanOp::ListRemote:
        return listRemote(request, *deadline);
    case PellanOp::AddRemote:
        return addRemote(request, *deadline);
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

void RequestHandler::abandon(const PellanRequest& request, const PellanResponse& response)
{
    if (request.op != PellanOp::AddRemote || response.result != MORVIK_OK)
        return;
    logLine("the caller of the add of target id %u left: removing it", response.number);
    m_devices.remove(response.number);
}

PellanResponse RequestHandler::listRemote(const PellanRequest& request, const Deadline& deadline)
{
    auto address = PortalAddress::parse(request.address);
    if (!address) {
        logLine("remote list: refused the address '%.300s'", request.address.c_str());
        return refused(MORVIK_ERROR_INVALID_ARGUMENT, MORVIK_STATUS_BAD_ADDRESS);
    }
    return RemoteDiscovery::list(*address, deadline);
}

PellanResponse RequestHandler::addRemote(const PellanRequest& request, const Deadline& deadline)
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
    return m_devices.add(*address, request.name, *target, deadline);
}

}
