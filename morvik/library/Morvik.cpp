#include "morvik/Morvik.h"

#include "PellanClient.h"
#include "PellanLauncher.h"

#include <algorithm>
#include <atomic>
#include <cstring>

using morvik::PellanClient;
using morvik::PellanOp;
using morvik::PellanRequest;
using morvik::PellanResponse;

namespace {

constexpr uint32_t DefaultCallTimeoutMs = 30000;

std::atomic<uint32_t> g_callTimeoutMs{DefaultCallTimeoutMs};

std::chrono::milliseconds callTimeout()
{
    return std::chrono::milliseconds(g_callTimeoutMs.load());
}

uint32_t finish(uint32_t result, uint32_t statusValue, uint32_t* status)
{
    if (status)
        *status = statusValue;
    return result;
}

uint32_t invalid(uint32_t* status)
{
    return finish(MORVIK_ERROR_INVALID_ARGUMENT, MORVIK_STATUS_BAD_ARGUMENT, status);
}

PellanResponse call(PellanOp op, uint32_t targetId = 0)
{
    PellanRequest request;
    request.op = op;
    request.targetId = targetId;
    return PellanClient::call(request, callTimeout());
}

void copyText(const std::string& text, char* out, uint32_t size)
{
    if (!out || size == 0)
        return;
    size_t length = std::min<size_t>(text.size(), size - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

// Writes the records that fit, never more than 31, and the count word in front of them.
uint32_t fillList(const PellanResponse& response, void* buffer, uint32_t size, uint32_t* count, uint32_t* status)
{
    if (response.result != MORVIK_OK)
        return finish(response.result, response.status, status);
    size_t room = (size - sizeof(uint32_t)) / sizeof(DeviceEntry);
    uint32_t written = static_cast<uint32_t>(
        std::min({response.records.size(), room, static_cast<size_t>(MORVIK_MAX_DEVICE_ENTRIES)}));
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (uint32_t i = 0; i < written; ++i) {
        DeviceEntry entry{};
        entry.index = response.records[i].index;
        entry.targetId = response.records[i].targetId;
        copyText(response.records[i].name, entry.name, sizeof entry.name);
        std::memcpy(bytes + sizeof(uint32_t) + i * sizeof(DeviceEntry), &entry, sizeof entry);
    }
    std::memcpy(bytes, &written, sizeof written);
    if (count)
        *count = written;
    return finish(MORVIK_OK, MORVIK_STATUS_SUCCESS, status);
}

bool listBufferUsable(const void* buffer, uint32_t size)
{
    return buffer && size >= sizeof(uint32_t);
}

}

static_assert(sizeof(DeviceEntry) == 1032);
static_assert(sizeof(uint32_t) + MORVIK_MAX_DEVICE_ENTRIES * sizeof(DeviceEntry) <= MORVIK_DEVICE_LIST_BUFFER_SIZE);

extern "C" {

uint32_t Morvik_UpStartEx(const void* startup, uint32_t length)
{
    if (startup && length > 0) {
        MorvikStartup block{};
        if (length < sizeof block)
            return MORVIK_ERROR_INVALID_ARGUMENT;
        std::memcpy(&block, startup, sizeof block);
        if (block.size < sizeof block)
            return MORVIK_ERROR_INVALID_ARGUMENT;
        g_callTimeoutMs = block.callTimeoutMs ? block.callTimeoutMs : DefaultCallTimeoutMs;
    }
    // A daemon that does not come up is reported by the version call, not here.
    morvik::PellanLauncher::ensureRunning(callTimeout());
    return MORVIK_OK;
}

uint32_t Morvik_Pellan_GetVersion(uint32_t* version, uint32_t versionSize, uint32_t* status)
{
    PellanResponse response = call(PellanOp::Version);
    if (response.result == MORVIK_OK && version && versionSize >= sizeof(uint32_t))
        *version = response.number;
    return finish(response.result, response.status, status);
}

uint32_t Morvik_Pellan_DeviceListQueryLocal(void* buffer, uint32_t size, uint32_t* count, uint32_t* status)
{
    if (!listBufferUsable(buffer, size))
        return invalid(status);
    return fillList(call(PellanOp::ListLocal), buffer, size, count, status);
}

uint32_t Morvik_Pellan_DeviceListQueryRemote(const char* address, void* buffer, uint32_t size, uint32_t* count,
                                             uint32_t* status)
{
    if (!address || !listBufferUsable(buffer, size))
        return invalid(status);
    PellanRequest request;
    request.op = PellanOp::ListRemote;
    request.address = address;
    return fillList(PellanClient::call(request, callTimeout()), buffer, size, count, status);
}

uint32_t Morvik_Pellan_DeviceAddRemoteEx(const char* address, uint32_t deviceType, const char* name,
                                         uint32_t* targetId, uint32_t flags, uint32_t* status)
{
    if (!address || !name || !targetId)
        return invalid(status);
    PellanRequest request;
    request.op = PellanOp::AddRemote;
    request.address = address;
    request.name = name;
    request.deviceType = deviceType;
    request.flags = flags;
    PellanResponse response = PellanClient::call(request, callTimeout());
    if (response.result == MORVIK_OK)
        *targetId = response.number;
    return finish(response.result, response.status, status);
}

uint32_t Morvik_Pellan_DeviceRemove(uint32_t targetId, uint32_t* status)
{
    PellanResponse response = call(PellanOp::Remove, targetId);
    return finish(response.result, response.status, status);
}

uint32_t Morvik_Pellan_GetDeviceLetter(uint32_t targetId, char* letter, uint32_t* status)
{
    if (!letter)
        return invalid(status);
    PellanResponse response = call(PellanOp::Letter, targetId);
    if (response.result == MORVIK_OK)
        *letter = static_cast<char>(response.number);
    return finish(response.result, response.status, status);
}

uint32_t Morvik_Pellan_GetDeviceInformation(uint32_t targetId, uint32_t* deviceType, char* targetName,
                                            uint32_t targetNameSize, char* portal, uint32_t portalSize,
                                            char* volumeLabel, uint32_t volumeLabelSize, uint32_t* status)
{
    if (!deviceType)
        return invalid(status);
    PellanResponse response = call(PellanOp::Information, targetId);
    if (response.result != MORVIK_OK)
        return finish(response.result, response.status, status);
    if (response.texts.size() != 3)
        return finish(MORVIK_ERROR_FAILED, MORVIK_STATUS_PROTOCOL_ERROR, status);
    *deviceType = response.number;
    copyText(response.texts[0], targetName, targetNameSize);
    copyText(response.texts[1], portal, portalSize);
    copyText(response.texts[2], volumeLabel, volumeLabelSize);
    return finish(MORVIK_OK, MORVIK_STATUS_SUCCESS, status);
}

}
