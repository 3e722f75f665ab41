#pragma once
#include <cstdint>

// ISAAC with RANDSIZL 4: 16-word result and memory arrays.
constexpr int IsaacSizeLog = 4;
constexpr int IsaacSize = 1 << IsaacSizeLog;

struct IsaacContext {
    uint32_t count;
    uint32_t result[IsaacSize]; // the seed before isaacInit, the output after each generation
    uint32_t memory[IsaacSize];
    uint32_t a, b, c;
};

void isaacInit(IsaacContext& context, bool useSeed);
void isaacGenerate(IsaacContext& context);
