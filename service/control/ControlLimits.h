#pragma once
#include <cstdint>

// What control connections may hold before and after they log on.
struct ControlLimits {
    // An administrator's tool needs a few connections at once. Each one not logged on holds a
    // thread and a descriptor for a peer nothing is known of, so only a few may wait.
    int logonCap = 16;
    // Of those, what one address may hold: a newcomer beyond it takes the place of one of its
    // address's own, so that an administrator beside a guesser on one host still gets in.
    int logonShare = 4;
    // A place not logged on yet is not taken to make room for this long after its peer was
    // last heard, unless that peer's address is under suspicion: long enough to read the
    // banner and type a logon.
    int64_t logonGraceMs = 2000;
    // Long enough to type a logon at a terminal.
    uint32_t logonTimeoutMs = 60000;
    // A session left open ends after a quarter of an hour without a byte.
    uint32_t idleTimeoutMs = 900000;
};
