#include "RunOptions.h"

#include <cstring>

#include "ConfSettings.h"
#include "LogMessage.h"
#include "Parse.h"

String HomeDirectory;
String ConfigFileName("HalvexLite.cfg");
String LogPrefix("hvl");
String LogDirectory("logs/");
bool LogToFile = false;
String LogFilename;
int64_t StartTime = 0;

namespace {

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool readLogLevel(const char* value)
{
    int level = parseInt(value);
    if (level < 0 || level > 3)
        return false;
    LogLevel = level;
    LogLevelFixed = true;
    return true;
}

}

RunOptionsResult readRunOptions(int argc, char** argv, bool console)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] != '-') {
            int64_t port = parseInt64(arg);
            if (port < 0 || port > 65535)
                return RunOptionsResult::Usage;
            Port = int(port);
            PortFixed = true;
            break;
        }
        if (startsWith(arg, "-c"))
            ConfigFileName = arg + 2;
        else if (startsWith(arg, "-lm")) {
            LogMask = uint32_t(parseInt(arg + 3)) | 1u;
            LogMaskFixed = true;
        } else if (startsWith(arg, "-lp"))
            LogPrefix = arg + 3;
        else if (startsWith(arg, "-ld"))
            LogDirectory = arg + 3;
        else if (startsWith(arg, "-l")) {
            if (!readLogLevel(arg + 2))
                return RunOptionsResult::Usage;
        } else if (startsWith(arg, "-o"))
            LogToFile = true;
        else if (!(console && std::strcmp(arg, "-d") == 0))
            return RunOptionsResult::Usage;
    }
    return RunOptionsResult::Run;
}
