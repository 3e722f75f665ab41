#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "BinaryValue.h"

namespace {

std::string hexOf(const uint8_t* bytes, int n)
{
    std::string hex;
    char digits[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
        hex += digits;
    }
    return hex;
}

}

TEST(BinaryValue, TestsAndDecodesTexts)
{
    // capacity: the buffer given to the decoder; bytes: what it must write there.
    struct Case { const char* text; bool base64; bool hex; int capacity; int count; const char* bytes; };
    const Case cases[] = {
        {"0b", false, false, 8, 0, ""},
        {"0bQQ=", false, false, 8, 0, ""},
        {"0bAAAA", true, false, 3, 3, "000000"},
        {"0bAA==", true, false, 3, 1, "00"},
        {"0bAAA=", true, false, 3, 2, "0000"},
        {"0BAQID", true, false, 3, 3, "010203"},
        {"0bAQID", true, false, 2, 0, ""},
        {"0bAQIDBA==", true, false, 6, 4, "01020304"},
        {"0bAQIDBA==", true, false, 5, 3, "010203"},
        {"0bAQIDBAU=", true, false, 6, 5, "0102030405"},
        {"0b+/+/", true, false, 3, 3, "FBFFBF"},
        {"0bA=AA", false, false, 0, 0, ""},
        {"0bAA=A", false, false, 0, 0, ""},
        {"0b====", false, false, 0, 0, ""},
        {"0bAA*A", false, false, 0, 0, ""},
        {"0bAAAA=", false, false, 0, 0, ""},
        {"1bAAAA", false, false, 0, 0, ""},
        {"0x", false, false, 0, 0, ""},
        {"0xABC", false, true, 8, 2, "0ABC"},
        {"0xabc", false, true, 8, 2, "0ABC"},
        {"0XABC", false, true, 8, 2, "0ABC"},
        {"0x0", false, true, 8, 1, "00"},
        {"0x00ff10", false, true, 8, 3, "00FF10"},
        {"0x00ff10", false, true, 2, 2, "00FF"},
        {"0xABC", false, true, 1, 1, "0A"},
        {"0xABC", false, true, 0, 0, ""},
        {"0xABG", false, false, 0, 0, ""},
        {"0x12 ", false, false, 0, 0, ""},
        {"x0AB", false, false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isBase64Binary(c.text), c.base64) << c.text;
        EXPECT_EQ(isHexBinary(c.text), c.hex) << c.text;
        if (!c.base64 && !c.hex)
            continue;
        uint8_t buffer[16];
        std::memset(buffer, 0xEE, sizeof buffer);
        int count = c.base64 ? decodeBase64Binary(c.text, buffer, c.capacity)
                             : decodeHexBinary(c.text, buffer, c.capacity);
        EXPECT_EQ(count, c.count) << c.text << " into " << c.capacity;
        EXPECT_EQ(hexOf(buffer, count), c.bytes) << c.text << " into " << c.capacity;
        for (int i = c.capacity; i < int(sizeof buffer); ++i)
            ASSERT_EQ(buffer[i], 0xEE) << c.text << ": wrote past its capacity at " << i;
    }
}

TEST(BinaryValue, EncodesBase64WithPaddingAndRoundTrips)
{
    struct Case { const char* bytes; int n; const char* text; };
    const Case cases[] = {
        {"", 0, "0b"}, {"f", 1, "0bZg=="}, {"fo", 2, "0bZm8="}, {"foo", 3, "0bZm9v"},
        {"foob", 4, "0bZm9vYg=="}, {"fooba", 5, "0bZm9vYmE="}, {"foobar", 6, "0bZm9vYmFy"},
        {"\xff\xfe\x00", 3, "0b//4A"},
    };
    for (const Case& c : cases) {
        char text[32];
        ASSERT_EQ(base64BinarySize(c.n), int(std::strlen(c.text)) + 1) << c.text;
        ASSERT_TRUE(encodeBase64Binary(c.bytes, c.n, text, base64BinarySize(c.n))) << c.text;
        EXPECT_STREQ(text, c.text);
        if (c.n == 0)
            continue;
        uint8_t decoded[32];
        EXPECT_TRUE(isBase64Binary(text)) << text;
        ASSERT_EQ(decodeBase64Binary(text, decoded, sizeof decoded), c.n) << text;
        EXPECT_EQ(std::memcmp(decoded, c.bytes, size_t(c.n)), 0) << text;
    }
}

TEST(BinaryValue, EncodesHexAndRoundTrips)
{
    struct Case { const char* bytes; int n; const char* text; };
    const Case cases[] = {{"", 0, "0x"}, {"\x0a", 1, "0x0a"}, {"\xff\x00\xbc", 3, "0xff00bc"}};
    for (const Case& c : cases) {
        char text[16];
        ASSERT_EQ(hexBinarySize(c.n), int(std::strlen(c.text)) + 1) << c.text;
        ASSERT_TRUE(encodeHexBinary(c.bytes, c.n, text, hexBinarySize(c.n))) << c.text;
        EXPECT_STREQ(text, c.text);
        if (c.n == 0)
            continue;
        uint8_t decoded[16];
        EXPECT_TRUE(isHexBinary(text)) << text;
        ASSERT_EQ(decodeHexBinary(text, decoded, sizeof decoded), c.n) << text;
        EXPECT_EQ(std::memcmp(decoded, c.bytes, size_t(c.n)), 0) << text;
    }
    char text[8];
    std::memset(text, 'x', sizeof text);
    EXPECT_FALSE(encodeHexBinary("a", 1, text, 4));
    EXPECT_EQ(text[0], 'x');
}

TEST(BinaryValue, EncoderRefusesAShortBuffer)
{
    char text[8];
    std::memset(text, 'x', sizeof text);
    EXPECT_FALSE(encodeBase64Binary("a", 1, text, 6));
    EXPECT_EQ(text[0], 'x');
    EXPECT_TRUE(encodeBase64Binary("a", 1, text, 7));
    EXPECT_STREQ(text, "0bYQ==");
}
