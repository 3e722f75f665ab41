#include "ServiceDatabase.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "ServiceError.h"

namespace {

constexpr mode_t FolderMode = 0755;
constexpr mode_t FileMode = 0644;
constexpr mode_t ForeignWrite = S_IWGRP | S_IWOTH;
constexpr size_t MaxValueSize = 1 << 16;

const char* const ConfigFile = "config";
const char* const DescriptionFile = "description";
const char* const CommandLineFile = "Parameters/CommandLine";

// A path component that is no symbolic link and that only its owner can write.
int checkSafe(const std::string& path, bool folder)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return errno;
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return ServiceErrorUnsafeDatabase;
    return (st.st_mode & ForeignWrite) ? ServiceErrorUnsafeDatabase : 0;
}

int makeFolder(const std::string& path)
{
    if (::mkdir(path.c_str(), FolderMode) != 0)
        return errno;
    // The umask must not decide who may write the database.
    return ::chmod(path.c_str(), FolderMode) == 0 ? 0 : errno;
}

int makeFolders(const std::string& path)
{
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        struct stat st;
        if (::stat(part.c_str(), &st) != 0) {
            int error = makeFolder(part);
            if (error && error != EEXIST)
                return error;
        } else if (!S_ISDIR(st.st_mode)) {
            return ENOTDIR;
        }
        if (slash == std::string::npos)
            return 0;
    }
}

// Written beside the target and renamed over it, so a reader never sees half a file.
int writeFileAtomic(const std::string& path, const std::string& content)
{
    std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FileMode));
    if (!fd.isOk())
        return errno;
    int error = ::fchmod(fd.get(), FileMode) == 0 ? 0 : errno;
    for (size_t done = 0; !error && done < content.size();) {
        ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            done += size_t(n);
    }
    if (!error && ::fsync(fd.get()) != 0)
        error = errno;
    fd.reset();
    if (!error && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error)
        ::unlink(temporary.c_str());
    return error;
}

int readFile(const std::string& path, std::string& content)
{
    int error = checkSafe(path, false);
    if (error)
        return error;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.isOk())
        return errno;
    content.clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        content.append(buffer, size_t(n));
        if (content.size() > MaxValueSize)
            return EFBIG;
    }
}

// Removes a folder and what it holds without following symbolic links.
int removeTree(int parent, const char* name)
{
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int error = errno;
        ::close(fd);
        return error;
    }
    int error = 0;
    while (dirent* entry = ::readdir(dir)) {
        if (!std::strcmp(entry->d_name, ".") || !std::strcmp(entry->d_name, ".."))
            continue;
        if (::unlinkat(fd, entry->d_name, 0) == 0)
            continue;
        int unlinkError = errno;
        if (unlinkError == EISDIR || unlinkError == EPERM)
            unlinkError = removeTree(fd, entry->d_name);
        if (unlinkError && !error)
            error = unlinkError;
    }
    ::closedir(dir);
    if (!error && ::unlinkat(parent, name, AT_REMOVEDIR) != 0)
        error = errno;
    return error;
}

std::string configText(const ServiceConfig& config)
{
    return "DisplayName=" + config.displayName + "\nImagePath=" + config.imagePath +
           "\nType=" + std::to_string(config.serviceType) + "\nStart=" + std::to_string(config.startType) +
           "\nErrorControl=" + std::to_string(config.errorControl) + "\nGroup=" + config.loadOrderGroup +
           "\nDependOnService=" + config.dependencies + "\nObjectName=" + config.account + "\n";
}

bool hasLineBreak(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

}

std::string ServiceDatabase::defaultRoot()
{
    const char* root = std::getenv("HALVEX_SERVICE_ROOT");
    return root && *root ? root : "/var/lib/halvex/services";
}

bool ServiceDatabase::isValidName(const std::string& name)
{
    if (name.empty() || name.size() > 200 || name[0] == '.' || name[0] == '-')
        return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.' || c == '@';
        if (!ok)
            return false;
    }
    return true;
}

int ServiceDatabase::open()
{
    if (m_root.empty() || m_root[0] != '/')
        return EINVAL;
    int error = makeFolders(m_root);
    return error ? error : checkSafe(m_root, true);
}

int ServiceDatabase::checkEntry(const std::string& name) const
{
    if (!isValidName(name))
        return ServiceErrorInvalidName;
    int error = checkSafe(m_root, true);
    if (!error)
        error = checkSafe(serviceFolder(name), true);
    return error == ENOENT ? ServiceErrorNoSuchService : error;
}

int ServiceDatabase::exists(const std::string& name) const
{
    int error = checkEntry(name);
    if (error)
        return error;
    error = checkSafe(serviceFolder(name) + "/" + ConfigFile, false);
    return error == ENOENT ? ServiceErrorNoSuchService : error;
}

int ServiceDatabase::create(const ServiceConfig& config)
{
    int error = checkEntry(config.name);
    if (error == 0)
        return ServiceErrorExists;
    if (error != ServiceErrorNoSuchService)
        return error;
    if (hasLineBreak(config.displayName) || hasLineBreak(config.imagePath) || hasLineBreak(config.loadOrderGroup) ||
        hasLineBreak(config.dependencies) || hasLineBreak(config.account))
        return EINVAL;
    std::string folder = serviceFolder(config.name);
    error = makeFolder(folder);
    if (error)
        return error == EEXIST ? ServiceErrorExists : error;
    error = makeFolder(folder + "/Parameters");
    if (!error)
        error = writeFileAtomic(folder + "/" + ConfigFile, configText(config));
    if (error)
        removeTree(AT_FDCWD, folder.c_str());
    return error;
}

int ServiceDatabase::describe(const std::string& name, const std::string& description)
{
    int error = exists(name);
    return error ? error : writeFileAtomic(serviceFolder(name) + "/" + DescriptionFile, description);
}

int ServiceDatabase::readConfig(const std::string& name, ServiceConfig& config) const
{
    int error = exists(name);
    std::string text;
    if (!error)
        error = readFile(serviceFolder(name) + "/" + ConfigFile, text);
    if (error)
        return error;
    config = ServiceConfig();
    config.name = name;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            return ServiceErrorBadDatabase;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            return ServiceErrorBadDatabase;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (key == "DisplayName")
            config.displayName = value;
        else if (key == "ImagePath")
            config.imagePath = value;
        else if (key == "Type")
            config.serviceType = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "Start")
            config.startType = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "ErrorControl")
            config.errorControl = uint32_t(std::strtoul(value.c_str(), nullptr, 10));
        else if (key == "Group")
            config.loadOrderGroup = value;
        else if (key == "DependOnService")
            config.dependencies = value;
        else if (key == "ObjectName")
            config.account = value;
    }
    return config.imagePath.empty() ? ServiceErrorBadDatabase : 0;
}

int ServiceDatabase::readDescription(const std::string& name, std::string& description) const
{
    int error = exists(name);
    if (error)
        return error;
    error = readFile(serviceFolder(name) + "/" + DescriptionFile, description);
    if (error == ENOENT) {
        description.clear();
        return 0;
    }
    return error;
}

int ServiceDatabase::remove(const std::string& name)
{
    int error = checkEntry(name);
    return error ? error : removeTree(AT_FDCWD, serviceFolder(name).c_str());
}

int ServiceDatabase::writeCommandLine(const std::string& name, const std::vector<std::string>& arguments)
{
    int error = exists(name);
    if (error)
        return error;
    for (const std::string& argument : arguments) {
        if (argument.empty() || argument.find('\0') != std::string::npos)
            return EINVAL;
    }
    return writeFileAtomic(serviceFolder(name) + "/" + CommandLineFile, joinStringList(arguments));
}

int ServiceDatabase::readCommandLine(const std::string& name, std::vector<std::string>& arguments) const
{
    int error = exists(name);
    std::string block;
    if (!error)
        error = readFile(serviceFolder(name) + "/" + CommandLineFile, block);
    if (error)
        return error;
    arguments = splitStringList(block);
    return 0;
}

int ServiceDatabase::tryLock(const std::string& name, UniqueFd& lock) const
{
    int error = exists(name);
    if (error)
        return error;
    UniqueFd fd(::open((serviceFolder(name) + "/lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, FileMode));
    if (!fd.isOk())
        return errno;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return errno == EWOULDBLOCK ? ServiceErrorAlreadyRunning : errno;
    lock = std::move(fd);
    return 0;
}

std::vector<std::string> splitStringList(const std::string& block)
{
    std::vector<std::string> strings;
    for (size_t start = 0; start < block.size();) {
        size_t end = block.find('\0', start);
        if (end == std::string::npos)
            end = block.size();
        if (end == start)
            break;
        strings.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    return strings;
}

std::string joinStringList(const std::vector<std::string>& strings)
{
    std::string block;
    for (const std::string& s : strings) {
        block += s;
        block += '\0';
    }
    block += '\0';
    return block;
}
