#pragma once
#include "String.h"

// The folder of the running program with a trailing slash; empty when the kernel cannot tell.
String programFolder();
