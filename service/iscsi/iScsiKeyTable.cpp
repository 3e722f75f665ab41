#include "iScsiKeyTable.h"

namespace {

constexpr uint32_t Sec = KEY_USAGE_SECURITY;
constexpr uint32_t Op = KEY_USAGE_OPERATIONAL;
constexpr uint32_t Ffp = KEY_USAGE_FULL_FEATURE;
constexpr uint32_t ByI = KEY_USAGE_BY_INITIATOR;
constexpr uint32_t ByT = KEY_USAGE_BY_TARGET;
constexpr uint32_t ByBoth = KEY_USAGE_BY_BOTH;
constexpr uint32_t Conn = KEY_SCOPE_CONNECTION;
constexpr uint32_t Sess = KEY_SCOPE_SESSION;
constexpr uint32_t Lead = KEY_USAGE_LEADING;
constexpr uint32_t Decl = KEY_DECLARATIVE;
constexpr uint32_t Fixed = KEY_NOT_ALTERABLE;

constexpr uint32_t Length = KEY_TYPE_NUMERIC | KEY_RANGE_512_16777215;
constexpr uint32_t MinLength = Length | KEY_NUM_MIN;
constexpr uint32_t Seconds = KEY_TYPE_NUMERIC | KEY_RANGE_0_3600;

}

const iScsiKeyDef iScsiKeyTable[iScsiKeyCount] = {
    {"SessionType", KEY_TYPE_LIST | Sec | Op | ByI | Sess | Lead | Decl, 0, "Normal", "Normal,Discovery", 0},
    {"ErrorRecoveryLevel", KEY_TYPE_NUMERIC | KEY_NUM_MIN | KEY_RANGE_0_2 | Op | ByBoth | Sess | Lead, 0, nullptr,
     nullptr, 0},
    {"AuthMethod", KEY_TYPE_LIST | Sec | ByBoth | Conn, 0, "CHAP", "CHAP,None", 0},
    {"MaxConnections", KEY_TYPE_NUMERIC | KEY_NUM_MIN | KEY_RANGE_0_65535 | Op | ByBoth | Sess | Lead, 1, nullptr,
     nullptr, 0},
    {"TargetName", KEY_TYPE_STRING | Sec | Op | Ffp | ByI | Sess | Decl, 0, nullptr, nullptr, 0},
    {"InitiatorName", KEY_TYPE_STRING | Sec | Op | ByI | Sess | Decl, 0, nullptr, nullptr, 0},
    {"HeaderDigest", KEY_TYPE_LIST | Op | ByBoth | Conn | Fixed, 0, "None", "None", 0},
    {"DataDigest", KEY_TYPE_LIST | Op | ByBoth | Conn | Fixed, 0, "None", "None", 0},
    {"SendTargets", KEY_TYPE_STRING | Ffp | ByI | Sess, 0, nullptr, nullptr, 0},
    {"TargetAlias", KEY_TYPE_STRING | Sec | Op | Ffp | ByT | Sess | Decl, 0, nullptr, nullptr, 0},
    {"InitiatorAlias", KEY_TYPE_STRING | Sec | Op | Ffp | ByI | Sess | Decl, 0, nullptr, nullptr, 0},
    {"TargetAddress", KEY_TYPE_STRING | Sec | Op | Ffp | ByT | Sess | Decl, 0, nullptr, nullptr, 0},
    {"OFMarker", KEY_TYPE_BOOL_AND | Op | ByBoth | Conn, 0, nullptr, nullptr, 0},
    {"IFMarker", KEY_TYPE_BOOL_AND | Op | ByBoth | Conn, 0, nullptr, nullptr, 0},
    {"OFMarkInt", KEY_TYPE_RANGE | KEY_RANGE_1_65535 | Op | ByBoth | Conn | Fixed, 2048, "2048~2048", "2048~2048", 0},
    {"IFMarkInt", KEY_TYPE_RANGE | KEY_RANGE_1_65535 | Op | ByBoth | Conn | Fixed, 2048, "2048~2048", "2048~2048", 0},
    {"InitialR2T", KEY_TYPE_BOOL_OR | Op | ByBoth | Sess | Lead, 1, nullptr, nullptr, 0},
    {"ImmediateData", KEY_TYPE_BOOL_AND | Op | ByBoth | Sess | Lead, 1, nullptr, nullptr, 0},
    {"MaxRecvDataSegmentLength", Length | Op | Ffp | ByI | Conn | Decl, 8192, nullptr, nullptr, 0},
    {"MaxRecvDataSegmentLength", Length | Op | Ffp | ByT | Conn | Decl, 262144, nullptr, nullptr, 0},
    {"MaxBurstLength", MinLength | Op | ByBoth | Sess | Lead, 262144, nullptr, nullptr, 0},
    {"FirstBurstLength", MinLength | Op | ByBoth | Sess | Lead, 65536, nullptr, nullptr, 0},
    {"DefaultTime2Wait", Seconds | KEY_NUM_MAX | Op | ByBoth | Sess | Lead, 2, nullptr, nullptr, 0},
    {"DefaultTime2Retain", Seconds | KEY_NUM_MIN | Op | ByBoth | Sess | Lead, 20, nullptr, nullptr, 0},
    {"MaxOutstandingR2T", KEY_TYPE_NUMERIC | KEY_NUM_MIN | KEY_RANGE_1_65535 | Op | ByBoth | Sess | Lead, 1, nullptr,
     nullptr, 0},
    {"DataPDUInOrder", KEY_TYPE_BOOL_OR | Op | ByBoth | Sess | Lead, 1, nullptr, nullptr, 0},
    {"DataSequenceInOrder", KEY_TYPE_BOOL_OR | Op | ByBoth | Sess | Lead, 1, nullptr, nullptr, 0},
    {"TargetPortalGroupTag", KEY_TYPE_NUMERIC | KEY_RANGE_0_65535 | Sec | Op | ByT | Sess | Decl, 0, nullptr, nullptr,
     0},
    {"CHAP_A", KEY_TYPE_LIST | Sec | ByBoth | Conn, 0, "5", "5", 0},
    {"CHAP_I", KEY_TYPE_NUMERIC | KEY_RANGE_0_255 | Sec | ByI | Conn | Decl, 0, nullptr, nullptr, 0},
    {"CHAP_I", KEY_TYPE_NUMERIC | KEY_RANGE_0_255 | Sec | ByT | Conn | Decl, 0, nullptr, nullptr, 0},
    {"CHAP_N", KEY_TYPE_STRING | Sec | ByI | Conn | Decl, 0, nullptr, nullptr, 0},
    {"CHAP_N", KEY_TYPE_STRING | Sec | ByT | Conn | Decl, 0, nullptr, nullptr, 0},
    {"CHAP_C", KEY_TYPE_STRING | Sec | ByI | Conn | Decl, 0, nullptr, nullptr, 0},
    {"CHAP_C", KEY_TYPE_STRING | Sec | ByT | Conn | Decl, 0, nullptr, nullptr, 0},
    {"CHAP_R", KEY_TYPE_STRING | Sec | ByI | Conn | Decl, 0, nullptr, nullptr, 0},
    {"CHAP_R", KEY_TYPE_STRING | Sec | ByT | Conn | Decl, 0, nullptr, nullptr, 0},
};
