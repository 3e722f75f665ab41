#pragma once
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ConfActions.h"
#include "ConfCommand.h"
#include "ConfItem.h"
#include "ConfSettings.h"
#include "DefaultSettings.h"
#include "LogMessage.h"

// Collects the log lines written while it lives (the text after the line header).
class LogCapture {
public:
    LogCapture()
    {
        lines().clear();
        m_savedLevel = LogLevel;
        m_savedMask = LogMask;
        LogLevel = 3;
        LogMask = 0xFFFFFFFFu & ~LogMaskNoDebugger;
        LogMask |= LogMaskNoStderr;
        setDebugOutputSink(&LogCapture::sink);
    }
    ~LogCapture()
    {
        setDebugOutputSink(nullptr);
        LogLevel = m_savedLevel;
        LogMask = m_savedMask;
    }
    bool contains(const std::string& text) const
    {
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    std::string all() const
    {
        std::string text;
        for (const std::string& line : lines())
            text += line + "\n";
        return text;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> collected;
        return collected;
    }

private:
    static void sink(const char* text, int length)
    {
        std::string line(text, size_t(length));
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        lines().push_back(line);
    }

    int m_savedLevel;
    uint32_t m_savedMask;
};

// Records what the configuration asks of the server, in order.
class RecordingActions : public ConfActions {
public:
    int add(ConfCommand& command, String& message, int flag) override
    {
        record(command, "flag=" + std::to_string(flag));
        message = "added";
        return 0;
    }
    int allow(ConfCommand& command, String& message, int flag) override
    {
        record(command, "flag=" + std::to_string(flag));
        message = "allowed";
        return 0;
    }
    int addNotification(ConfCommand& command, String& message) override { return done(command, message); }
    int addPlugin(ConfCommand& command, String& message) override { return done(command, message); }
    void setIsnsServer(const String& host, int port) override
    {
        calls.push_back(std::string("isns ") + host.data() + " " + std::to_string(port));
    }

    std::vector<std::string> calls;

private:
    int done(ConfCommand& command, String& message)
    {
        record(command, "");
        message = "done";
        return 0;
    }
    void record(ConfCommand& command, const std::string& extra)
    {
        std::string call = command.m_name.data();
        for (ListWalk<ParamItem> item(command.m_arguments); item; item.advance())
            call += std::string(" ") + (*item)->name.data() + "=" + (*item)->value.data();
        if (!extra.empty())
            call += " " + extra;
        calls.push_back(call);
    }
};

// What an item prints.
inline std::string printed(const ConfItem& item)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* file = open_memstream(&buffer, &size);
    item.print(file);
    std::fclose(file);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

// A fresh folder under the build tree for one test's files. The running test's name is part of
// it, since the cases of a table run as processes of their own at the same time.
inline std::string testFolder(const std::string& name)
{
    std::string unique = name;
    if (const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
        unique += std::string("-") + test->test_suite_name() + "." + test->name();
        std::replace(unique.begin(), unique.end(), '/', '_');
    }
    std::filesystem::path folder = std::filesystem::path(HALVEX_BINARY_DIR) / "test-files" / unique;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder.string();
}

inline void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}
