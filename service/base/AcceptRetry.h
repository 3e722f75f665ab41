#pragma once
#include <cerrno>
#include <cstdint>

// A listener waits this long after an accept error that goes away by itself.
constexpr uint32_t AcceptRetryMs = 100;

// Errors after which accept works again later; a listener must not end on them.
inline bool isTransientAcceptError(int error)
{
    return error == EINTR || error == ECONNABORTED || error == EMFILE || error == ENFILE || error == ENOBUFS ||
           error == ENOMEM || error == EPROTO;
}
