#include "SystemText.h"

#include <cstring>

std::string systemText(int code)
{
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}
