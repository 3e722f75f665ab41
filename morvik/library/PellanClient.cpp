#include "PellanClient.h"

#include "RuntimeFolder.h"
#include "UnixConnect.h"
#include "morvik/Morvik.h"

namespace morvik {

namespace {

PellanResponse failure(uint32_t result, uint32_t status)
{
    PellanResponse response;
    response.result = result;
    response.status = status;
    return response;
}

UnixConnection connectToDaemon(const Deadline& deadline)
{
    if (!isPrivateFolder(pellanFolder()))
        return {};
    return connectUnix(pellanSocketPath(), deadline);
}

}

PellanResponse PellanClient::call(PellanRequest request, std::chrono::milliseconds timeout)
{
    Deadline deadline(timeout);
    UnixConnection connection = connectToDaemon(deadline);
    if (connection.result == ConnectResult::Busy)
        return failure(MORVIK_ERROR_TIMEOUT, MORVIK_STATUS_TIMEOUT);
    if (connection.result != ConnectResult::Connected)
        return failure(MORVIK_ERROR_DRIVER_MISSING, MORVIK_STATUS_NO_DAEMON);
    request.deadlineMs = deadline.monotonicMs();
    std::string body;
    if (!sendMessage(connection.fd.get(), encode(request), deadline) || !receiveMessage(connection.fd.get(), body, deadline)) {
        if (deadline.passed())
            return failure(MORVIK_ERROR_TIMEOUT, MORVIK_STATUS_TIMEOUT);
        return failure(MORVIK_ERROR_DRIVER_MISSING, MORVIK_STATUS_NO_DAEMON);
    }
    auto response = decodeResponse(body);
    if (!response)
        return failure(MORVIK_ERROR_FAILED, MORVIK_STATUS_PROTOCOL_ERROR);
    return *response;
}

bool PellanClient::answers()
{
    return connectToDaemon(Deadline(std::chrono::milliseconds(0))).result != ConnectResult::Absent;
}

}
