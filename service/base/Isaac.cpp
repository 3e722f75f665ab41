#include "Isaac.h"

namespace {

constexpr uint32_t GoldenRatio = 0x9E3779B9;

void mix(uint32_t v[8])
{
    v[0] ^= v[1] << 11; v[3] += v[0]; v[1] += v[2];
    v[1] ^= v[2] >> 2;  v[4] += v[1]; v[2] += v[3];
    v[2] ^= v[3] << 8;  v[5] += v[2]; v[3] += v[4];
    v[3] ^= v[4] >> 16; v[6] += v[3]; v[4] += v[5];
    v[4] ^= v[5] << 10; v[7] += v[4]; v[5] += v[6];
    v[5] ^= v[6] >> 4;  v[0] += v[5]; v[6] += v[7];
    v[6] ^= v[7] << 8;  v[1] += v[6]; v[7] += v[0];
    v[7] ^= v[0] >> 9;  v[2] += v[7]; v[0] += v[1];
}

// Folds the source words into the mixing state, eight at a time, and stores the state to memory.
void mixInto(uint32_t v[8], const uint32_t* source, uint32_t* memory)
{
    for (int i = 0; i < IsaacSize; i += 8) {
        if (source)
            for (int j = 0; j < 8; ++j)
                v[j] += source[i + j];
        mix(v);
        for (int j = 0; j < 8; ++j)
            memory[i + j] = v[j];
    }
}

uint32_t indirect(const uint32_t* memory, uint32_t x)
{
    return memory[(x >> 2) & (IsaacSize - 1)];
}

}

void isaacGenerate(IsaacContext& context)
{
    uint32_t* memory = context.memory;
    uint32_t a = context.a;
    uint32_t b = context.b + ++context.c;
    for (int i = 0; i < IsaacSize; ++i) {
        uint32_t x = memory[i];
        switch (i % 4) {
        case 0: a ^= a << 13; break;
        case 1: a ^= a >> 6; break;
        case 2: a ^= a << 2; break;
        default: a ^= a >> 16; break;
        }
        a += memory[(i + IsaacSize / 2) % IsaacSize];
        uint32_t y = indirect(memory, x) + a + b;
        memory[i] = y;
        b = indirect(memory, y >> IsaacSizeLog) + x;
        context.result[i] = b;
    }
    context.a = a;
    context.b = b;
}

void isaacInit(IsaacContext& context, bool useSeed)
{
    context.a = context.b = context.c = 0;
    uint32_t v[8];
    for (uint32_t& word : v)
        word = GoldenRatio;
    for (int i = 0; i < 4; ++i)
        mix(v);
    if (useSeed) {
        mixInto(v, context.result, context.memory);
        mixInto(v, context.memory, context.memory);
    } else {
        mixInto(v, nullptr, context.memory);
    }
    isaacGenerate(context);
    context.count = IsaacSize;
}
