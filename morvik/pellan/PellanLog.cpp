#include "PellanLog.h"

#include "PrintableText.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>
#include <unistd.h>

namespace pellan {

namespace {

constexpr size_t MaxLine = 2048;

std::string timestamp()
{
    char text[64];
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    ::localtime_r(&now.tv_sec, &local);
    size_t used = std::strftime(text, sizeof text, "%m/%d %H:%M:%S", &local);
    std::snprintf(text + used, sizeof text - used, ".%03ld pellan: ", now.tv_nsec / 1000000);
    return text;
}

}

void logLine(const char* format, ...)
{
    char body[MaxLine];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(body, sizeof body, format, arguments);
    va_end(arguments);
    // Names and error texts in a line may come from a remote target.
    std::string line = timestamp() + morvik::escaped(length < 0 ? "" : body);
    if (line.size() > MaxLine - 1)
        line.resize(MaxLine - 1);
    line.push_back('\n');
    // One write per line keeps lines of different threads apart.
    ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}
