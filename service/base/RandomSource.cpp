#include "RandomSource.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/random.h>

#include "Isaac.h"
#include "LogMessage.h"
#include "SystemText.h"

namespace {

bool readSeed(void* seed, size_t size)
{
    uint8_t* out = static_cast<uint8_t*>(seed);
    while (size) {
        ssize_t got = getrandom(out, size, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            LOG_ALWAYS(LogDebug, "*ERROR* getrandom failed: %s.", systemText(errno).c_str());
            return false;
        }
        out += got;
        size -= size_t(got);
    }
    return true;
}

}

std::unique_ptr<RandomSource> RandomSource::create()
{
    return std::make_unique<RandomSource>();
}

bool RandomSource::fill(void* buffer, size_t n)
{
    // Every call seeds a generator of its own from the kernel, so no two calls share a stream.
    IsaacContext context{};
    if (!readSeed(context.result, sizeof context.result))
        return false;
    isaacInit(context, true);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (size_t done = 0; done < n;) {
        if (done)
            isaacGenerate(context);
        size_t take = std::min(n - done, sizeof context.result);
        std::memcpy(out + done, context.result, take);
        done += take;
    }
    explicit_bzero(&context, sizeof context);
    return true;
}
