#include "InstanceLock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "SystemText.h"

const char InstanceMutexName[] = "{B21A03F2-53F3-48F0-9611-06A6FE525B69}";

namespace {

// Ports are per network namespace, and so is the instance that serves one.
unsigned long long networkNamespace()
{
    struct stat info;
    return stat("/proc/self/ns/net", &info) == 0 ? (unsigned long long)info.st_ino : 0;
}

// The folder, made when missing; refused unless it is a folder of this user that no one else
// may enter.
UniqueFd openOwnFolder(const std::string& folder, std::string& error)
{
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make '" + folder + "': " + systemText(errno);
        return UniqueFd();
    }
    UniqueFd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!fd.isOk() || fstat(fd.get(), &info) != 0) {
        error = "cannot open '" + folder + "': " + systemText(errno);
        return UniqueFd();
    }
    if (info.st_uid != geteuid() || (info.st_mode & 077) != 0) {
        error = "'" + folder + "' is not this user's own folder of mode 0700";
        return UniqueFd();
    }
    return fd;
}

}

InstanceLock::Result InstanceLock::acquire(const std::string& folder, int port, std::string& error)
{
    release();
    UniqueFd directory = openOwnFolder(folder, error);
    if (!directory.isOk())
        return Result::Unusable;
    std::string name = std::string(InstanceMutexName) + "-" + std::to_string(networkNamespace()) + "-" +
                       std::to_string(port) + ".lock";
    UniqueFd file(openat(directory.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.isOk()) {
        error = "cannot open '" + folder + "/" + name + "': " + systemText(errno);
        return Result::Unusable;
    }
    if (flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return Result::Held;
        error = "cannot lock '" + folder + "/" + name + "': " + systemText(errno);
        return Result::Unusable;
    }
    m_file = std::move(file);
    return Result::Acquired;
}

std::string InstanceLock::defaultFolder()
{
    if (geteuid() == 0)
        return "/run/halvex";
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/')
        return std::string(runtime) + "/halvex";
    return "/tmp/halvex-" + std::to_string(geteuid());
}
