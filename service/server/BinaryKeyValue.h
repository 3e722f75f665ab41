#pragma once
#include "String.h"

// The key set's binary values: written as "0b" and base64, read in either binary form.
constexpr int MaxEncodedBinaryBytes = 93;

// count is at most MaxEncodedBinaryBytes.
String encodeBinary(const void* bytes, int count);
// Returns the byte count, or -1 (logged) for a value in neither form.
int decodeBinary(const String& value, void* bytes, int capacity);
