#include "PasswordDigest.h"

#include "BinaryValue.h"
#include "Md5.h"

String digestPassword(const String& password)
{
    Md5Context context;
    md5Init(context);
    md5Update(context, password.data(), size_t(password.length()));
    uint8_t digest[Md5DigestSize];
    md5Final(digest, context);
    char text[32];
    encodeBase64Binary(digest, Md5DigestSize, text, sizeof text);
    // The binary-value form begins with "0b"; the stored password with "##".
    text[0] = text[1] = '#';
    return String(text);
}
