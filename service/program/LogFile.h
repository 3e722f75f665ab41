#pragma once
#include "String.h"

// Opens the run's log file in the program's folder and makes it the standard error handle,
// so every later log line goes there. A failure leaves logging where it was.
void openLogFile();
