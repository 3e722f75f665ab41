#include "VolumeLabel.h"

#include "PrintableText.h"

#include <cstring>

namespace pellan {

namespace {

constexpr size_t LabelOffset = 40;
constexpr size_t LabelLength = 32;
constexpr size_t EscapeOffset = 88;
constexpr uint8_t PrimaryDescriptor = 1;
constexpr uint8_t SupplementaryDescriptor = 2;
constexpr uint8_t TerminatorDescriptor = 255;

// A label ends at its first zero; what the medium says reaches the desktop only printable.
std::string cleaned(std::string text)
{
    text = text.substr(0, text.find('\0'));
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    size_t start = text.find_first_not_of(' ');
    return morvik::printable(start == std::string::npos ? "" : text.substr(start));
}

bool isJoliet(const uint8_t* descriptor)
{
    const uint8_t* escape = descriptor + EscapeOffset;
    return escape[0] == '%' && escape[1] == '/' && (escape[2] == '@' || escape[2] == 'C' || escape[2] == 'E');
}

void appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xe0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
}

// Joliet labels are UCS-2, big-endian; surrogates are not characters of their own there.
std::string jolietLabel(const uint8_t* label)
{
    std::string out;
    for (size_t i = 0; i + 1 < LabelLength; i += 2) {
        uint32_t c = static_cast<uint32_t>(label[i]) << 8 | label[i + 1];
        appendUtf8(out, c >= 0xd800 && c < 0xe000 ? '?' : c);
    }
    return cleaned(out);
}

}

std::string volumeLabel(const uint8_t* descriptors, size_t length)
{
    std::string primary;
    for (size_t at = 0; at + IsoSectorSize <= length; at += IsoSectorSize) {
        const uint8_t* descriptor = descriptors + at;
        if (std::memcmp(descriptor + 1, "CD001", 5) != 0 || descriptor[0] == TerminatorDescriptor)
            break;
        if (descriptor[0] == SupplementaryDescriptor && isJoliet(descriptor))
            return jolietLabel(descriptor + LabelOffset);
        if (descriptor[0] == PrimaryDescriptor && primary.empty())
            primary = cleaned(std::string(reinterpret_cast<const char*>(descriptor + LabelOffset), LabelLength));
    }
    return primary;
}

}
