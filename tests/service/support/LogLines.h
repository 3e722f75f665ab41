#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "LogMessage.h"

// Every log line while it lives, whatever the level and mask.
class LogLines {
public:
    LogLines()
    {
        std::lock_guard<std::mutex> guard(lock());
        lines().clear();
        m_level = LogLevel;
        m_mask = LogMask;
        LogLevel = 3;
        LogMask = (0xFFFFFFFFu & ~LogMaskNoDebugger) | LogMaskNoStderr;
        setDebugOutputSink(&LogLines::sink);
    }
    ~LogLines()
    {
        setDebugOutputSink(nullptr);
        LogLevel = m_level;
        LogMask = m_mask;
    }
    bool contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> guard(lock());
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string all() const
    {
        std::lock_guard<std::mutex> guard(lock());
        std::string text;
        for (const std::string& line : lines())
            text += line;
        return text;
    }

private:
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> kept;
        return kept;
    }
    static std::mutex& lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static void sink(const char* text, int length)
    {
        std::lock_guard<std::mutex> guard(lock());
        lines().emplace_back(text, size_t(length));
    }

    int m_level;
    uint32_t m_mask;
};
