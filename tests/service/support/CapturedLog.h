#pragma once
#include <string>
#include <vector>

// What the log writes while captureLog is its debug output sink, one entry a line as written.
inline std::vector<std::string> logLines;

inline void captureLog(const char* text, int length)
{
    logLines.emplace_back(text, size_t(length));
}

inline bool logged(const std::string& text)
{
    for (const std::string& line : logLines)
        if (line.find(text) != std::string::npos)
            return true;
    return false;
}
