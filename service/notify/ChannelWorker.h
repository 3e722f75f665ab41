#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "Handle.h"
#include "NotifyChannel.h"
#include "NotifySink.h"

// A channel whose messages one thread of its own sends in order, so the sender never waits
// for the network and no two threads write to one socket.
class ChannelWorker : public NotifyChannel {
public:
    static constexpr size_t QueueLimit = 64;
    // How long a close lets the worker send what it holds before it wakes it to stop.
    static constexpr uint32_t DrainMs = 5000;
    static constexpr uint32_t StopMs = 2000;

    // Null when the thread cannot be started.
    static std::unique_ptr<ChannelWorker> start(std::unique_ptr<NotifySink> sink);
    ~ChannelWorker() override;

    // 1 when the queue is full or the channel is closing.
    int send(NotifyMessage message) override;
    int close() override;

private:
    struct Shared;
    explicit ChannelWorker(std::shared_ptr<Shared> shared) : m_shared(std::move(shared)) {}
    static uint32_t run(void* parameter);

    std::shared_ptr<Shared> m_shared;
    Thread m_thread;
    bool m_closed = false;
};
