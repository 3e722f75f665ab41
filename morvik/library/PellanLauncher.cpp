#include "PellanLauncher.h"

#include "Deadline.h"
#include "PellanClient.h"

#include <cerrno>
#include <dlfcn.h>
#include <limits.h>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace morvik {

namespace {

std::string folderOf(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string programFolder()
{
    char path[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return "";
    return folderOf(std::string(path, static_cast<size_t>(length)));
}

std::string libraryFolder()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&PellanLauncher::ensureRunning), &info) == 0 || !info.dli_fname)
        return "";
    char resolved[PATH_MAX];
    if (!::realpath(info.dli_fname, resolved))
        return "";
    return folderOf(resolved);
}

std::string findPellan()
{
    for (const std::string& folder : {programFolder(), libraryFolder()}) {
        std::string candidate = folder + "/pellan";
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return "";
}

// pellan --detach forks its daemon and ends at once, so this waits only for that first process.
bool spawnDetached(const std::string& program)
{
    char detach[] = "--detach";
    std::string name = program;
    char* argv[] = {name.data(), detach, nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::mutex g_launchLock;

}

bool PellanLauncher::ensureRunning(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(g_launchLock);
    if (PellanClient::answers())
        return true;
    std::string program = findPellan();
    if (program.empty() || !spawnDetached(program))
        return false;
    Deadline deadline(timeout);
    while (!deadline.passed()) {
        if (PellanClient::answers())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}
