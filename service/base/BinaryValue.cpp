#include "BinaryValue.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 128> makeDecodeTable()
{
    std::array<int8_t, 128> table{};
    for (int8_t& value : table)
        value = -1;
    for (int i = 0; i < 64; ++i)
        table[int(Alphabet[i])] = int8_t(i);
    return table;
}

constexpr std::array<int8_t, 128> DecodeTable = makeDecodeTable();

uint32_t sextet(char c)
{
    int value = DecodeTable[c & 0x7f];
    return value < 0 ? 0 : uint32_t(value);
}

int hexDigit(char c)
{
    return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

}

bool isBase64Binary(const char* text)
{
    size_t length = std::strlen(text);
    if (length < 6 || (length - 2) % 4 || text[0] != '0' || (text[1] != 'b' && text[1] != 'B'))
        return false;
    for (size_t i = 2; i < length; ++i) {
        char c = text[i];
        if (c == '=')
            return i == length - 1 || (i == length - 2 && text[i + 1] == '=');
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/')
            return false;
    }
    return true;
}

int base64BinarySize(int n)
{
    return (n + 2) / 3 * 4 + 3;
}

bool encodeBase64Binary(const void* bytes, int n, char* buffer, int capacity)
{
    if (capacity < base64BinarySize(n))
        return false;
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    char* out = buffer;
    *out++ = '0';
    *out++ = 'b';
    for (int i = 0; i < n; i += 3) {
        int left = n - i;
        uint32_t group = uint32_t(in[i]) << 16 | (left > 1 ? uint32_t(in[i + 1]) << 8 : 0) |
                         (left > 2 ? in[i + 2] : 0);
        *out++ = Alphabet[group >> 18];
        *out++ = Alphabet[(group >> 12) & 63];
        *out++ = left > 1 ? Alphabet[(group >> 6) & 63] : '=';
        *out++ = left > 2 ? Alphabet[group & 63] : '=';
    }
    *out = 0;
    return true;
}

int decodeBase64Binary(const char* text, void* buffer, int capacity)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const char* p = text + 2;
    int count = 0;
    // A group is read only when all four characters are there, so an unchecked text cannot lead past its end.
    while (p[0] && p[1] && p[2] && p[3] && capacity - count >= 3) {
        uint32_t group = sextet(p[0]) << 18 | sextet(p[1]) << 12 | sextet(p[2]) << 6 | sextet(p[3]);
        out[count] = uint8_t(group >> 16);
        out[count + 1] = uint8_t(group >> 8);
        out[count + 2] = uint8_t(group);
        count += p[2] == '=' ? 1 : p[3] == '=' ? 2 : 3;
        p += 4;
    }
    return count;
}

bool isHexBinary(const char* text)
{
    if (std::strlen(text) <= 2 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return false;
    for (const char* p = text + 2; *p; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

int hexBinarySize(int n)
{
    return 2 * n + 3;
}

bool encodeHexBinary(const void* bytes, int n, char* buffer, int capacity)
{
    if (capacity < hexBinarySize(n))
        return false;
    static constexpr char Digits[] = "0123456789abcdef";
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    char* out = buffer;
    *out++ = '0';
    *out++ = 'x';
    for (int i = 0; i < n; ++i) {
        *out++ = Digits[in[i] >> 4];
        *out++ = Digits[in[i] & 15];
    }
    *out = 0;
    return true;
}

int decodeHexBinary(const char* text, void* buffer, int capacity)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const char* p = text + 2;
    int count = 0;
    if (std::strlen(p) % 2 && count < capacity)
        out[count++] = uint8_t(hexDigit(*p++));
    for (; p[0] && p[1] && count < capacity; p += 2)
        out[count++] = uint8_t(hexDigit(p[0]) << 4 | hexDigit(p[1]));
    return count;
}
