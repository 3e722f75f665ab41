#pragma once

#include "Deadline.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvik {

constexpr uint32_t PellanProtocolVersion = 1;
constexpr uint32_t PellanMaxMessage = 1 << 20;

enum class PellanOp : uint32_t {
    Version = 1,
    ListLocal,
    ListRemote,
    AddRemote,
    Remove,
    Letter,
    Information,
};

struct PellanRequest {
    PellanOp op = PellanOp::Version;
    uint32_t targetId = 0;
    uint32_t deviceType = 0;
    uint32_t flags = 0;
    uint64_t deadlineMs = 0; // the caller's end (Deadline::monotonicMs); the daemon finishes before it
    std::string address;
    std::string name;
};

struct PellanRecord {
    uint32_t index = 0;
    uint32_t targetId = 0;
    std::string name;
};

// number carries the version, the new target id, the letter or the device type.
struct PellanResponse {
    uint32_t result = 0;
    uint32_t status = 0;
    uint32_t number = 0;
    std::vector<PellanRecord> records;
    std::vector<std::string> texts;
};

std::string encode(const PellanRequest& request);
std::string encode(const PellanResponse& response);
std::optional<PellanRequest> decodeRequest(const std::string& body);
std::optional<PellanResponse> decodeResponse(const std::string& body);

// One message on a stream socket: a 32-bit length, then the body. False on error or time-out.
bool sendMessage(int fd, const std::string& body, const Deadline& deadline);
bool receiveMessage(int fd, std::string& body, const Deadline& deadline);

}
