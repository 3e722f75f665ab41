#pragma once

// iSCSI binary-value strings: "0b" + base64 or "0x" + hex digits, NUL-terminated.
bool isBase64Binary(const char* text);
// Buffer size for n bytes: the prefix, the base64 text and the terminator.
int base64BinarySize(int n);
bool encodeBase64Binary(const void* bytes, int n, char* buffer, int capacity);
// The text must pass isBase64Binary; each group of 4 characters needs 3 bytes of capacity.
int decodeBase64Binary(const char* text, void* buffer, int capacity);
bool isHexBinary(const char* text);
// Buffer size for n bytes: the prefix, two digits a byte and the terminator.
int hexBinarySize(int n);
bool encodeHexBinary(const void* bytes, int n, char* buffer, int capacity);
// The text must pass isHexBinary; an odd digit count reads as a leading zero digit.
int decodeHexBinary(const char* text, void* buffer, int capacity);
