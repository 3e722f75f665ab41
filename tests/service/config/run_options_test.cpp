#include <gtest/gtest.h>
#include <vector>

#include "ConfSettings.h"
#include "LogMessage.h"
#include "RunOptions.h"

namespace {

struct Case {
    std::vector<const char*> args;
    bool console;
    RunOptionsResult result;
    const char* config;
    int port;
    bool portFixed;
    int level;
    uint32_t mask;
    bool toFile;
};

void resetGlobals()
{
    ConfigFileName = "HalvexLite.cfg";
    Port = 9260;
    PortFixed = LogLevelFixed = LogMaskFixed = false;
    LogLevel = DefaultLogLevel;
    LogMask = DefaultLogMask;
    LogToFile = false;
}

}

TEST(RunOptions, ReadsTheTable)
{
    const Case cases[] = {
        {{}, true, RunOptionsResult::Run, "HalvexLite.cfg", 9260, false, 1, DefaultLogMask, false},
        {{"-cother.cfg"}, true, RunOptionsResult::Run, "other.cfg", 9260, false, 1, DefaultLogMask, false},
        // "-c" and the name apart: an empty name, and the name read as the port.
        {{"-c", "other.cfg"}, true, RunOptionsResult::Run, "", 0, true, 1, DefaultLogMask, false},
        {{"-l5"}, true, RunOptionsResult::Usage, "HalvexLite.cfg", 9260, false, 1, DefaultLogMask, false},
        {{"-lx"}, true, RunOptionsResult::Run, "HalvexLite.cfg", 9260, false, 0, DefaultLogMask, false},
        {{"-l3"}, true, RunOptionsResult::Run, "HalvexLite.cfg", 9260, false, 3, DefaultLogMask, false},
        {{"-lm0"}, true, RunOptionsResult::Run, "HalvexLite.cfg", 9260, false, 1, 1, false},
        {{"-lm0x10"}, true, RunOptionsResult::Run, "HalvexLite.cfg", 9260, false, 1, 0x11, false},
        {{"9300", "-o"}, true, RunOptionsResult::Run, "HalvexLite.cfg", 9300, true, 1, DefaultLogMask, false},
        {{"-ofile", "9301"}, true, RunOptionsResult::Run, "HalvexLite.cfg", 9301, true, 1, DefaultLogMask, true},
        // A port outside 0..65535 is refused, never wrapped.
        {{"65536"}, true, RunOptionsResult::Usage, "HalvexLite.cfg", 9260, false, 1, DefaultLogMask, false},
        {{"99999999999"}, true, RunOptionsResult::Usage, "HalvexLite.cfg", 9260, false, 1, DefaultLogMask, false},
        {{"65535"}, true, RunOptionsResult::Run, "HalvexLite.cfg", 65535, true, 1, DefaultLogMask, false},
        {{"-x"}, true, RunOptionsResult::Usage, "HalvexLite.cfg", 9260, false, 1, DefaultLogMask, false},
        {{"-d"}, false, RunOptionsResult::Usage, "HalvexLite.cfg", 9260, false, 1, DefaultLogMask, false},
        {{"-d", "-o"}, true, RunOptionsResult::Run, "HalvexLite.cfg", 9260, false, 1, DefaultLogMask, true},
    };
    int row = 0;
    for (const Case& c : cases) {
        resetGlobals();
        std::vector<char*> argv{const_cast<char*>("HalvexServiceLite")};
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        EXPECT_EQ(readRunOptions(int(argv.size()), argv.data(), c.console), c.result) << "row " << row;
        EXPECT_STREQ(ConfigFileName.data(), c.config) << "row " << row;
        EXPECT_EQ(Port.load(), c.port) << "row " << row;
        EXPECT_EQ(PortFixed, c.portFixed) << "row " << row;
        EXPECT_EQ(LogLevel, c.level) << "row " << row;
        EXPECT_EQ(LogMask, c.mask) << "row " << row;
        EXPECT_EQ(LogToFile, c.toFile) << "row " << row;
        ++row;
    }
    resetGlobals();
}
