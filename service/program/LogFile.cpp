#include "LogFile.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LogMessage.h"
#include "Parse.h"
#include "RunOptions.h"

void openLogFile()
{
    time_t now = time(nullptr);
    tm local;
    localtime_r(&now, &local);
    char name[512];
    std::snprintf(name, sizeof name, "%s-%02d%02d%02d-%02d%02d%02d.log", LogPrefix.data(), local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    LogFilename = name;

    if (!HomeDirectory.isEmpty() && chdir(HomeDirectory.data()) != 0)
        LOG_ALWAYS(LogSrv, "*ERROR* Cannot change to folder '%s': %s.", HomeDirectory.data(),
                   systemErrorText(errno).data());
    if (!LogDirectory.isEmpty())
        mkdir(LogDirectory.data(), 0755);

    String path = LogDirectory + LogFilename;
    LOG(1, LogSrv, "Opening log file '%s'.", path.data());
    int fd = open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        LOG_ALWAYS(LogSrv, "*ERROR* Failed to open log file '%s'.", path.data());
        return;
    }
    dup2(fd, STDERR_FILENO);
    close(fd);
}
