#pragma once
#include <cstddef>
#include <memory>

// Unpredictable bytes for challenges and padding.
class RandomSource {
public:
    static std::unique_ptr<RandomSource> create();
    virtual ~RandomSource() = default;
    // False only when the kernel gives no seed; the buffer is then left as it was.
    virtual bool fill(void* buffer, size_t n);
};
