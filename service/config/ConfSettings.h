#pragma once
#include <atomic>
#include <cstdint>

#include "String.h"

// The service's process-wide settings: built-in defaults until the configuration's keys (or
// the control command set) change them. LogLevel and LogMask live with the log.

constexpr const char TargetNamePrefix[] = "iqn.2026-12.example.halvex:";
constexpr const char DefaultTargetName[] = "iqn.2026-12.example.halvex:$(host).$(symid)";

extern String DefTargetName;
extern String Login;
extern String Password;
extern String CtlAuthMode;
extern String CtlAuthServerName;
extern String CtlAuthServerSecret;
extern String CtlAuthClientName;
extern String CtlAuthClientSecret;
extern bool Echo;
extern int MinBufferSize;
extern int AlignmentMask;
extern bool AllowOnlyRecordableCd;
extern int MaxPendingRequests;
// Read by the discovery responder while a control command may set it.
extern std::atomic<int> Port;
extern String Interface;
extern int CtlPort;
extern String CtlInterface;
extern bool BCastEnable;
extern String BCastInterface;
extern int BCastPort;
extern String AutoExportDevices;
extern String AutoExportMode;
extern int TcpKeepAlivePeriod;
extern int iScsiPingPeriod;
extern bool iScsiInitialR2T;
extern bool iScsiImmediateData;
extern int iScsiDefaultTime2Wait;
extern int iScsiFirstBurstLength;
extern int iScsiMaxBurstLength;
extern int iScsiMaxReceiveDataSegmentLength;
// The last value given to the key iSnsServer, as written.
extern String iSnsServer;
// The community of the trap notifications opened after it is set.
extern String SnmpCommunity;
extern String AccessPolicy;
extern String AclMode;
// Folders, separated by ';', whose regular files a control command may make a device's file;
// none by default. Only the configuration file sets it.
extern String ImageFolders;

// Portal addresses of the key Connection; at most Limit records are filled.
struct ConnectionRecords {
    static constexpr int Capacity = 16;
    static constexpr int Limit = 15;
    String address[Capacity];
    int port[Capacity] = {};
    int count = 0;
};
extern ConnectionRecords ConnectionTable;

// Priorities of the connection receive, connection send, session execute and control
// connection threads; 0 leaves a thread's priority alone.
extern int8_t ThreadPriority[4];

// Set by the run options: the configuration's LogLevel, LogMask and Port are then ignored.
extern bool LogLevelFixed;
extern bool LogMaskFixed;
extern bool PortFixed;
