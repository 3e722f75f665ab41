#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "IsnsAddress.h"

// What one registration says of a target node: its entity, its name and alias, its first portal.
struct IsnsRecord {
    static constexpr uint32_t TargetNode = 1;

    IsnsAddress portalAddress;
    uint16_t portalPort = 0;
    uint32_t nodeType = TargetNode;
    char entityId[256] = {};
    char name[224] = {};
    char alias[224] = {};

    // Copies text into a field, cut so that its terminating zero fits.
    template <size_t N>
    static void copyText(char (&field)[N], const char* text)
    {
        size_t length = std::strlen(text);
        if (length > N - 1)
            length = N - 1;
        std::memcpy(field, text, length);
        field[length] = '\0';
    }
};
