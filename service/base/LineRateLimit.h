#pragma once
#include <cstdint>

// Lets through a burst of log lines, then one more per interval, so a peer that floods the
// service cannot flood its log. The caller holds the time; the limiter holds no lock.
class LineRateLimit {
public:
    LineRateLimit(int burst, int64_t intervalMs);

    // True when a line may be written at nowMs.
    bool allow(int64_t nowMs);
    // True when a line could be written at nowMs; nothing is taken.
    bool hasRoom(int64_t nowMs);
    // True when the whole burst is back at nowMs: the limiter then holds nothing of its past.
    bool atRest(int64_t nowMs);
    // Counts a line that another limit refused, as if this one had.
    void refuse();
    // Lines refused since the last call, which starts the count again.
    int takeSuppressed();

private:
    void refill(int64_t nowMs);

    int m_burst;
    int64_t m_intervalMs;
    int m_tokens;
    int64_t m_lastRefillMs = 0;
    bool m_started = false;
    int m_suppressed = 0;
};

// Each site that writes a line a peer can cause has a limit of its own: a burst that holds the
// lines of a few logins or of a table of commands, then one a second.
constexpr int SiteLineBurst = 64;
constexpr int64_t SiteLineIntervalMs = 1000;
