#include "ImageFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SystemText.h"

ImageFile::~ImageFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool ImageFile::open(const std::string& path, bool writable, std::string& error)
{
    const int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) {
        error = "Cannot open the image '" + path + "': " + systemText(errno);
        return false;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "The image '" + path + "' is not a regular file";
        ::close(fd);
        return false;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
    m_size = static_cast<uint64_t>(info.st_size);
    return true;
}

int ImageFile::readAt(void* data, uint64_t bytes, uint64_t offset) const
{
    auto* target = static_cast<uint8_t*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pread(m_fd, target, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        target += n;
        bytes -= static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

int ImageFile::writeAt(const void* data, uint64_t bytes, uint64_t offset) const
{
    const auto* source = static_cast<const uint8_t*>(data);
    while (bytes > 0) {
        const ssize_t n = ::pwrite(m_fd, source, bytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        source += n;
        bytes -= static_cast<uint64_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return 0;
}

int ImageFile::sync() const
{
    return ::fdatasync(m_fd) == 0 ? 0 : errno;
}
