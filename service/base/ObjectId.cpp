#include "ObjectId.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

String formatObjectId(uint64_t id)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%016llX", static_cast<unsigned long long>(id));
    return String(text);
}

String formatObjectId(const void* object)
{
    return formatObjectId(objectIdOf(object));
}

uint64_t objectIdOf(const void* object)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object));
}

uint64_t parseObjectId(const char* text)
{
    if (!text || *text == '-' || *text == '+' || std::isspace(static_cast<unsigned char>(*text)))
        return 0;
    char* end = nullptr;
    errno = 0;
    unsigned long long value = std::strtoull(text, &end, 0);
    if (errno != 0 || end == text || *end != 0)
        return 0;
    return value;
}
