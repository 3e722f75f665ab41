#pragma once
#include <cstdint>

// AES of FIPS-197 in the table-driven form, for the control protocol's encrypted mode.
struct AesContext {
    uint32_t encryptKeys[60]; // round keys as big-endian words
    uint32_t decryptKeys[60];
    int rounds;               // 10, 12 or 14; 0 after a refused key
};

constexpr int AesBlockSize = 16;

// 0 for a 128-, 192- or 256-bit key, 1 for any other length.
int aesSetKey(AesContext& context, const uint8_t* key, int keyBits);
// In and out may be the same buffer.
void aesEncryptBlock(const AesContext& context, const uint8_t in[AesBlockSize], uint8_t out[AesBlockSize]);
void aesDecryptBlock(const AesContext& context, const uint8_t in[AesBlockSize], uint8_t out[AesBlockSize]);
