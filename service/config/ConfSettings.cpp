#include "ConfSettings.h"

#include "iScsiLoginValues.h"

namespace {

// The login keys' defaults have their one home in iScsiLoginValues.
constexpr iScsiLoginValues LoginDefaults;

}

String DefTargetName(DefaultTargetName);
String Login;
String Password;
String CtlAuthMode;
String CtlAuthServerName;
String CtlAuthServerSecret;
String CtlAuthClientName;
String CtlAuthClientSecret;
bool Echo = false;
int MinBufferSize = 65536;
int AlignmentMask = 0xFFF;
bool AllowOnlyRecordableCd = false;
int MaxPendingRequests = 64;
std::atomic<int> Port = 9260;
String Interface("0.0.0.0");
int CtlPort = 9261;
String CtlInterface("0.0.0.0");
bool BCastEnable = false;
String BCastInterface("0.0.0.0");
int BCastPort = 3261;
String AutoExportDevices;
String AutoExportMode;
int TcpKeepAlivePeriod = 5;
int iScsiPingPeriod = 5;
bool iScsiInitialR2T = LoginDefaults.iScsiInitialR2T;
bool iScsiImmediateData = LoginDefaults.iScsiImmediateData;
int iScsiDefaultTime2Wait = LoginDefaults.iScsiDefaultTime2Wait;
int iScsiFirstBurstLength = LoginDefaults.iScsiFirstBurstLength;
int iScsiMaxBurstLength = LoginDefaults.iScsiMaxBurstLength;
int iScsiMaxReceiveDataSegmentLength = LoginDefaults.iScsiMaxReceiveDataSegmentLength;
String iSnsServer;
String SnmpCommunity("trapco");
String AccessPolicy("allow");
String AclMode("initiators");
String ImageFolders;
ConnectionRecords ConnectionTable;
int8_t ThreadPriority[4] = {0, 0, 0, 0};
bool LogLevelFixed = false;
bool LogMaskFixed = false;
bool PortFixed = false;
