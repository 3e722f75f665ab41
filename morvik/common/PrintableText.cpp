#include "PrintableText.h"

#include <cstdint>
#include <cstdio>

namespace morvik {

namespace {

struct Character {
    size_t length; // bytes of the well-formed character at the front, or 1 for a stray byte
    bool printable;
};

Character front(std::string_view text)
{
    auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    uint8_t first = byte(0);
    if (first < 0x80)
        return {1, first >= 0x20 && first != 0x7f};
    size_t length = first >= 0xf0 ? 4 : first >= 0xe0 ? 3 : first >= 0xc2 ? 2 : 0;
    if (length == 0 || first > 0xf4 || text.size() < length)
        return {1, false};
    uint32_t code = first & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return {1, false};
        code = code << 6 | (byte(i) & 0x3f);
    }
    bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
    bool surrogate = code >= 0xd800 && code < 0xe000;
    if (overlong || surrogate || code > 0x10ffff)
        return {1, false};
    bool c1 = code < 0xa0;
    return {length, !c1};
}

template <typename Bad>
std::string rewritten(std::string_view text, Bad bad)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        Character c = front(text);
        if (c.printable)
            out.append(text.substr(0, c.length));
        else
            bad(out, text.substr(0, c.length));
        text.remove_prefix(c.length);
    }
    return out;
}

}

bool isPrintable(std::string_view text)
{
    while (!text.empty()) {
        Character c = front(text);
        if (!c.printable)
            return false;
        text.remove_prefix(c.length);
    }
    return true;
}

std::string printable(std::string_view text, char replacement)
{
    return rewritten(text, [replacement](std::string& out, std::string_view) { out.push_back(replacement); });
}

std::string escaped(std::string_view text)
{
    return rewritten(text, [](std::string& out, std::string_view bytes) {
        for (char byte : bytes) {
            char code[5];
            std::snprintf(code, sizeof code, "\\x%02x", static_cast<uint8_t>(byte));
            out += code;
        }
    });
}

}
