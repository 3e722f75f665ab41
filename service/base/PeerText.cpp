#include "PeerText.h"

#include <cstring>
#include <string>

String peerText(const char* text, int length)
{
    static const char Hex[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(size_t(length));
    for (int i = 0; i < length; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c == '"' || c == '\'') {
            escaped += '\\';
            escaped += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            escaped += "\\x";
            escaped += Hex[c >> 4];
            escaped += Hex[c & 0xF];
        } else {
            escaped += char(c);
        }
    }
    String result;
    result.assign(escaped.data(), int(escaped.size()));
    return result;
}

String peerText(const char* text)
{
    if (!text)
        return String();
    return peerText(text, int(std::strlen(text)));
}

String peerText(const String& text)
{
    return peerText(text.data(), text.length());
}
