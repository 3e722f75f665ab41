#include "DataBufferScatter.h"

ScatterResult scatterBuffers(const SscDataBuffers& buffers, uint32_t offset, uint32_t length, iovec* out)
{
    ScatterResult result;
    uint32_t start = 0;
    for (uint32_t i = 0; i < buffers.Count && result.bytes < length; ++i) {
        const Buffer& buffer = buffers.Buffers[i];
        uint32_t end = start + buffer.Size;
        if (end > offset) {
            uint32_t skip = offset > start ? offset - start : 0;
            uint32_t take = buffer.Size - skip;
            if (take > length - result.bytes)
                take = length - result.bytes;
            if (out)
                out[result.entries] = {static_cast<uint8_t*>(buffer.Ptr) + skip, take};
            ++result.entries;
            result.bytes += take;
            offset += take;
        }
        start = end;
    }
    return result;
}
