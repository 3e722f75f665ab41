#pragma once
#include "SharedLineRateLimit.h"

// Line prefixes of the engine's objects: connection id and state, session id and task
// serial, session id. A peer drives the engine, so each site is rate-limited.
#define CONN_LOG(level, connection, fmt, ...)                                                         \
    LOG_PEER(level, LogConn, "[%x], %s: " fmt, (connection)->id(),                                    \
        iScsiConnection::stateName((connection)->stateValue()) __VA_OPT__(, ) __VA_ARGS__)
#define CONN_LOG_ALWAYS(connection, fmt, ...)                                                         \
    LOG_PEER_ALWAYS(LogConn, "[%x], %s: " fmt, (connection)->id(),                                    \
               iScsiConnection::stateName((connection)->stateValue()) __VA_OPT__(, ) __VA_ARGS__)
#define TASK_LOG(level, task, fmt, ...)                                                               \
    LOG_PEER(level, LogTask, "[%x,%x]: " fmt, (task)->session()->id(), (task)->serial() __VA_OPT__(, ) __VA_ARGS__)
#define TASK_LOG_ALWAYS(task, fmt, ...)                                                               \
    LOG_PEER_ALWAYS(LogTask, "[%x,%x]: " fmt, (task)->session()->id(), (task)->serial() __VA_OPT__(, ) __VA_ARGS__)
#define SESS_LOG(level, session, fmt, ...) \
    LOG_PEER(level, LogSess, "[%x]: " fmt, (session)->id() __VA_OPT__(, ) __VA_ARGS__)
#define SESS_LOG_ALWAYS(session, fmt, ...) \
    LOG_PEER_ALWAYS(LogSess, "[%x]: " fmt, (session)->id() __VA_OPT__(, ) __VA_ARGS__)
