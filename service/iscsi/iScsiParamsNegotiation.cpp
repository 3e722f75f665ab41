#include <cctype>
#include <cstring>

#include "LogMessage.h"
#include "PeerText.h"
#include "SharedLineRateLimit.h"
#include "iScsiParams.h"

namespace {

// A decimal number with an optional sign after white space; whatever follows the digits is ignored.
struct KeyNumber {
    int64_t value = 0;
    bool overflow = false;

    bool fits() const { return !overflow && value >= 0; }
};

KeyNumber readKeyNumber(const char* text)
{
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+')
        ++text;
    KeyNumber number;
    for (; *text >= '0' && *text <= '9'; ++text) {
        number.value = number.value * 10 + (*text - '0');
        if (number.value > int64_t(UINT32_MAX)) {
            number.overflow = true;
            break;
        }
    }
    if (negative)
        number.value = -number.value;
    return number;
}

// Exact match of one item of a comma-separated list.
bool listHolds(const char* list, const char* item, size_t itemLength)
{
    while (true) {
        const char* end = std::strchr(list, ',');
        size_t length = end ? size_t(end - list) : std::strlen(list);
        if (length == itemLength && std::memcmp(list, item, length) == 0)
            return true;
        if (!end)
            return false;
        list = end + 1;
    }
}

// The first item of offered that acceptable holds.
bool chooseItem(const char* offered, const String& acceptable, String& choice)
{
    while (true) {
        const char* end = std::strchr(offered, ',');
        size_t length = end ? size_t(end - offered) : std::strlen(offered);
        if (length && listHolds(acceptable.data(), offered, length)) {
            choice.assign(offered, int(length));
            return true;
        }
        if (!end)
            return false;
        offered = end + 1;
    }
}

uint32_t reject(iScsiParam& key)
{
    key.m_state |= KEY_REJECT;
    return ErrorInvalidParameter;
}

uint32_t rejectAltered(iScsiParam& key)
{
    LOG_PEER_ALWAYS(LogParams, "<<< Key '%s' should not be altered.", key.m_name.data());
    return reject(key);
}

uint32_t negotiateNumber(iScsiParam& key, const char* value)
{
    const char* name = key.m_name.data();
    KeyNumber number = readKeyNumber(value);
    if (number.overflow) {
        LOG_PEER_ALWAYS(LogParams, "<<< Numeric out of bounds! %s = (%.100s)", name, peerText(value).data());
        return reject(key);
    }
    if (!number.fits() || !key.isValueValid(uint32_t(number.value))) {
        LOG_PEER_ALWAYS(LogParams, "<<< Numeric out of bounds! %s = (%lld)", name, static_cast<long long>(number.value));
        return reject(key);
    }
    uint32_t received = uint32_t(number.value);
    uint32_t result = received;
    if (key.has(KEY_NUM_MIN))
        result = key.m_value < received ? key.m_value : received;
    else if (key.has(KEY_NUM_MAX))
        result = key.m_value > received ? key.m_value : received;
    if (key.has(KEY_NOT_ALTERABLE) && result != received)
        return rejectAltered(key);
    key.m_value = result;
    LOG_PEER(1, LogParams, "<<< Numeric param '%s': received %.100s, accepted %d", name, peerText(value).data(),
             int(result));
    return 0;
}

uint32_t negotiateRange(iScsiParam& key, const char* value)
{
    const char* name = key.m_name.data();
    const char* tilde = std::strchr(value, '~');
    if (!tilde) {
        LOG_PEER_ALWAYS(LogParams, "<<< Bad numeric range! %s = (%s)", name, peerText(value).data());
        return ErrorInvalidParameter;
    }
    KeyNumber lowNumber = readKeyNumber(value);
    KeyNumber highNumber = readKeyNumber(tilde + 1);
    uint32_t low = uint32_t(lowNumber.value);
    uint32_t high = uint32_t(highNumber.value);
    if (!lowNumber.fits() || !highNumber.fits() || !key.clampRange(low, high)) {
        LOG_PEER_ALWAYS(LogParams, "<<< Numeric out of bounds! %s = (%s)", name, peerText(value).data());
        return reject(key);
    }
    bool ownInside = key.m_value >= low && key.m_value <= high;
    if (key.has(KEY_NOT_ALTERABLE) && !ownInside)
        return rejectAltered(key);
    if (!ownInside)
        key.m_value = low;
    LOG_PEER(1, LogParams, "<<< Numeric param '%s': received %.100s, accepted %d", name, peerText(value).data(),
             int(key.m_value));
    return 0;
}

uint32_t negotiateBoolean(iScsiParam& key, const char* value)
{
    const char* name = key.m_name.data();
    bool yes = std::strcmp(value, KeyWordYes) == 0;
    if (!yes && std::strcmp(value, KeyWordNo) != 0) {
        LOG_PEER_ALWAYS(LogParams, "<<< Boolean param %s='%.100s' !", name, peerText(value).data());
        return reject(key);
    }
    uint32_t received = yes ? 1 : 0;
    uint32_t result = key.has(KEY_TYPE_BOOL_AND) ? (key.m_value && received) : (key.m_value || received);
    if (key.has(KEY_NOT_ALTERABLE) && result != received)
        return rejectAltered(key);
    key.m_value = result;
    LOG_PEER(1, LogParams, "<<< Boolean param '%s': received %.100s, accepted %d", name, peerText(value).data(),
             int(result));
    return 0;
}

uint32_t negotiateText(iScsiParam& key, const String& value)
{
    if (key.has(KEY_NOT_ALTERABLE) && key.m_text.differs(value))
        return rejectAltered(key);
    key.m_text = value;
    const char* shown = key.isMasked() ? KeyValueMask : value.data();
    LOG_PEER(1, LogParams, "<<< String param '%s': received '%.100s', accepted '%.100s'", key.m_name.data(),
             peerText(shown).data(), peerText(shown).data());
    return 0;
}

uint32_t negotiateList(iScsiParam& key, const char* value)
{
    const char* name = key.m_name.data();
    String choice;
    if (!chooseItem(value, key.m_acceptable, choice)) {
        LOG_PEER_ALWAYS(LogParams, "<<< Enum param %s='%.100s' !", name, peerText(value).data());
        return reject(key);
    }
    if (key.has(KEY_NOT_ALTERABLE) && key.m_text.differs(choice))
        return rejectAltered(key);
    key.m_text = choice;
    if (choice.equals(KeyWordNone))
        key.m_state |= KEY_NONE;
    else
        key.m_state &= ~KEY_NONE;
    LOG_PEER(1, LogParams, "<<< Enum param '%s': received '%.100s', accepted '%.100s'", name, peerText(value).data(),
             choice.data());
    return 0;
}

}

uint32_t iScsiParams::negotiateKey(iScsiParam& key, const String& received)
{
    key.m_received = received;
    switch (key.stateNumber()) {
    case KEY_STATE_IDLE:
    case KEY_STATE_DONE:
        key.setStateNumber(key.has(KEY_DECLARATIVE) ? KEY_STATE_DONE : KEY_STATE_TO_ANSWER);
        break;
    case KEY_STATE_TO_SEND:
        key.setStateNumber(KEY_STATE_TO_ANSWER);
        break;
    case KEY_STATE_OFFERED:
        key.setStateNumber(KEY_STATE_DONE);
        break;
    default:
        LOG_PEER_ALWAYS(LogParams, "<<< The key '%s' is in wrong state %d.", key.m_name.data(), int(key.stateNumber()));
        return ErrorInvalidParameter;
    }
    uint32_t result = negotiateValue(key, received);
    return (key.m_state & KEY_REJECT) ? ErrorInvalidParameter : result;
}

uint32_t iScsiParams::negotiateValue(iScsiParam& key, const String& received)
{
    const char* value = received.data();
    if (std::strcmp(value, KeyWordReject) == 0)
        return reject(key);
    if (std::strcmp(value, KeyWordIrrelevant) == 0) {
        key.m_state |= KEY_IRRELEVANT;
        return 0;
    }
    if (std::strcmp(value, KeyWordNotUnderstood) == 0) {
        key.m_state |= KEY_NOT_UNDERSTOOD;
        return 0;
    }
    if (key.has(KEY_TYPE_NUMERIC))
        return negotiateNumber(key, value);
    if (key.has(KEY_TYPE_RANGE))
        return negotiateRange(key, value);
    if (key.has(KEY_TYPE_BOOL_AND | KEY_TYPE_BOOL_OR))
        return negotiateBoolean(key, value);
    if (key.has(KEY_TYPE_STRING))
        return negotiateText(key, received);
    if (key.has(KEY_TYPE_LIST))
        return negotiateList(key, value);
    LOG_PEER_ALWAYS(LogParams, "<<< Unknown param type for '%s' !", key.m_name.data());
    return ErrorInvalidParameter;
}
