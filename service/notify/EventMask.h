#pragma once
#include <cstdint>

// Events 1 to 7 map to bits; 3 and 4 share one. Any other event has no bit.
uint32_t eventBit(int event);
void addEventToMask(int event, uint32_t* mask);
// An event without a bit passes every mask.
bool isEventInMask(int event, uint32_t mask);
