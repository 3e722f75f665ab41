#include "iScsiParam.h"

#include "LogMessage.h"
#include "SharedLineRateLimit.h"

iScsiParam::iScsiParam(const iScsiKeyDef& row)
    : m_name(row.name), m_flags(row.flags), m_value(row.numericDefault), m_text(row.textDefault),
      m_acceptable(row.acceptable), m_state(row.state)
{
}

iScsiParam::iScsiParam(const iScsiParam& other) : ListItem()
{
    copyFrom(other);
}

void iScsiParam::copyFrom(const iScsiParam& other)
{
    m_name = other.m_name;
    m_flags = other.m_flags;
    m_value = other.m_value;
    m_text = other.m_text;
    m_acceptable = other.m_acceptable;
    m_state = other.m_state;
    m_received = other.m_received;
}

void iScsiParam::markToAnswer()
{
    if (stateNumber() != KEY_STATE_IDLE || (m_state & (KEY_IRRELEVANT | KEY_NOT_UNDERSTOOD | KEY_REJECT | KEY_NONE)))
        return;
    setStateNumber(KEY_STATE_TO_SEND);
}

bool iScsiParam::rangeBounds(uint32_t& low, uint32_t& high) const
{
    if (!has(KEY_TYPE_NUMERIC | KEY_TYPE_RANGE)) {
        LOG_PEER_ALWAYS(LogParams, "Incorrect param type!");
        return false;
    }
    struct Class { uint32_t bit, low, high; };
    static const Class classes[] = {
        {KEY_RANGE_1_65535, 1, 65535},   {KEY_RANGE_0_65535, 0, 65535}, {KEY_RANGE_512_16777215, 512, 16777215},
        {KEY_RANGE_0_3600, 0, 3600},     {KEY_RANGE_0_2, 0, 2},         {KEY_RANGE_0_255, 0, 255},
    };
    for (const Class& c : classes) {
        if (m_flags & c.bit) {
            low = c.low;
            high = c.high;
            return true;
        }
    }
    return false;
}

bool iScsiParam::isValueValid(uint32_t value) const
{
    uint32_t low, high;
    return rangeBounds(low, high) && value >= low && value <= high;
}

bool iScsiParam::clampRange(uint32_t& low, uint32_t& high) const
{
    uint32_t classLow, classHigh;
    if (!rangeBounds(classLow, classHigh))
        return false;
    if (low < classLow)
        low = classLow;
    if (high > classHigh)
        high = classHigh;
    return high >= low;
}
