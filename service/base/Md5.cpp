#include "Md5.h"

#include <cstring>

namespace {

constexpr uint32_t rotateLeft(uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

// Sine-derived constants and per-step shifts of RFC 1321 section 3.4.
constexpr uint32_t StepConstant[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

constexpr int StepShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

uint32_t readLittleEndian(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void writeLittleEndian(uint8_t* p, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(value >> (8 * i));
}

void md5Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = readLittleEndian(block + 4 * i);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int step = 0; step < 64; ++step) {
        int round = step / 16;
        uint32_t f;
        int word;
        switch (round) {
        case 0: f = (b & c) | (~b & d); word = step; break;
        case 1: f = (b & d) | (c & ~d); word = (5 * step + 1) % 16; break;
        case 2: f = b ^ c ^ d; word = (3 * step + 5) % 16; break;
        default: f = c ^ (b | ~d); word = (7 * step) % 16; break;
        }
        uint32_t next = b + rotateLeft(a + f + StepConstant[step] + x[word], StepShift[round][step % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}

void md5Init(Md5Context& context)
{
    context.state[0] = 0x67452301;
    context.state[1] = 0xEFCDAB89;
    context.state[2] = 0x98BADCFE;
    context.state[3] = 0x10325476;
    context.count[0] = 0;
    context.count[1] = 0;
}

void md5Update(Md5Context& context, const void* bytes, size_t length)
{
    if (!length)
        return;
    const uint8_t* input = static_cast<const uint8_t*>(bytes);
    size_t used = context.count[0] % 64;
    uint64_t total = (uint64_t(context.count[1]) << 32 | context.count[0]) + length;
    context.count[0] = uint32_t(total);
    context.count[1] = uint32_t(total >> 32);

    if (used) {
        size_t take = 64 - used < length ? 64 - used : length;
        std::memcpy(context.buffer + used, input, take);
        input += take;
        length -= take;
        if (used + take < 64)
            return;
        md5Transform(context.state, context.buffer);
    }
    for (; length >= 64; input += 64, length -= 64)
        md5Transform(context.state, input);
    std::memcpy(context.buffer, input, length);
}

void md5Final(uint8_t digest[Md5DigestSize], Md5Context& context)
{
    uint64_t bits = (uint64_t(context.count[1]) << 32 | context.count[0]) << 3;
    uint8_t length[8];
    writeLittleEndian(length, uint32_t(bits));
    writeLittleEndian(length + 4, uint32_t(bits >> 32));

    static const uint8_t padding[64] = {0x80};
    size_t used = context.count[0] % 64;
    md5Update(context, padding, used < 56 ? 56 - used : 120 - used);
    md5Update(context, length, sizeof length);
    for (int i = 0; i < 4; ++i)
        writeLittleEndian(digest + 4 * i, context.state[i]);
    context.state[0] = 0;
}
