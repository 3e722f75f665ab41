#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Data direction of one SCSI pass-through request.
enum class ScsiDirection { None, In, Out };

constexpr int ScsiSenseMax = 64;

// Outcome of one pass-through request. callOk false means the request never reached a
// device (the error text says why); otherwise status is the SCSI status byte.
struct ScsiResult {
    bool callOk = false;
    uint8_t status = 0;
    uint32_t transferred = 0;
    // Bytes the command asked to move beyond the caller's buffer (none were moved).
    uint32_t overflow = 0;
    uint8_t sense[ScsiSenseMax] = {};
    uint8_t senseLength = 0;
    std::string error;
    // After a failed call, the backend's request block as the call got it and as it came
    // back (empty where the backend has none).
    std::vector<uint8_t> requestBefore;
    std::vector<uint8_t> requestAfter;
};
