#pragma once
#include <cstdint>

// Reusable I/O buffer: the block is replaced only when a request exceeds its capacity.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { free(); }

    bool reserve(uint32_t size, uint32_t headroom, uint32_t alignMask);
    void free();

    uint8_t* data() const { return buf + offset; }

    uint8_t* buf = nullptr;
    uint32_t capacity = 0;
    uint32_t offset = 0;
    uint32_t len = 0;
};
