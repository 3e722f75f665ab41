#pragma once

// The port texts of an address: the initiator's rule (1 to 5 digits, 1 to 65535), which the
// client's port field follows, so both sides' tests walk this one table.
struct PortText {
    const char* text;
    bool accepted;
};

inline constexpr PortText PortTexts[] = {
    {"9260", true},    {"1", true},      {"65535", true},  {"09260", true},  {"00001", true},
    {"0", false},      {"00000", false}, {"65536", false}, {"99999", false}, {"009260", false},
    {"099999", false}, {" 9260", false}, {"9260 ", false}, {"+9260", false}, {"-1", false},
    {"12abc", false},  {"abc", false},   {"", false},      {"92 60", false}, {"0x10", false},
    {"٩٢٦٠", false},
};
