#pragma once
#include <cstdint>

#include "LogMessage.h"

// Text built without allocation, locks or locale, so a fatal-signal handler may build it.
class SignalSafeText {
public:
    SignalSafeText& add(const char* text);
    // Zero-padded to width digits.
    SignalSafeText& addDecimal(int64_t value, int width = 0);
    SignalSafeText& addHex(uint64_t value, int width = 0);

    const char* text() const { return m_buf; }
    int length() const { return m_len; }
    void clear();

private:
    SignalSafeText& addNumber(uint64_t value, unsigned base, int width);

    char m_buf[LogBlockSize] = {};
    int m_len = 0;
};
