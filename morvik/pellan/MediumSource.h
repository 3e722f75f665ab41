#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace pellan {

// What the medium file reads from: the kept session of one device.
class MediumSource {
public:
    virtual ~MediumSource() = default;
    virtual uint64_t mediumSize() const = 0;
    // Changes with every medium change; a file opened on an earlier medium reads EIO.
    virtual uint64_t mediumGeneration() const = 0;
    // Bytes read (0 at or past the end) or a negative errno.
    virtual int readMedium(char* buffer, size_t size, off_t offset, uint64_t generation) = 0;
};

}
