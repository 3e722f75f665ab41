#pragma once
#include <cstdint>

#include "ConfSettings.h"
#include "LogMessage.h"

// Every setting of the configuration keys back to its built-in value, as a fresh run has it.
inline void resetSettings()
{
    DefTargetName = DefaultTargetName;
    Login = Password = CtlAuthMode = CtlAuthServerName = CtlAuthServerSecret = "";
    CtlAuthClientName = CtlAuthClientSecret = "";
    Echo = AllowOnlyRecordableCd = BCastEnable = false;
    MinBufferSize = 65536;
    AlignmentMask = 0xFFF;
    MaxPendingRequests = 64;
    LogLevel = DefaultLogLevel;
    LogMask = DefaultLogMask;
    Port = 9260;
    CtlPort = 9261;
    BCastPort = 3261;
    Interface = CtlInterface = BCastInterface = "0.0.0.0";
    AutoExportDevices = AutoExportMode = iSnsServer = "";
    TcpKeepAlivePeriod = iScsiPingPeriod = 5;
    iScsiInitialR2T = false;
    iScsiImmediateData = true;
    iScsiDefaultTime2Wait = 0;
    iScsiFirstBurstLength = iScsiMaxBurstLength = iScsiMaxReceiveDataSegmentLength = 262144;
    SnmpCommunity = "trapco";
    AccessPolicy = "allow";
    AclMode = "initiators";
    ImageFolders = "";
    ConnectionTable = ConnectionRecords();
    for (int8_t& priority : ThreadPriority)
        priority = 0;
    LogLevelFixed = LogMaskFixed = PortFixed = false;
}
