#pragma once
#include "String.h"

// The key set's binary values: written as "0x" and hex digits, read in either binary form.
// Hex because some initiators (libiscsi) read challenges and responses only in that form.
constexpr int MaxEncodedBinaryBytes = 62;

// count is at most MaxEncodedBinaryBytes.
String encodeBinary(const void* bytes, int count);
// Returns the byte count, or -1 (logged) for a value in neither form.
int decodeBinary(const String& value, void* bytes, int capacity);
