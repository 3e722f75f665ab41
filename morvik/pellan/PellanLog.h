#pragma once

namespace pellan {

// One line to standard error with the time in front; safe from every thread.
void logLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

}
