#include "Utf8ToWide.h"

namespace {

// The length of the sequence that starts with lead, 0 for a byte that cannot lead.
int sequenceLength(unsigned char lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// The allowed range of the second byte, which rules out overlong forms, surrogates and
// anything above U+10FFFF.
bool secondByteFits(unsigned char lead, unsigned char second)
{
    unsigned char low = 0x80, high = 0xBF;
    if (lead == 0xE0)
        low = 0xA0;
    else if (lead == 0xED)
        high = 0x9F;
    else if (lead == 0xF0)
        low = 0x90;
    else if (lead == 0xF4)
        high = 0x8F;
    return second >= low && second <= high;
}

}

QString Utf8ToWide(std::string_view text)
{
    QString result;
    result.reserve(static_cast<qsizetype>(text.size()));
    size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        int length = sequenceLength(lead);
        if (length == 0 || i + length > text.size())
            break;
        char32_t code = length == 1 ? lead : lead & (0xFF >> (length + 1));
        bool wellFormed = true;
        for (int k = 1; k < length && wellFormed; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            wellFormed = k == 1 ? secondByteFits(lead, next) : (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3F);
        }
        if (!wellFormed)
            break;
        if (code > 0xFFFF) {
            result += QChar(QChar::highSurrogate(code));
            result += QChar(QChar::lowSurrogate(code));
        } else {
            result += QChar(static_cast<char16_t>(code));
        }
        i += length;
    }
    return result;
}
