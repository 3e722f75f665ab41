#include "ImageFile.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ImageFolderOpen.h"
#include "SystemText.h"
#include "UniqueFd.h"

namespace {

// A file outside every image folder, by the path its administrator wrote. A disk is taken
// alone: an exclusive open fails while one of its partitions is mounted.
bool openOutside(const std::string& path, int access, UniqueFd& fd, std::string& error)
{
    struct stat named;
    const bool disk = ::stat(path.c_str(), &named) == 0 && S_ISBLK(named.st_mode);
    // A FIFO must not block the open: only a regular file or a disk is kept.
    fd.reset(::open(path.c_str(), access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (disk ? O_EXCL : 0)));
    if (fd.isOk())
        return true;
    error = "Cannot open the image '" + path + "': " + systemText(errno);
    return false;
}

}

ImageFile::~ImageFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ImageFile::open(const std::string& path, bool writable, const std::string& folders, ImageKinds kinds,
                     std::string& error)
{
    const int access = writable ? O_RDWR : O_RDONLY;
    UniqueFd fd;
    const ImageFolderResult checked = openInImageFolder(path, folders, access, fd);
    if (checked.outcome == ImageFolderOpen::Outside && !openOutside(path, access, fd, error))
        return false;
    if (checked.outcome != ImageFolderOpen::Outside && checked.outcome != ImageFolderOpen::Opened) {
        error = "The image '" + path + "' " + imageFolderText(path, checked);
        return false;
    }
    struct stat info;
    uint64_t size = 0;
    const bool diskAllowed = kinds == ImageKinds::FileOrDisk;
    const bool known = fstat(fd.get(), &info) == 0 &&
                       ((S_ISREG(info.st_mode) && (size = static_cast<uint64_t>(info.st_size), true)) ||
                        (diskAllowed && S_ISBLK(info.st_mode) && ioctl(fd.get(), BLKGETSIZE64, &size) == 0));
    if (!known) {
        const char* kind = diskAllowed ? "neither a regular file nor a disk" : "not a regular file";
        error = "The image '" + path + "' is " + kind;
        return false;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd.release();
    m_size = size;
    return true;
}

namespace {

// Runs pread or pwrite until all is moved; a zero count means the image ended early.
template <typename Buffer, typename Call>
int transferAll(Buffer* data, uint64_t bytes, uint64_t offset, Call call)
{
    while (bytes > 0) {
        const ssize_t n = call(data, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        data += n;
        bytes -= static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

}

int ImageFile::readAt(void* data, uint64_t bytes, uint64_t offset) const
{
    auto call = [this](uint8_t* target, uint64_t count, off_t at) { return ::pread(m_fd, target, count, at); };
    return transferAll(static_cast<uint8_t*>(data), bytes, offset, call);
}

int ImageFile::writeAt(const void* data, uint64_t bytes, uint64_t offset) const
{
    auto call = [this](const uint8_t* source, uint64_t count, off_t at) { return ::pwrite(m_fd, source, count, at); };
    return transferAll(static_cast<const uint8_t*>(data), bytes, offset, call);
}

int ImageFile::sync() const
{
    return ::fdatasync(m_fd) == 0 ? 0 : errno;
}
