#pragma once
#include <cstdint>

// Result of the key negotiation when a received text cannot be taken (invalid parameter).
constexpr uint32_t ErrorInvalidParameter = 87;

// Flags word of a key.

// Range classes, tested in the order 0, 1, 2, 4, 3, 5 (see iScsiParam::clampRange).
constexpr uint32_t KEY_RANGE_1_65535 = 0x01;
constexpr uint32_t KEY_RANGE_0_65535 = 0x02;
constexpr uint32_t KEY_RANGE_512_16777215 = 0x04;
constexpr uint32_t KEY_RANGE_0_2 = 0x08;
constexpr uint32_t KEY_RANGE_0_3600 = 0x10;
constexpr uint32_t KEY_RANGE_0_255 = 0x20;

constexpr uint32_t KEY_TYPE_RANGE = 1u << 8;
constexpr uint32_t KEY_NUM_MAX = 1u << 9;
constexpr uint32_t KEY_NUM_MIN = 1u << 10;
constexpr uint32_t KEY_TYPE_BOOL_OR = 1u << 11;
constexpr uint32_t KEY_TYPE_BOOL_AND = 1u << 12;
constexpr uint32_t KEY_TYPE_LIST = 1u << 13;
constexpr uint32_t KEY_TYPE_STRING = 1u << 14;
constexpr uint32_t KEY_TYPE_NUMERIC = 1u << 15;
constexpr uint32_t KEY_TYPE_ANY = KEY_TYPE_RANGE | KEY_TYPE_BOOL_OR | KEY_TYPE_BOOL_AND | KEY_TYPE_LIST | KEY_TYPE_STRING |
                                   KEY_TYPE_NUMERIC;

constexpr uint32_t KEY_USAGE_SECURITY = 1u << 20;
constexpr uint32_t KEY_USAGE_OPERATIONAL = 1u << 21;
constexpr uint32_t KEY_USAGE_FULL_FEATURE = 1u << 22;
constexpr uint32_t KEY_USAGE_ALL = KEY_USAGE_SECURITY | KEY_USAGE_OPERATIONAL | KEY_USAGE_FULL_FEATURE;
constexpr uint32_t KEY_USAGE_LEADING = 1u << 23;
constexpr uint32_t KEY_DECLARATIVE = 1u << 24;
constexpr uint32_t KEY_USAGE_BY_INITIATOR = 1u << 25;
constexpr uint32_t KEY_USAGE_BY_TARGET = 1u << 26;
constexpr uint32_t KEY_USAGE_BY_BOTH = KEY_USAGE_BY_INITIATOR | KEY_USAGE_BY_TARGET;
constexpr uint32_t KEY_SCOPE_CONNECTION = 1u << 27;
constexpr uint32_t KEY_SCOPE_SESSION = 1u << 28;
constexpr uint32_t KEY_NOT_ALTERABLE = 1u << 29;

// Negotiation state word: a state number in bits 0-2 and the answer bits.
constexpr uint32_t KEY_STATE_IDLE = 0;
constexpr uint32_t KEY_STATE_TO_SEND = 1;
constexpr uint32_t KEY_STATE_TO_ANSWER = 2;
constexpr uint32_t KEY_STATE_OFFERED = 3;
constexpr uint32_t KEY_STATE_DONE = 4;
constexpr uint32_t KEY_STATE_NUMBER = 0x07;

constexpr uint32_t KEY_IRRELEVANT = 0x10;
constexpr uint32_t KEY_NOT_UNDERSTOOD = 0x20;
constexpr uint32_t KEY_REJECT = 0x40;
constexpr uint32_t KEY_NONE = 0x80;

struct iScsiKeyDef {
    const char* name;
    uint32_t flags;
    uint32_t numericDefault;
    const char* textDefault;
    const char* acceptable;
    uint32_t state;
};

constexpr int iScsiKeyCount = 37;
extern const iScsiKeyDef iScsiKeyTable[iScsiKeyCount];

// The answer words of the text keys.
constexpr const char* KeyWordYes = "Yes";
constexpr const char* KeyWordNo = "No";
constexpr const char* KeyWordNone = "None";
constexpr const char* KeyWordReject = "Reject";
constexpr const char* KeyWordIrrelevant = "Irrelevant";
constexpr const char* KeyWordNotUnderstood = "NotUnderstood";
