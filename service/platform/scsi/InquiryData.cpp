#include "InquiryData.h"

#include <algorithm>

namespace {

bool blank(uint8_t c)
{
    return c == ' ' || c == 0;
}

std::string trimmedEnd(const uint8_t* begin, const uint8_t* end)
{
    while (end > begin && blank(end[-1]))
        --end;
    return std::string(begin, end);
}

// Serial numbers are often right-aligned in their field.
std::string trimmed(const uint8_t* begin, const uint8_t* end)
{
    while (begin < end && blank(*begin))
        ++begin;
    return trimmedEnd(begin, end);
}

}

bool parseInquiry(const uint8_t* data, size_t length, ScsiIdentity& identity)
{
    if (length < InquiryStandardLength)
        return false;
    identity.deviceType = data[0] & 0x1F;
    identity.removable = (data[1] & 0x80) != 0;
    identity.vendor = trimmedEnd(data + 8, data + 16);
    identity.product = trimmedEnd(data + 16, data + 32);
    identity.revision = trimmedEnd(data + 32, data + 36);
    return true;
}

std::string parseSerialPage(const uint8_t* data, size_t length)
{
    if (length < 4 || data[1] != 0x80)
        return {};
    const size_t pageLength = std::min<size_t>((size_t(data[2]) << 8) | data[3], length - 4);
    return trimmed(data + 4, data + 4 + pageLength);
}
