#pragma once
#include <string>

// The system's message for an errno value, as the layers report failures for the log.
std::string systemText(int code);
