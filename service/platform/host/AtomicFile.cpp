#include "AtomicFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "SystemText.h"
#include "UniqueFd.h"

namespace {


std::string folderOf(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

int fail(std::string& error, const char* step, const std::string& name)
{
    int code = errno;
    error = std::string(step) + " '" + name + "': " + systemText(code);
    return code;
}

int writeAll(int fd, const std::string& data)
{
    const char* next = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t written = ::write(fd, next, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return -1;
        next += written;
        left -= size_t(written);
    }
    return 0;
}

}

int writeFileAtomically(const std::string& path, const std::string& data, unsigned mode, std::string& error)
{
    std::string temporary = path + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back(0);
    UniqueFd file(mkostemp(name.data(), O_CLOEXEC));
    temporary = name.data();
    if (file.get() < 0)
        return fail(error, "cannot create", temporary);
    int code = 0;
    if (fchmod(file.get(), mode) != 0)
        code = fail(error, "cannot set the mode of", temporary);
    else if (writeAll(file.get(), data) != 0)
        code = fail(error, "cannot write", temporary);
    else if (fsync(file.get()) != 0)
        code = fail(error, "cannot sync", temporary);
    else if (::close(file.release()) != 0)
        code = fail(error, "cannot close", temporary);
    else if (::rename(temporary.c_str(), path.c_str()) != 0)
        code = fail(error, "cannot rename over", path);
    if (code != 0) {
        ::unlink(temporary.c_str());
        return code;
    }
    // The rename is durable only once its folder is synced; the new file is in place already.
    UniqueFd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0)
        ::fsync(folder.get());
    return 0;
}
