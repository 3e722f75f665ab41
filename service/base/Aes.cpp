#include "Aes.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

using Table = std::array<uint32_t, 256>;
using ByteTable = std::array<uint8_t, 256>;

constexpr uint8_t gfMultiply(uint8_t a, uint8_t b)
{
    uint8_t product = 0;
    for (; b; b >>= 1) {
        if (b & 1)
            product ^= a;
        a = uint8_t(a << 1 ^ (a & 0x80 ? 0x1b : 0));
    }
    return product;
}

constexpr uint8_t gfInverse(uint8_t a)
{
    // a^254 is the multiplicative inverse in GF(2^8), and maps 0 to 0. Squaring keeps the
    // tables within clang's limit of constant evaluation steps.
    uint8_t result = 1;
    for (unsigned exponent = 254; exponent; exponent >>= 1) {
        if (exponent & 1)
            result = gfMultiply(result, a);
        a = gfMultiply(a, a);
    }
    return result;
}

constexpr ByteTable makeSbox()
{
    ByteTable box{};
    for (int i = 0; i < 256; ++i) {
        uint8_t b = gfInverse(uint8_t(i));
        box[i] = uint8_t(b ^ std::rotl(b, 1) ^ std::rotl(b, 2) ^ std::rotl(b, 3) ^ std::rotl(b, 4) ^ 0x63);
    }
    return box;
}

constexpr ByteTable Sbox = makeSbox();

constexpr ByteTable makeInverseSbox()
{
    ByteTable box{};
    for (int i = 0; i < 256; ++i)
        box[Sbox[i]] = uint8_t(i);
    return box;
}

constexpr ByteTable InverseSbox = makeInverseSbox();

constexpr uint32_t word(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    return uint32_t(b0) << 24 | uint32_t(b1) << 16 | uint32_t(b2) << 8 | b3;
}

// SubBytes and MixColumns of one byte; the other three columns are rotations of it.
constexpr Table makeEncryptTable()
{
    Table table{};
    for (int i = 0; i < 256; ++i) {
        uint8_t s = Sbox[i];
        table[i] = word(gfMultiply(s, 2), s, s, gfMultiply(s, 3));
    }
    return table;
}

constexpr Table makeDecryptTable()
{
    Table table{};
    for (int i = 0; i < 256; ++i) {
        uint8_t s = InverseSbox[i];
        table[i] = word(gfMultiply(s, 14), gfMultiply(s, 9), gfMultiply(s, 13), gfMultiply(s, 11));
    }
    return table;
}

constexpr Table Te = makeEncryptTable();
constexpr Table Td = makeDecryptTable();

uint8_t byteOf(uint32_t w, int index)
{
    return uint8_t(w >> (24 - 8 * index));
}

uint32_t encryptColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return Te[byteOf(a, 0)] ^ std::rotr(Te[byteOf(b, 1)], 8) ^ std::rotr(Te[byteOf(c, 2)], 16) ^
           std::rotr(Te[byteOf(d, 3)], 24);
}

uint32_t decryptColumn(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return Td[byteOf(a, 0)] ^ std::rotr(Td[byteOf(b, 1)], 8) ^ std::rotr(Td[byteOf(c, 2)], 16) ^
           std::rotr(Td[byteOf(d, 3)], 24);
}

uint32_t substituteColumn(const ByteTable& box, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    return word(box[byteOf(a, 0)], box[byteOf(b, 1)], box[byteOf(c, 2)], box[byteOf(d, 3)]);
}

uint32_t substituteWord(uint32_t w)
{
    return substituteColumn(Sbox, w, w, w, w);
}

uint32_t loadWord(const uint8_t* p)
{
    return word(p[0], p[1], p[2], p[3]);
}

void storeWord(uint8_t* p, uint32_t w)
{
    for (int i = 0; i < 4; ++i)
        p[i] = byteOf(w, i);
}

void expandEncryptKeys(AesContext& context, const uint8_t* key, int keyWords)
{
    uint32_t* rk = context.encryptKeys;
    int total = 4 * (context.rounds + 1);
    for (int i = 0; i < keyWords; ++i)
        rk[i] = loadWord(key + 4 * i);
    uint8_t roundConstant = 1;
    for (int i = keyWords; i < total; ++i) {
        uint32_t temp = rk[i - 1];
        if (i % keyWords == 0) {
            temp = substituteWord(std::rotl(temp, 8)) ^ uint32_t(roundConstant) << 24;
            roundConstant = gfMultiply(roundConstant, 2);
        } else if (keyWords > 6 && i % keyWords == 4) {
            temp = substituteWord(temp);
        }
        rk[i] = rk[i - keyWords] ^ temp;
    }
}

// The equivalent inverse cipher: round keys in reverse order, inner ones through InvMixColumns.
void deriveDecryptKeys(AesContext& context)
{
    int rounds = context.rounds;
    for (int round = 0; round <= rounds; ++round)
        for (int column = 0; column < 4; ++column) {
            uint32_t w = context.encryptKeys[4 * (rounds - round) + column];
            if (round > 0 && round < rounds)
                w = decryptColumn(substituteWord(w), substituteWord(w), substituteWord(w), substituteWord(w));
            context.decryptKeys[4 * round + column] = w;
        }
}

void loadState(const uint8_t* in, const uint32_t* rk, uint32_t s[4])
{
    for (int i = 0; i < 4; ++i)
        s[i] = loadWord(in + 4 * i) ^ rk[i];
}

using ColumnRound = uint32_t (*)(uint32_t, uint32_t, uint32_t, uint32_t);

// The cipher and the equivalent inverse cipher differ in their tables and in the direction the
// rows shift: step 1 takes the columns to the right, step 3 those to the left.
void runRounds(const uint32_t* rk, int rounds, ColumnRound column, const ByteTable& box, int step,
               const uint8_t* in, uint8_t* out)
{
    uint32_t s[4];
    loadState(in, rk, s);
    for (int round = 1; round < rounds; ++round) {
        rk += 4;
        uint32_t t[4];
        for (int i = 0; i < 4; ++i)
            t[i] = column(s[i], s[(i + step) % 4], s[(i + 2 * step) % 4], s[(i + 3 * step) % 4]) ^ rk[i];
        std::memcpy(s, t, sizeof s);
    }
    rk += 4;
    for (int i = 0; i < 4; ++i)
        storeWord(out + 4 * i,
                  substituteColumn(box, s[i], s[(i + step) % 4], s[(i + 2 * step) % 4], s[(i + 3 * step) % 4]) ^ rk[i]);
}

}

int aesSetKey(AesContext& context, const uint8_t* key, int keyBits)
{
    std::memset(&context, 0, sizeof context);
    if (keyBits != 128 && keyBits != 192 && keyBits != 256)
        return 1;
    int keyWords = keyBits / 32;
    context.rounds = keyWords + 6;
    expandEncryptKeys(context, key, keyWords);
    deriveDecryptKeys(context);
    return 0;
}

void aesEncryptBlock(const AesContext& context, const uint8_t in[AesBlockSize], uint8_t out[AesBlockSize])
{
    runRounds(context.encryptKeys, context.rounds, encryptColumn, Sbox, 1, in, out);
}

void aesDecryptBlock(const AesContext& context, const uint8_t in[AesBlockSize], uint8_t out[AesBlockSize])
{
    runRounds(context.decryptKeys, context.rounds, decryptColumn, InverseSbox, 3, in, out);
}
