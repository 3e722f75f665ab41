#pragma once
#include <cstdint>

#include "String.h"

// Globals of the run; Port and the ...Fixed flags live with the configuration keys.
extern String HomeDirectory;
extern String ConfigFileName;
extern String LogPrefix;
extern String LogDirectory;
extern bool LogToFile;
extern String LogFilename;
extern int64_t StartTime;

enum class RunOptionsResult { Run, Usage };

// Reads the run options from argument 1 on, up to the first argument that is not an option,
// which is the portal port.
RunOptionsResult readRunOptions(int argc, char** argv, bool console);
