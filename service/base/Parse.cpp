#include "Parse.h"

#include <cstdio>
#include <cstring>

int parseInt(const char* text)
{
    if (!text)
        return 0;
    int value = 0;
    char c = text[0];
    if (c == '+' || c == '-' || (c >= '1' && c <= '9'))
        std::sscanf(text, "%d", &value);
    else if (c == '0' && text[1] >= '0' && text[1] <= '7')
        std::sscanf(text, "%o", reinterpret_cast<unsigned*>(&value));
    else if (c == '0' && (text[1] == 'x' || text[1] == 'X'))
        std::sscanf(text, "%x", reinterpret_cast<unsigned*>(&value));
    return value;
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
