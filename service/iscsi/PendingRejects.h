#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Handle.h"
#include "Pdu.h"

// Rejects of PDUs that got no task, on their way from the receive thread to the connection's
// writer. A peer that sends faster than it reads them is held at the bound.
class PendingRejects {
public:
    static constexpr size_t Bound = 256;

    struct Reject {
        uint8_t header[BhsLength];
        uint8_t rejected[BhsLength];
    };

    // False when the bound is reached: room() is set again once the writer has taken them.
    bool add(const uint8_t* bhs, uint8_t reason);
    // The writer takes every queued Reject; their status fields are its to fill.
    void take(std::vector<Reject>& out);
    Event& room() { return m_room; }

private:
    std::mutex m_lock;
    std::vector<Reject> m_queue;
    Event m_room{true, true};
};
