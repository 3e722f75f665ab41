#pragma once
#include <cstdint>
#include <mutex>

#include "LineRateLimit.h"
#include "LogMessage.h"

// A line rate limit that many threads share, on the monotonic clock.
class SharedLineRateLimit {
public:
    SharedLineRateLimit(int burst, int64_t intervalMs) : m_limit(burst, intervalMs) {}

    // True when a line may be written now; `suppressed` is then the count refused before it.
    bool allow(int& suppressed);
    // True when a line may be written now; the count of the lines refused before it goes first.
    bool allowLine(LogCategory category);
    // The same for a line a peer can cause: on a thread that serves a peer, by that peer's
    // budget, else by this limit.
    bool allowPeerLine(int level, LogCategory category);

private:
    std::mutex m_lock;
    LineRateLimit m_limit;
};

// An ungated line that a peer can cause: a flood of them becomes a line now and then, and a
// count of the lines left out.
#define LOG_LIMITED(limit, category, ...)                                                          \
    do {                                                                                           \
        if ((limit).allowLine(category))                                                           \
            LOG_ALWAYS(category, __VA_ARGS__);                                                     \
    } while (0)

// A line a peer can cause, through the budget of the thread's peer, or through the limit of its
// own site on a thread that serves none.
#define LOG_PEER_LINE(level, category, ...)                                                        \
    do {                                                                                           \
        static SharedLineRateLimit siteLines_{SiteLineBurst, SiteLineIntervalMs};                  \
        if (siteLines_.allowPeerLine((level), (category)))                                         \
            LOG_ALWAYS(category, __VA_ARGS__);                                                     \
    } while (0)

#define LOG_PEER_ALWAYS(category, ...) LOG_PEER_LINE(1, category, __VA_ARGS__)

// The gate stands first, so a disabled line takes no lock.
#define LOG_PEER(level, category, ...)                                                             \
    do {                                                                                           \
        if (logEnabled((level), (category)))                                                       \
            LOG_PEER_LINE((level), category, __VA_ARGS__);                                         \
    } while (0)
