#include "BinaryKeyValue.h"

#include <cstring>

#include "BinaryValue.h"
#include "LogMessage.h"
#include "SharedLineRateLimit.h"
#include "iScsiParam.h"

String encodeBinary(const void* bytes, int count)
{
    char text[128];
    if (count < 0 || count > MaxEncodedBinaryBytes || !encodeHexBinary(bytes, count, text, sizeof text)) {
        ASSERT(!"binary value too long");
        return String();
    }
    String value(text);
    explicit_bzero(text, sizeof text);
    return value;
}

int decodeBinary(const String& value, void* bytes, int capacity)
{
    if (isBase64Binary(value.data()))
        return decodeBase64Binary(value.data(), bytes, capacity);
    if (isHexBinary(value.data()))
        return decodeHexBinary(value.data(), bytes, capacity);
    // The only binary keys are challenges and responses, which stay out of the log.
    LOG_PEER_ALWAYS(LogParams, "decodeBinary: invalid binary value '%s'", KeyValueMask);
    return -1;
}
