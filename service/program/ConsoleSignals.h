#pragma once
#include "Handle.h"

// The console control handler: SIGINT, SIGQUIT, SIGHUP and SIGTERM arrive as the control
// signals 0, 1, 2 and 6 on a thread of their own and stop the service.
class ConsoleSignals {
public:
    ConsoleSignals() = default;
    ConsoleSignals(const ConsoleSignals&) = delete;
    ConsoleSignals& operator=(const ConsoleSignals&) = delete;
    ~ConsoleSignals() { uninstall(); }

    // Blocks the signals in the calling thread (threads started later inherit that), then
    // starts the thread that takes them.
    bool install();
    void uninstall();

private:
    static uint32_t signalThread(void* parameter);

    int m_signalFd = -1;
    Event m_stop{true, false};
    Thread m_thread;
};

// The control signal number of a POSIX signal, or -1 for a signal that is not one.
int consoleControlSignal(int signal);
bool consoleCtrlHandler(int controlSignal);
