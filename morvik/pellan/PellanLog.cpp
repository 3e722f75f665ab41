#include "PellanLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace pellan {

void logLine(const char* format, ...)
{
    char text[2048];
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    int used = static_cast<int>(std::strftime(text, sizeof text, "%m/%d %H:%M:%S", &local));
    used += std::snprintf(text + used, sizeof text - used, ".%03ld pellan: ", now.tv_nsec / 1000000);
    va_list arguments;
    va_start(arguments, format);
    int body = std::vsnprintf(text + used, sizeof text - used - 1, format, arguments);
    va_end(arguments);
    size_t length = body < 0 ? static_cast<size_t>(used)
                             : std::min(sizeof text - 2, static_cast<size_t>(used + body));
    text[length++] = '\n';
    // One write per line keeps lines of different threads apart.
    ssize_t ignored = ::write(STDERR_FILENO, text, length);
    (void)ignored;
}

}
