#include "Parse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int64_t saturated(unsigned long long value)
{
    return value > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(value);
}

}

int64_t parseInt64(const char* text)
{
    if (!text)
        return 0;
    char c = text[0];
    if (c == '+' || c == '-' || (c >= '1' && c <= '9'))
        return std::strtoll(text, nullptr, 10);
    if (c == '0' && text[1] >= '0' && text[1] <= '7')
        return saturated(std::strtoull(text, nullptr, 8));
    if (c == '0' && (text[1] == 'x' || text[1] == 'X'))
        return saturated(std::strtoull(text, nullptr, 16));
    return 0;
}

int parseInt(const char* text)
{
    return int(parseInt64(text));
}

String systemErrorText(int code)
{
    char buffer[4096];
    const char* text = strerror_r(code, buffer, sizeof buffer);
    char out[4200];
    if (!text || !*text || std::strncmp(text, "Unknown error", 13) == 0)
        std::snprintf(out, sizeof out, "An unknown system error occurred (code: %d).", code);
    else
        std::snprintf(out, sizeof out, "%s (code: %d)", text, code);
    return String(out);
}
