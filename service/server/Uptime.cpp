#include "Uptime.h"

#include "StringPrintf.h"

String formatUptime(int64_t seconds)
{
    int64_t days = seconds / 86400;
    int hours = int(seconds / 3600 % 24);
    int minutes = int(seconds / 60 % 60);
    return stringPrintf("%lld day(s) %d:%02d:%02d", static_cast<long long>(days), hours, minutes, int(seconds % 60));
}
