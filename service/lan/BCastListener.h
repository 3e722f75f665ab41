#pragma once
#include <memory>

#include "Handle.h"
#include "String.h"

// The LAN discovery responder: one thread on a UDP port that answers every discovery request
// with the portal port and the port after it. It runs from construction to destruction.
class BCastListener {
public:
    static constexpr uint32_t StopWaitMs = 1000;

    BCastListener(const String& interface, int port);
    ~BCastListener();
    BCastListener(const BCastListener&) = delete;
    BCastListener& operator=(const BCastListener&) = delete;

    struct State;

private:
    static uint32_t threadEntry(void* parameter);
    static void listenConnections(State& state);

    // Shared with the thread, so a thread let go after the stop wait never reaches a freed listener.
    std::shared_ptr<State> m_state;
    Thread m_thread;
};
