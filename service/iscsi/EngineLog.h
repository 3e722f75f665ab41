#pragma once
#include "LogMessage.h"

// Line prefixes of the engine's objects: connection id and state, session id and task
// serial, session id.
#define CONN_LOG(level, connection, fmt, ...)                                                         \
    LOG(level, LogConn, "[%x], %s: " fmt, (connection)->id(),                                        \
        iScsiConnection::stateName((connection)->stateValue()) __VA_OPT__(, ) __VA_ARGS__)
#define CONN_LOG_ALWAYS(connection, fmt, ...)                                                         \
    LOG_ALWAYS(LogConn, "[%x], %s: " fmt, (connection)->id(),                                        \
               iScsiConnection::stateName((connection)->stateValue()) __VA_OPT__(, ) __VA_ARGS__)
#define TASK_LOG(level, task, fmt, ...)                                                               \
    LOG(level, LogTask, "[%x,%x]: " fmt, (task)->session()->id(), (task)->serial() __VA_OPT__(, ) __VA_ARGS__)
#define TASK_LOG_ALWAYS(task, fmt, ...)                                                               \
    LOG_ALWAYS(LogTask, "[%x,%x]: " fmt, (task)->session()->id(), (task)->serial() __VA_OPT__(, ) __VA_ARGS__)
#define SESS_LOG(level, session, fmt, ...) \
    LOG(level, LogSess, "[%x]: " fmt, (session)->id() __VA_OPT__(, ) __VA_ARGS__)
#define SESS_LOG_ALWAYS(session, fmt, ...) \
    LOG_ALWAYS(LogSess, "[%x]: " fmt, (session)->id() __VA_OPT__(, ) __VA_ARGS__)
