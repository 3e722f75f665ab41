#pragma once
#include <cstdint>

#include "ItemList.h"
#include "String.h"
#include "iScsiKeyTable.h"

// One key of a login's key set.
class iScsiParam : public ListItem {
public:
    // An empty key stands for a received key that the table does not hold.
    iScsiParam() = default;
    explicit iScsiParam(const iScsiKeyDef& row);
    iScsiParam(const iScsiParam& other);

    void copyFrom(const iScsiParam& other);

    // Queues a value of this side for the next text, unless the key was exchanged or carries an answer word.
    void markToAnswer();
    bool isValueValid(uint32_t value) const;
    // Narrows a received low~high into the key's class; false when nothing is left.
    bool clampRange(uint32_t& low, uint32_t& high) const;

    uint32_t stateNumber() const { return m_state & KEY_STATE_NUMBER; }
    void setStateNumber(uint32_t number) { m_state = (m_state & ~KEY_STATE_NUMBER) | number; }
    bool has(uint32_t flags) const { return (m_flags & flags) != 0; }
    bool isInTable() const { return has(KEY_TYPE_ANY); }
    // Challenges and responses stay out of the log.
    bool isMasked() const { return m_name.equals("CHAP_C") || m_name.equals("CHAP_R"); }

    String m_name;
    uint32_t m_flags = 0;
    uint32_t m_value = 0;
    String m_text;
    String m_acceptable;
    uint32_t m_state = 0;
    String m_received;

private:
    bool rangeBounds(uint32_t& low, uint32_t& high) const;
};

// Stands in the log for values that must not be shown.
constexpr const char* KeyValueMask = "********";
