#pragma once

#include <chrono>

namespace morvik {

// Starts pellan, installed beside the client program (or beside this library), when no daemon
// answers, and waits until it does.
class PellanLauncher {
public:
    static bool ensureRunning(std::chrono::milliseconds timeout);
};

}
