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
