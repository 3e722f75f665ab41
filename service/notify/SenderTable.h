#pragma once

// The channels that have a worker, at most Capacity of them; the caller holds the library lock.
class SenderTable {
public:
    static constexpr int Capacity = 100;

    // False when the table is full.
    bool take(const void* channel);
    void release(const void* channel);

private:
    const void* m_channels[Capacity] = {};
};
