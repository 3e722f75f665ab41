#include "ImageFolderOpen.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include "SystemText.h"

namespace {

using Names = std::vector<std::string>;

// The names of a path, without the empty and "." ones.
Names namesOf(const std::string& path)
{
    Names names;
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

// The names once ".." takes away the name before it, as the text reads.
Names withoutUps(const Names& names)
{
    Names plain;
    for (const std::string& name : names) {
        if (name != "..")
            plain.push_back(name);
        else if (!plain.empty())
            plain.pop_back();
    }
    return plain;
}

bool holdsUp(const Names& names)
{
    return std::find(names.begin(), names.end(), "..") != names.end();
}

bool beneath(const Names& path, const Names& folder)
{
    return path.size() > folder.size() && std::equal(folder.begin(), folder.end(), path.begin());
}

bool isPlainFolder(const std::string& folder)
{
    return !folder.empty() && folder[0] == '/' && !holdsUp(namesOf(folder));
}

int openat2Fd(const std::string& path, uint64_t flags, uint64_t resolve)
{
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = resolve;
    long opened;
    do
        opened = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    while (opened < 0 && errno == EINTR);
    return static_cast<int>(opened);
}

// Where the file held lies now, as the kernel names it; empty when that cannot be told.
std::string realPathOf(int fd)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t length = readlink(link, target, sizeof target);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target || target[0] != '/')
        return std::string();
    return std::string(target, static_cast<size_t>(length));
}

// Whether the real path, taken with no link on it, still reaches the file held: a name that
// was renamed or deleted meanwhile counts as not.
bool reachesHeld(const std::string& real, const struct stat& held)
{
    UniqueFd again(openat2Fd(real, O_PATH, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
    struct stat info;
    return again.isOk() && fstat(again.get(), &info) == 0 && info.st_dev == held.st_dev && info.st_ino == held.st_ino;
}

// The first of the folders that serves nothing, with its reason.
bool refusedFolder(const Names& folders, ImageFolderResult& result)
{
    for (const std::string& folder : folders) {
        std::string problem = imageFolderProblem(folder);
        if (problem.empty())
            continue;
        result = {ImageFolderOpen::FolderRefused, folder, std::move(problem), 0};
        return true;
    }
    return false;
}

// The listed folders whose names begin the path's, as written or without its "..".
Names foldersNaming(const std::string& path, const std::string& folders)
{
    const Names written = namesOf(path);
    const Names plain = withoutUps(written);
    Names naming;
    if (path.empty() || path[0] != '/')
        return naming;
    for (const std::string& folder : imageFolderList(folders)) {
        const Names names = namesOf(folder);
        if (isPlainFolder(folder) && (beneath(written, names) || beneath(plain, names)))
            naming.push_back(folder);
    }
    return naming;
}

ImageFolderResult failedOpen(int error, const Names& naming)
{
    ImageFolderResult result;
    if (refusedFolder(naming, result))
        return result;
    if (error == ENOENT)
        return {ImageFolderOpen::Missing, naming.front(), {}, 0};
    if (error == ELOOP || error == EXDEV)
        return {ImageFolderOpen::LeadsOut, naming.front(), {}, 0};
    return {ImageFolderOpen::Unopenable, naming.front(), {}, error};
}

// The folder of `naming` that the file held lies beneath, by its real path, or empty.
std::string folderHolding(int fd, const struct stat& held, const Names& naming)
{
    const std::string real = realPathOf(fd);
    const Names realNames = namesOf(real);
    for (const std::string& folder : naming)
        if (beneath(realNames, namesOf(folder)) && reachesHeld(real, held))
            return folder;
    return std::string();
}

}

std::vector<std::string> imageFolderList(const std::string& folders)
{
    std::vector<std::string> list;
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(';', start);
        if (end == std::string::npos)
            end = folders.size();
        if (end > start)
            list.push_back(folders.substr(start, end - start));
        start = end + 1;
    }
    return list;
}

std::string imageFolderProblem(const std::string& folder)
{
    if (folder.empty() || folder[0] != '/')
        return "is not an absolute path";
    if (holdsUp(namesOf(folder)))
        return "holds '..'";
    UniqueFd opened(openat2Fd(folder, O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
    if (opened.isOk())
        return std::string();
    if (errno == ELOOP)
        return "is named through a link";
    return "cannot be opened: " + systemText(errno);
}

ImageFolderResult openInImageFolder(const std::string& path, const std::string& folders, int flags, UniqueFd& fd)
{
    const Names naming = foldersNaming(path, folders);
    if (naming.empty())
        return {};
    // Held without opening it: a device or a FIFO is never opened, only looked at.
    UniqueFd held(openat2Fd(path, O_PATH, RESOLVE_NO_MAGICLINKS));
    if (!held.isOk())
        return failedOpen(errno, naming);
    struct stat info;
    if (fstat(held.get(), &info) != 0)
        return {ImageFolderOpen::Unopenable, naming.front(), {}, errno};
    const std::string folder = folderHolding(held.get(), info, naming);
    ImageFolderResult result;
    if (folder.empty() && refusedFolder(naming, result))
        return result;
    if (folder.empty())
        return {ImageFolderOpen::LeadsOut, naming.front(), {}, 0};
    if (!S_ISREG(info.st_mode))
        return {ImageFolderOpen::NotRegular, folder, {}, 0};
    // Opened through the descriptor held, never through a name again.
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", held.get());
    UniqueFd file(::open(link, flags | O_CLOEXEC | O_NOCTTY));
    if (!file.isOk())
        return {ImageFolderOpen::Unopenable, folder, {}, errno};
    fd = std::move(file);
    return {ImageFolderOpen::Opened, folder, {}, 0};
}

std::string imageFolderText(const std::string& path, const ImageFolderResult& result)
{
    switch (result.outcome) {
    case ImageFolderOpen::Outside:
    case ImageFolderOpen::Opened:
        break;
    case ImageFolderOpen::LeadsOut:
        return "leads out of the image folder '" + result.folder + "'" + (holdsUp(namesOf(path)) ? "" : " through a link");
    case ImageFolderOpen::FolderRefused:
        return "lies in the image folder '" + result.folder + "', which " + result.problem;
    case ImageFolderOpen::Missing:
        return "does not exist";
    case ImageFolderOpen::NotRegular:
        return "is not a regular file";
    case ImageFolderOpen::Unopenable:
        return "cannot be opened: " + systemText(result.error);
    }
    return std::string();
}
