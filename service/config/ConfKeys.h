#pragma once
#include "String.h"

class ConfActions;

// Finds the key `name` (without case), converts and stores `value` by its rule and says what
// happened in `message`. 0 when the key was found, 1 when it is no key or refused the value.
int applyConfKey(const String& name, const String& value, ConfActions* actions, String& message);
