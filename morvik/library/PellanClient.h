#pragma once

#include "PellanMessage.h"

#include <chrono>

namespace morvik {

// One request to pellan over a connection of its own, so calls from several threads never
// share a socket. Transport failures come back as the response's result and status.
class PellanClient {
public:
    static PellanResponse call(PellanRequest request, std::chrono::milliseconds timeout);
    // True when a daemon listens on the socket, also one whose queue is full.
    static bool answers();
};

}
