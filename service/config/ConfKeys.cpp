#include "ConfKeys.h"

#include <cstring>
#include <iterator>

#include "ConfActions.h"
#include "ConfSecrets.h"
#include "ConfSettings.h"
#include "LogMessage.h"
#include "Parse.h"

namespace {

constexpr int IsnsHostLimit = 19;

struct KeyValue {
    const String& name;
    const String& value;
    ConfActions& actions;
    int number() const { return parseInt(value.data()); }
    bool yes() const { return value.equalsNoCase("yes"); }
};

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

template <int* Target>
bool setNumber(const KeyValue& key)
{
    *Target = key.number();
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
    int number = key.number();
    if (number <= 0 || (number & 511) != 0) {
        LOG_ALWAYS(LogConf, "Invalid value of '%s' = '%s' ignored!", key.name.data(), key.value.data());
        return false;
    }
    *Target = number;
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
    int number = key.number();
    MaxPendingRequests = number < 1 ? 1 : number > 512 ? 512 : number;
    return true;
}

bool setLogLevel(const KeyValue& key)
{
    if (!LogLevelFixed)
        LogLevel = key.number();
    return true;
}

bool setLogMask(const KeyValue& key)
{
    if (!LogMaskFixed)
        LogMask = uint32_t(key.number());
    return true;
}

bool setPort(const KeyValue& key)
{
    if (PortFixed)
        return true;
    int number = key.number();
    if (CtlPort == Port + 1)
        CtlPort = number + 1;
    Port = number;
    return true;
}

bool setIsnsServer(const KeyValue& key)
{
    iSnsServer = key.value;
    const char* text = key.value.data();
    const char* colon = std::strchr(text, ':');
    if (!colon)
        return true;
    int hostLength = int(colon - text) < IsnsHostLimit ? int(colon - text) : IsnsHostLimit;
    String host;
    host.assign(text, hostLength);
    key.actions.setIsnsServer(host, parseInt(colon + 1));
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
        table.address[table.count].assign(text, int(colon - text));
        table.port[table.count] = parseInt(colon + 1);
    } else {
        table.address[table.count] = key.value;
        table.port[table.count] = Port;
    }
    ++table.count;
    return true;
}

bool setThreadPriority(const KeyValue& key)
{
    uint32_t bytes = uint32_t(key.number());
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
    {"MinBufferSize", setNumber<&MinBufferSize>},
    {"AlignmentMask", setNumber<&AlignmentMask>},
    {"AllowOnlyRecordableCd", setYes<&AllowOnlyRecordableCd>},
    {"MaxPendingRequests", setMaxPendingRequests},
    {"LogLevel", setLogLevel},
    {"LogMask", setLogMask},
    {"Port", setPort},
    {"Interface", setText<&Interface>},
    {"CtlPort", setNumber<&CtlPort>},
    {"CtlInterface", setText<&CtlInterface>},
    {"BCastEnable", setYes<&BCastEnable>},
    {"BCastInterface", setText<&BCastInterface>},
    {"BCastPort", setNumber<&BCastPort>},
    {"AutoExportDevices", setText<&AutoExportDevices>},
    {"AutoExportMode", setText<&AutoExportMode>},
    {"TcpKeepAlivePeriod", setNumber<&TcpKeepAlivePeriod>},
    {"iScsiPingPeriod", setNumber<&iScsiPingPeriod>},
    {"iScsiInitialR2T", setNonZero<&iScsiInitialR2T>},
    {"iScsiImmediateData", setNonZero<&iScsiImmediateData>},
    {"iScsiDefaultTime2Wait", setNumber<&iScsiDefaultTime2Wait>},
    {"iScsiFirstBurstLength", setBlockMultiple<&iScsiFirstBurstLength>},
    {"iScsiMaxBurstLength", setBlockMultiple<&iScsiMaxBurstLength>},
    {"iScsiMaxReceiveDataSegmentLength", setBlockMultiple<&iScsiMaxReceiveDataSegmentLength>},
    {"iSnsServer", setIsnsServer},
    {"AccessPolicy", setAccessPolicy},
    {"AclMode", setAclMode},
    {"Connection", addConnection},
    {"ThreadPriority", setThreadPriority},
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
