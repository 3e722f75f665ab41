#include "ImageFolderOpen.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <vector>

namespace {

// The names of a path, without the empty and "." ones.
std::vector<std::string> namesOf(const std::string& path)
{
    std::vector<std::string> names;
    for (size_t start = 0; start < path.size();) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".")
            names.push_back(std::move(name));
        start = end + 1;
    }
    return names;
}

// The rest of `path` beneath `folder` when both are absolute and the folder's names begin the
// path's, else empty. Only the text counts: a link is never followed to decide.
std::string restBeneath(const std::string& path, const std::string& folder)
{
    if (path.empty() || path[0] != '/' || folder.empty() || folder[0] != '/')
        return std::string();
    const std::vector<std::string> folderNames = namesOf(folder);
    const std::vector<std::string> pathNames = namesOf(path);
    if (pathNames.size() <= folderNames.size())
        return std::string();
    for (size_t i = 0; i < folderNames.size(); ++i)
        if (folderNames[i] == ".." || folderNames[i] != pathNames[i])
            return std::string();
    std::string rest;
    for (size_t i = folderNames.size(); i < pathNames.size(); ++i)
        rest += (rest.empty() ? "" : "/") + pathNames[i];
    return rest;
}

ImageFolderOpen openBeneath(const std::string& folder, const std::string& rest, int flags, UniqueFd& fd)
{
    UniqueFd base(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!base.isOk())
        return ImageFolderOpen::NotRegular;
    // A FIFO must not block the open: only a regular file is kept, and O_NONBLOCK means nothing to it.
    open_how how{};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long opened;
    do
        opened = syscall(SYS_openat2, base.get(), rest.c_str(), &how, sizeof how);
    while (opened < 0 && errno == EINTR);
    if (opened < 0)
        return errno == EXDEV || errno == ELOOP ? ImageFolderOpen::Escapes : ImageFolderOpen::NotRegular;
    UniqueFd file(static_cast<int>(opened));
    struct stat info;
    if (fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return ImageFolderOpen::NotRegular;
    fd = std::move(file);
    return ImageFolderOpen::Opened;
}

}

ImageFolderOpen openInImageFolder(const std::string& path, const std::string& folders, int flags, UniqueFd& fd)
{
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(';', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        const std::string rest = restBeneath(path, folder);
        if (!rest.empty())
            return openBeneath(folder, rest, flags, fd);
        start = end + 1;
    }
    return ImageFolderOpen::Outside;
}
