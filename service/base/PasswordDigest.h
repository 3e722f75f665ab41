#pragma once
#include "String.h"

// The stored form of the control password: "##" and the base64 text of its MD5 digest.
String digestPassword(const String& password);
