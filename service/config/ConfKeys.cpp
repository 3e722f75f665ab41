#include "ConfKeys.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "ConfActions.h"
#include "ConfSecrets.h"
#include "ConfSettings.h"
#include "LogMessage.h"
#include "Parse.h"

namespace {

constexpr int IsnsHostLimit = 19;
// An SNMP community is an octet string: empty or longer than this is refused.
constexpr int SnmpCommunityLimit = 255;

// The natural ranges of the integer keys that have no rule of their own.
constexpr int64_t PortMax = 65535;
constexpr int64_t NonNegativeMax = INT32_MAX;
// The kernel's limit for the idle time of TCP keep-alive.
constexpr int64_t KeepAliveMax = 32767;
// The connection counts the ping period in 32-bit milliseconds.
constexpr int64_t PingPeriodMax = UINT32_MAX / 1000;
// RFC 3720's range of DefaultTime2Wait.
constexpr int64_t Time2WaitMax = 3600;
// Bit patterns: any number that 32 bits hold, signed or not.
constexpr int64_t BitsMin = INT32_MIN;
constexpr int64_t BitsMax = UINT32_MAX;

struct KeyValue {
    const String& name;
    const String& value;
    ConfActions& actions;
    int64_t number() const { return parseInt64(value.data()); }
    bool yes() const { return value.equalsNoCase("yes"); }
};

void logRefused(const KeyValue& key)
{
    LOG_ALWAYS(LogConf, "Invalid value of '%s' = '%s' ignored!", key.name.data(), key.value.data());
}

// False, logged, for a number outside [min, max].
bool inRange(const KeyValue& key, int64_t number, int64_t min, int64_t max)
{
    if (number >= min && number <= max)
        return true;
    logRefused(key);
    return false;
}

// A rule returns false when it refuses the value.
using KeyRule = bool (*)(const KeyValue&);

template <String* Target>
bool setText(const KeyValue& key)
{
    *Target = key.value;
    return true;
}

template <bool* Target>
bool setYes(const KeyValue& key)
{
    *Target = key.yes();
    return true;
}

template <int* Target, int64_t Min, int64_t Max>
bool setNumber(const KeyValue& key)
{
    int64_t number = key.number();
    if (!inRange(key, number, Min, Max))
        return false;
    *Target = int(number);
    return true;
}

template <bool* Target>
bool setNonZero(const KeyValue& key)
{
    *Target = key.number() != 0;
    return true;
}

// A burst or segment length: a positive multiple of 512.
template <int* Target>
bool setBlockMultiple(const KeyValue& key)
{
    int64_t number = key.number();
    if (number <= 0 || number > INT32_MAX || (number & 511) != 0) {
        logRefused(key);
        return false;
    }
    *Target = int(number);
    return true;
}

bool setAuthMode(const KeyValue& key)
{
    if (key.value.equalsNoCase("simple") || key.value.equalsNoCase("chap"))
        CtlAuthMode = key.value;
    else
        LOG_ALWAYS(LogConf, "Invalide Auth mode '%s'!", key.value.data());
    return true;
}

bool setMaxPendingRequests(const KeyValue& key)
{
    int64_t number = key.number();
    MaxPendingRequests = number < 1 ? 1 : number > 512 ? 512 : int(number);
    return true;
}

bool setLogLevel(const KeyValue& key)
{
    if (LogLevelFixed)
        return true;
    int64_t number = key.number();
    if (!inRange(key, number, INT32_MIN, INT32_MAX))
        return false;
    LogLevel = int(number);
    return true;
}

bool setLogMask(const KeyValue& key)
{
    if (LogMaskFixed)
        return true;
    int64_t number = key.number();
    if (!inRange(key, number, BitsMin, BitsMax))
        return false;
    LogMask = uint32_t(number);
    return true;
}

bool setPort(const KeyValue& key)
{
    if (PortFixed)
        return true;
    int64_t number = key.number();
    if (!inRange(key, number, 0, PortMax))
        return false;
    // The control port follows the portal port only while a port is left after it.
    if (CtlPort == Port + 1 && number < PortMax)
        CtlPort = int(number) + 1;
    else if (CtlPort == Port + 1)
        LOG_ALWAYS(LogConf, "'CtlPort' stays %d: no port follows %d.", CtlPort, int(number));
    Port = int(number);
    return true;
}

// The port after the colon of "host:port".
bool portAfter(const KeyValue& key, const char* colon, int& port)
{
    int64_t number = parseInt64(colon + 1);
    if (!inRange(key, number, 0, PortMax))
        return false;
    port = int(number);
    return true;
}

bool setIsnsServer(const KeyValue& key)
{
    const char* text = key.value.data();
    const char* colon = std::strchr(text, ':');
    int port = 0;
    if (colon && !portAfter(key, colon, port))
        return false;
    iSnsServer = key.value;
    if (!colon)
        return true;
    int hostLength = int(colon - text) < IsnsHostLimit ? int(colon - text) : IsnsHostLimit;
    String host;
    host.assign(text, hostLength);
    key.actions.setIsnsServer(host, port);
    return true;
}

bool setSnmpCommunity(const KeyValue& key)
{
    if (key.value.isEmpty() || key.value.length() > SnmpCommunityLimit) {
        logRefused(key);
        return false;
    }
    SnmpCommunity = key.value;
    return true;
}

bool setAccessPolicy(const KeyValue& key)
{
    if (!key.value.equalsNoCase("allow") && !key.value.equalsNoCase("deny")) {
        LOG_ALWAYS(LogConf, "Invalid Access Policy '%s'!", key.value.data());
        return false;
    }
    AccessPolicy = key.value;
    return true;
}

bool setAclMode(const KeyValue& key)
{
    if (!key.value.equalsNoCase("initiators") && !key.value.equalsNoCase("devices")) {
        LOG_ALWAYS(LogConf, "Invalid ACL Mode '%s'!", key.value.data());
        return false;
    }
    AclMode = key.value;
    return true;
}

bool addConnection(const KeyValue& key)
{
    ConnectionRecords& table = ConnectionTable;
    if (table.count >= ConnectionRecords::Limit) {
        LOG_ALWAYS(LogConf, "Too many interface records! '%s' not used.", key.value.data());
        return true;
    }
    const char* text = key.value.data();
    const char* colon = std::strchr(text, ':');
    if (colon) {
        int port = 0;
        if (!portAfter(key, colon, port))
            return false;
        table.address[table.count].assign(text, int(colon - text));
        table.port[table.count] = port;
    } else {
        table.address[table.count] = key.value;
        table.port[table.count] = Port;
    }
    ++table.count;
    return true;
}

bool setThreadPriority(const KeyValue& key)
{
    int64_t number = key.number();
    if (!inRange(key, number, BitsMin, BitsMax))
        return false;
    uint32_t bytes = uint32_t(number);
    for (int i = 0; i < 4; ++i)
        ThreadPriority[i] = int8_t(bytes >> (8 * i));
    return true;
}

struct KeyDef {
    const char* name;
    KeyRule rule;
};

const KeyDef Keys[] = {
    {"DefTargetName", setText<&DefTargetName>},
    {"Login", setText<&Login>},
    {"Password", setText<&Password>},
    {"CtlAuthMode", setAuthMode},
    {"CtlAuthServerName", setText<&CtlAuthServerName>},
    {"CtlAuthServerSecret", setText<&CtlAuthServerSecret>},
    {"CtlAuthClientName", setText<&CtlAuthClientName>},
    {"CtlAuthClientSecret", setText<&CtlAuthClientSecret>},
    {"Echo", setYes<&Echo>},
    {"MinBufferSize", setNumber<&MinBufferSize, 0, NonNegativeMax>},
    {"AlignmentMask", setNumber<&AlignmentMask, 0, NonNegativeMax>},
    {"AllowOnlyRecordableCd", setYes<&AllowOnlyRecordableCd>},
    {"MaxPendingRequests", setMaxPendingRequests},
    {"LogLevel", setLogLevel},
    {"LogMask", setLogMask},
    {"Port", setPort},
    {"Interface", setText<&Interface>},
    {"CtlPort", setNumber<&CtlPort, 0, PortMax>},
    {"CtlInterface", setText<&CtlInterface>},
    {"BCastEnable", setYes<&BCastEnable>},
    {"BCastInterface", setText<&BCastInterface>},
    {"BCastPort", setNumber<&BCastPort, 0, PortMax>},
    {"AutoExportDevices", setText<&AutoExportDevices>},
    {"AutoExportMode", setText<&AutoExportMode>},
    {"TcpKeepAlivePeriod", setNumber<&TcpKeepAlivePeriod, 0, KeepAliveMax>},
    {"iScsiPingPeriod", setNumber<&iScsiPingPeriod, 0, PingPeriodMax>},
    {"iScsiInitialR2T", setNonZero<&iScsiInitialR2T>},
    {"iScsiImmediateData", setNonZero<&iScsiImmediateData>},
    {"iScsiDefaultTime2Wait", setNumber<&iScsiDefaultTime2Wait, 0, Time2WaitMax>},
    {"iScsiFirstBurstLength", setBlockMultiple<&iScsiFirstBurstLength>},
    {"iScsiMaxBurstLength", setBlockMultiple<&iScsiMaxBurstLength>},
    {"iScsiMaxReceiveDataSegmentLength", setBlockMultiple<&iScsiMaxReceiveDataSegmentLength>},
    {"iSnsServer", setIsnsServer},
    {"SnmpCommunity", setSnmpCommunity},
    {"AccessPolicy", setAccessPolicy},
    {"AclMode", setAclMode},
    {"Connection", addConnection},
    {"ThreadPriority", setThreadPriority},
    {"ImageFolders", setText<&ImageFolders>},
};

const KeyDef* findKey(const String& name)
{
    for (const KeyDef& key : Keys)
        if (name.equalsNoCase(key.name))
            return &key;
    return nullptr;
}

}

int applyConfKey(const String& name, const String& value, ConfActions* actions, String& message)
{
    const KeyDef* key = findKey(name);
    bool applied = key && key->rule(KeyValue{name, value, ConfActions::orDefault(actions)});
    if (!applied) {
        message = "Invalid variable '" + name + "'.";
        LOG_ALWAYS(LogConf, "%s", message.data());
        return 1;
    }
    message = "Variable '" + name + "' is set to '" + shownValue(value, isSecretKey(name)) + "'.";
    LOG(1, LogConf, "%s", message.data());
    return 0;
}
