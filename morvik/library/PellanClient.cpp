#include "PellanClient.h"

#include "FileDescriptor.h"
#include "RuntimeFolder.h"
#include "morvik/Morvik.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

namespace morvik {

namespace {

PellanResponse failure(uint32_t result, uint32_t status)
{
    PellanResponse response;
    response.result = result;
    response.status = status;
    return response;
}

FileDescriptor connectToDaemon()
{
    if (!isPrivateFolder(pellanFolder()))
        return {};
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = pellanSocketPath();
    if (path.size() >= sizeof address.sun_path)
        return {};
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return {};
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return {};
    return fd;
}

}

PellanResponse PellanClient::call(PellanRequest request, std::chrono::milliseconds timeout)
{
    Deadline deadline(timeout);
    FileDescriptor fd = connectToDaemon();
    if (!fd.valid())
        return failure(MORVIK_ERROR_DRIVER_MISSING, MORVIK_STATUS_NO_DAEMON);
    request.deadlineMs = deadline.monotonicMs();
    std::string body;
    if (!sendMessage(fd.get(), encode(request), deadline) || !receiveMessage(fd.get(), body, deadline)) {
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
    return connectToDaemon().valid();
}

}
