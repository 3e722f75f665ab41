#pragma once
#include <cstdint>
#include <sys/uio.h>

#include "SscRequest.h"

struct ScatterResult {
    int entries = 0;
    uint32_t bytes = 0;
};

// Gather entries over a request's data buffers for `length` bytes from `offset`, in buffer
// order; with `out` null they are only counted. Stops where the buffers end.
ScatterResult scatterBuffers(const SscDataBuffers& buffers, uint32_t offset, uint32_t length, iovec* out);
