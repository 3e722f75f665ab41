#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "LogMessage.h"

// Log lines of every thread while a test runs.
class ThreadLog {
public:
    ThreadLog()
    {
        std::lock_guard<std::mutex> guard(lock());
        lines().clear();
        setDebugOutputSink(&ThreadLog::sink);
    }
    ~ThreadLog() { setDebugOutputSink(nullptr); }
    ThreadLog(const ThreadLog&) = delete;
    ThreadLog& operator=(const ThreadLog&) = delete;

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
    static std::mutex& lock()
    {
        static std::mutex mutex;
        return mutex;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> collected;
        return collected;
    }
    static void sink(const char* text, int length)
    {
        std::lock_guard<std::mutex> guard(lock());
        lines().emplace_back(text, size_t(length));
    }
};
