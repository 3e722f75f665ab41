#include "SignalSafeText.h"

SignalSafeText& SignalSafeText::add(const char* text)
{
    while (text && *text && m_len < LogBlockSize - 1)
        m_buf[m_len++] = *text++;
    m_buf[m_len] = 0;
    return *this;
}

SignalSafeText& SignalSafeText::addDecimal(int64_t value, int width)
{
    if (value < 0)
        add("-");
    return addNumber(value < 0 ? 0 - uint64_t(value) : uint64_t(value), 10, width);
}

SignalSafeText& SignalSafeText::addHex(uint64_t value, int width)
{
    return addNumber(value, 16, width);
}

SignalSafeText& SignalSafeText::addNumber(uint64_t value, unsigned base, int width)
{
    char digits[24];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value % base];
        value /= base;
    } while (value);
    while (count < width && count < int(sizeof digits))
        digits[count++] = '0';
    char reversed[sizeof digits + 1];
    for (int i = 0; i < count; ++i)
        reversed[i] = digits[count - 1 - i];
    reversed[count] = 0;
    return add(reversed);
}

void SignalSafeText::clear()
{
    m_len = 0;
    m_buf[0] = 0;
}
