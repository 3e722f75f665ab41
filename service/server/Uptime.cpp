#include "Uptime.h"

#include <ctime>

#include "RunOptions.h"
#include "StringPrintf.h"

int64_t performanceCounter()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t secondsSinceStart()
{
    return (performanceCounter() - StartTime) / 1000000000;
}

String formatUptime(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int hours = int(seconds / 3600 % 24);
    int minutes = int(seconds / 60 % 60);
    return stringPrintf("%lld day(s) %d:%02d:%02d", static_cast<long long>(days), hours, minutes, int(seconds % 60));
}
