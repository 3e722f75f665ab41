#pragma once
#include "String.h"

// Stands in for a secret wherever a value would be logged, answered or printed.
constexpr const char SecretMask[] = "********";

// Password, CtlAuthServerSecret, CtlAuthClientSecret.
bool isSecretKey(const String& name);
// chapLocalSecret, chapPeerSecret.
bool isSecretOption(const String& name);

// The value itself, or the mask when `secret` is set.
inline const char* shownValue(const String& value, bool secret)
{
    return secret ? SecretMask : value.data();
}
