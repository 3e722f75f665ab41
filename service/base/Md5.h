#pragma once
#include <cstddef>
#include <cstdint>

// MD5 of RFC 1321, used for CHAP responses and the control protocol's digests.
struct Md5Context {
    uint32_t state[4];
    uint32_t count[2]; // bytes hashed, low word first
    uint8_t buffer[64];
};

constexpr int Md5DigestSize = 16;

void md5Init(Md5Context& context);
void md5Update(Md5Context& context, const void* bytes, size_t length);
void md5Final(uint8_t digest[Md5DigestSize], Md5Context& context);
