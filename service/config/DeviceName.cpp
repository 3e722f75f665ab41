#include "DeviceName.h"

#include "ScsiName.h"

bool sameDeviceName(const String& a, const String& b)
{
    if (a.equalsNoCase(b))
        return true;
    ScsiName parsed = parseScsiName(a.data());
    return parsed.kind != ScsiNameKind::Invalid && parsed == parseScsiName(b.data());
}
