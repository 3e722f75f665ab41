#pragma once
#include <cstdint>
#include <functional>

#include "String.h"

// The configuration values the iSCSI engine reads, with their built-in defaults.
struct EngineSettings {
    static constexpr int MaxConnectionRecords = 15;

    int MaxPendingRequests = 64;
    int TcpKeepAlivePeriod = 5;
    int iScsiPingPeriod = 5;
    // Byte 0 receive thread, byte 1 send thread, byte 2 execute thread.
    uint32_t ThreadPriority = 0;
    bool iScsiInitialR2T = false;
    bool iScsiImmediateData = true;
    int iScsiDefaultTime2Wait = 0;
    int iScsiFirstBurstLength = 262144;
    int iScsiMaxBurstLength = 262144;
    int iScsiMaxReceiveDataSegmentLength = 262144;
    String Interface = "0.0.0.0";
    int Port = 9260;
    int connectionCount = 0;
    String connectionAddress[MaxConnectionRecords + 1];
    int connectionPort[MaxConnectionRecords + 1] = {};
    // The access control decision for (initiator name, device name); allow all by default.
    std::function<bool(const String&, const String&)> checkAccess;

    int8_t threadPriority(int index) const { return int8_t(ThreadPriority >> (8 * index)); }
};
