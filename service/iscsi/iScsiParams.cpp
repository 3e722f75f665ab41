#include "iScsiParams.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>

#include "LogMessage.h"
#include "PeerText.h"
#include "SharedLineRateLimit.h"

namespace {

constexpr uint32_t MaxKeyNameLength = 63;
constexpr uint32_t MaxKeyValueLength = 8128;

uint32_t senderBits(uint32_t filter)
{
    return filter & KEY_USAGE_BY_BOTH;
}

bool usableAt(const iScsiParam& key, uint32_t filter)
{
    if (!(key.m_flags & filter & KEY_USAGE_ALL))
        return false;
    return !key.has(KEY_USAGE_LEADING) || (filter & KEY_USAGE_LEADING);
}

const iScsiKeyDef* tableRow(const iScsiParam& key)
{
    for (const iScsiKeyDef& row : iScsiKeyTable) {
        if (key.m_name.equals(row.name) && row.flags == key.m_flags)
            return &row;
    }
    return nullptr;
}

}

iScsiParams* iScsiParams::allocateDefault(uint32_t scope)
{
    FUNC_TRACE("iScsiParams::allocateDefault");
    iScsiParams* params = new (std::nothrow) iScsiParams;
    if (!params)
        return nullptr;
    uint32_t scopes = scope & (KEY_SCOPE_CONNECTION | KEY_SCOPE_SESSION);
    for (const iScsiKeyDef& row : iScsiKeyTable) {
        if (!(row.flags & scopes))
            continue;
        iScsiParam* key = new (std::nothrow) iScsiParam(row);
        if (!key) {
            delete params;
            return nullptr;
        }
        params->append(key);
    }
    return params;
}

iScsiParam* iScsiParams::find(const char* name, uint32_t senders) const
{
    for (ListWalk<iScsiParam> walk(*this); walk; walk.advance()) {
        iScsiParam* key = *walk;
        if (!key->m_name.equals(name))
            continue;
        if (!key->has(KEY_DECLARATIVE) || key->has(senders))
            return key;
    }
    return nullptr;
}

uint32_t iScsiParams::updateFromString(const char* buffer, uint32_t length, uint32_t filter)
{
    FUNC_TRACE("iScsiParams::updateFromString");
    ASSERT(buffer);
    ASSERT(filter & KEY_USAGE_ALL);
    ASSERT(senderBits(filter) == KEY_USAGE_BY_INITIATOR || senderBits(filter) == KEY_USAGE_BY_TARGET);
    uint32_t result = buffer || !length ? parseSegment(buffer, length, filter) : ErrorInvalidParameter;
    checkConsistency();
    return result;
}

uint32_t iScsiParams::parseSegment(const char* buffer, uint32_t length, uint32_t filter)
{
    if (length && buffer[length - 1] != 0) {
        LOG_PEER_ALWAYS(LogParams, "Non zero-terminated string list !");
        return ErrorInvalidParameter;
    }
    uint32_t pos = 0;
    while (pos < length && buffer[pos]) {
        uint32_t pairLength = uint32_t(strnlen(buffer + pos, length - pos));
        uint32_t result = updatePair(buffer + pos, pairLength, filter);
        if (result)
            return result;
        pos += pairLength + 1;
    }
    return 0;
}

uint32_t iScsiParams::updatePair(const char* pair, uint32_t pairLength, uint32_t filter)
{
    const char* equals = static_cast<const char*>(std::memchr(pair, '=', pairLength));
    if (!equals) {
        LOG_PEER(1, LogParams, "Bad key '%s' - '=' not found!", peerText(pair, int(pairLength)).data());
        return ErrorInvalidParameter;
    }
    uint32_t nameLength = uint32_t(equals - pair);
    // A key name has one character at least: an empty one would come back as "=NotUnderstood".
    if (nameLength == 0 || nameLength > MaxKeyNameLength) {
        LOG_PEER(1, LogParams, "Bad key name length (%u)!", nameLength);
        return ErrorInvalidParameter;
    }
    char name[MaxKeyNameLength + 1];
    std::memcpy(name, pair, nameLength);
    name[nameLength] = 0;
    const char* value = equals + 1;
    uint32_t valueLength = pairLength - nameLength - 1;

    uint32_t otherSide = KEY_USAGE_BY_BOTH & ~senderBits(filter);
    iScsiParam* key = find(name, otherSide);
    if (!key) {
        LOG_PEER(1, LogParams, "<<< Unknown key '%s' with value: '%.100s'", peerText(name).data(),
                 peerText(value).data());
        key = appendUnknown(name, value);
    }
    if (valueLength > MaxKeyValueLength || (!valueLength && key->isInTable() && !key->has(KEY_TYPE_STRING))) {
        LOG_PEER(1, LogParams, "Bad key '%s' value length (%u)!", peerText(name).data(), valueLength);
        return ErrorInvalidParameter;
    }
    if (!key->isInTable())
        return 0;
    if (!usableAt(*key, filter)) {
        LOG_PEER_ALWAYS(LogParams, "<<< The key '%s' cannot be used at current stage!", peerText(name).data());
        return ErrorInvalidParameter;
    }
    if (!key->has(otherSide)) {
        LOG_PEER_ALWAYS(LogParams, "<<< The key '%s' cannot be sent by other side!", peerText(name).data());
        return ErrorInvalidParameter;
    }
    return negotiateKey(*key, String(value));
}

iScsiParam* iScsiParams::appendUnknown(const char* name, const char* value)
{
    iScsiParam* key = new iScsiParam;
    key->m_name = name;
    key->m_flags = KEY_USAGE_ALL;
    key->m_text = value;
    key->m_state = KEY_STATE_TO_ANSWER | KEY_NOT_UNDERSTOOD;
    append(key);
    return key;
}

void iScsiParams::checkMarker(const char* markerName, const char* intervalName)
{
    iScsiParam* marker = find(markerName, KEY_USAGE_BY_BOTH);
    iScsiParam* interval = find(intervalName, KEY_USAGE_BY_BOTH);
    if (!marker || !interval)
        return;
    if ((interval->m_state & KEY_REJECT) && marker->m_value) {
        LOG_PEER(1, LogParams, "Reset %s to No.", markerName);
        marker->m_value = 0;
    }
    uint32_t irrelevant = marker->m_value ? 0 : KEY_IRRELEVANT;
    if ((interval->m_state & KEY_IRRELEVANT) == irrelevant)
        return;
    LOG_PEER(2, LogParams, "Update %s according to the value of %s.", intervalName, markerName);
    interval->m_state = (interval->m_state & ~KEY_IRRELEVANT) | irrelevant;
}

void iScsiParams::checkConsistency()
{
    checkMarker("OFMarker", "OFMarkInt");
    checkMarker("IFMarker", "IFMarkInt");

    iScsiParam* firstBurst = find("FirstBurstLength", KEY_USAGE_BY_BOTH);
    iScsiParam* maxBurst = find("MaxBurstLength", KEY_USAGE_BY_BOTH);
    if (firstBurst && maxBurst && firstBurst->m_value > maxBurst->m_value) {
        LOG_PEER_ALWAYS(LogParams, "FirstBurstLength %u > MaxBurstLengthReset %u.", firstBurst->m_value, maxBurst->m_value);
        firstBurst->m_value = maxBurst->m_value;
        firstBurst->markToAnswer();
        maxBurst->markToAnswer();
    }

    iScsiParam* immediateData = find("ImmediateData", KEY_USAGE_BY_BOTH);
    if (immediateData && firstBurst && !immediateData->m_value &&
        (firstBurst->stateNumber() == KEY_STATE_TO_SEND || firstBurst->stateNumber() == KEY_STATE_OFFERED))
        firstBurst->m_state |= KEY_IRRELEVANT;

    iScsiParam* sessionType = find("SessionType", KEY_USAGE_BY_BOTH);
    iScsiParam* maxConnections = find("MaxConnections", KEY_USAGE_BY_BOTH);
    if (sessionType && maxConnections && sessionType->m_text.equals("Discovery") && maxConnections->m_value != 1) {
        LOG_PEER(1, LogParams, "Reset MaxConnections to 1.");
        maxConnections->m_value = 1;
        maxConnections->markToAnswer();
    }
}

int iScsiParams::createKeys(char* buffer, uint32_t size, uint32_t filter, bool& complete)
{
    FUNC_TRACE("iScsiParams::createKeys");
    complete = true;
    ASSERT(buffer);
    ASSERT(size > 0);
    if (!buffer || !size)
        return -1;
    uint32_t used = 0;
    for (ListWalk<iScsiParam> walk(*this); walk; walk.advance()) {
        iScsiParam& key = **walk;
        if (!usableAt(key, filter))
            continue;
        switch (key.stateNumber()) {
        case KEY_STATE_TO_SEND:
            if (key.has(KEY_DECLARATIVE)) {
                key.setStateNumber(KEY_STATE_DONE);
            } else {
                key.setStateNumber(KEY_STATE_OFFERED);
                complete = false;
            }
            break;
        case KEY_STATE_TO_ANSWER:
            key.setStateNumber(KEY_STATE_DONE);
            break;
        default:
            continue;
        }
        int written = writePair(key, buffer + used, size - used);
        if (written < 0)
            return -1;
        used += uint32_t(written);
    }
    return int(used);
}

int iScsiParams::writePair(iScsiParam& key, char* buffer, uint32_t room)
{
    char number[16];
    const char* value;
    if (key.m_state & KEY_IRRELEVANT) {
        value = KeyWordIrrelevant;
    } else if (key.m_state & KEY_NOT_UNDERSTOOD) {
        value = KeyWordNotUnderstood;
    } else if (key.m_state & KEY_REJECT) {
        value = KeyWordReject;
    } else if (key.has(KEY_TYPE_NUMERIC | KEY_TYPE_RANGE)) {
        std::snprintf(number, sizeof number, "%d", int(key.m_value));
        value = number;
    } else if (key.has(KEY_TYPE_BOOL_AND | KEY_TYPE_BOOL_OR)) {
        value = key.m_value ? KeyWordYes : KeyWordNo;
    } else if (key.has(KEY_TYPE_STRING | KEY_TYPE_LIST)) {
        value = key.m_text.data();
    } else {
        LOG_PEER_ALWAYS(LogParams, "Param '%s' has invalid type.", peerText(key.m_name).data());
        return -1;
    }
    size_t nameLength = size_t(key.m_name.length());
    size_t valueLength = std::strlen(value);
    size_t pairLength = nameLength + 1 + valueLength;
    if (pairLength + 1 > room) {
        LOG_PEER_ALWAYS(LogParams, "The buffer passed is too small.");
        return -1;
    }
    std::memcpy(buffer, key.m_name.data(), nameLength);
    buffer[nameLength] = '=';
    std::memcpy(buffer + nameLength + 1, value, valueLength);
    buffer[pairLength] = 0;
    LOG_PEER(1, LogParams, ">>> %s=%s.", peerText(key.m_name).data(),
             peerText(key.isMasked() ? KeyValueMask : value).data());
    return int(pairLength + 1);
}

void iScsiParams::offer(const char* name, int value)
{
    iScsiParam* key = find(name, KEY_USAGE_BY_TARGET);
    if (!key)
        return;
    uint32_t low = 0, high = 1;
    if (key->has(KEY_TYPE_NUMERIC)) {
        high = UINT32_MAX;
        key->clampRange(low, high);
    }
    if (value < 0 || uint32_t(value) < low)
        key->m_value = low;
    else if (uint32_t(value) > high)
        key->m_value = high;
    else
        key->m_value = uint32_t(value);
    key->setStateNumber(KEY_STATE_TO_SEND);
}

void iScsiParams::offerTargetValues(const iScsiLoginValues& values)
{
    offer("InitialR2T", values.iScsiInitialR2T);
    offer("ImmediateData", values.iScsiImmediateData);
    offer("MaxBurstLength", values.iScsiMaxBurstLength);
    offer("FirstBurstLength", values.iScsiFirstBurstLength);
    offer("MaxRecvDataSegmentLength", values.iScsiMaxReceiveDataSegmentLength);
    offer("DefaultTime2Wait", values.iScsiDefaultTime2Wait);
    for (const char* name : {"MaxOutstandingR2T", "DataPDUInOrder", "DataSequenceInOrder"}) {
        if (iScsiParam* key = find(name, KEY_USAGE_BY_TARGET))
            key->setStateNumber(KEY_STATE_TO_SEND);
    }
    iScsiParam* firstBurst = find("FirstBurstLength", KEY_USAGE_BY_TARGET);
    iScsiParam* maxBurst = find("MaxBurstLength", KEY_USAGE_BY_TARGET);
    if (firstBurst && maxBurst && firstBurst->m_value > maxBurst->m_value)
        firstBurst->m_value = maxBurst->m_value;
}

void iScsiParams::enforceTargetValues(const iScsiLoginValues& values)
{
    iScsiParam* immediateData = find("ImmediateData", KEY_USAGE_BY_BOTH);
    iScsiParam* firstBurst = find("FirstBurstLength", KEY_USAGE_BY_BOTH);
    if (!values.iScsiImmediateData && immediateData && firstBurst) {
        if (immediateData->m_value) {
            immediateData->m_value = 0;
            immediateData->markToAnswer();
        }
        firstBurst->markToAnswer();
        firstBurst->m_state |= KEY_IRRELEVANT;
    }
    iScsiParam* initialR2T = find("InitialR2T", KEY_USAGE_BY_BOTH);
    if (values.iScsiInitialR2T && initialR2T && !initialR2T->m_value) {
        initialR2T->m_value = 1;
        initialR2T->markToAnswer();
    }
}

void iScsiParams::resetUnnegotiated()
{
    for (ListWalk<iScsiParam> walk(*this); walk; walk.advance()) {
        iScsiParam& key = **walk;
        if (!key.has(KEY_USAGE_OPERATIONAL) || key.has(KEY_DECLARATIVE))
            continue;
        bool negotiated = key.stateNumber() == KEY_STATE_DONE && !(key.m_state & (KEY_IRRELEVANT | KEY_NOT_UNDERSTOOD));
        const iScsiKeyDef* row = negotiated ? nullptr : tableRow(key);
        if (!row)
            continue;
        key.m_value = row->numericDefault;
        key.m_text = row->textDefault;
    }
    iScsiParam* firstBurst = find("FirstBurstLength", KEY_USAGE_BY_BOTH);
    iScsiParam* maxBurst = find("MaxBurstLength", KEY_USAGE_BY_BOTH);
    if (firstBurst && maxBurst && firstBurst->m_value > maxBurst->m_value)
        firstBurst->m_value = maxBurst->m_value;
}
