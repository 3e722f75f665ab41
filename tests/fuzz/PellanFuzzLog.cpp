// pellan's log for the fuzz targets: a line is formatted and escaped as pellan's own log does
// it (a remote target's text passes through both), then dropped instead of written.
#include "PellanLog.h"
#include "PrintableText.h"

#include <cstdarg>
#include <cstdio>

namespace pellan {

void logLine(const char* format, ...)
{
    char body[2048];
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(body, sizeof body, format, arguments);
    va_end(arguments);
    morvik::escaped(length < 0 ? "" : body);
}

}
