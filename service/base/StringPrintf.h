#pragma once
#include "String.h"

// printf into a new String of whatever length the text needs.
String stringPrintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
