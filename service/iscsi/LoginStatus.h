#pragma once
#include <cstdint>

// Login Response status: class in the high byte, detail in the low byte.
constexpr uint16_t LoginStatusAuthFailure = 0x0201;
constexpr uint16_t LoginStatusAuthorizationFailure = 0x0202;
constexpr uint16_t LoginStatusInvalidDuringLogin = 0x020B;
constexpr uint16_t LoginStatusTargetError = 0x0300;
constexpr uint16_t LoginStatusServiceUnavailable = 0x0301;
