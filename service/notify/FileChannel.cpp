#include "FileChannel.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::unique_ptr<FileChannel> FileChannel::open(const std::string& path)
{
    if (path.empty())
        return nullptr;
    // No link is followed, and a FIFO without a reader fails instead of blocking the open.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                         0644));
    struct stat status{};
    if (!file.isOk() || fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    return std::unique_ptr<FileChannel>(new FileChannel(std::move(file)));
}

int FileChannel::send(NotifyMessage message)
{
    std::string line = message.body + "\n";
    std::lock_guard<std::mutex> guard(m_lock);
    size_t done = 0;
    while (done < line.size()) {
        ssize_t written = ::write(m_file.get(), line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return 1;
        done += size_t(written);
    }
    return 0;
}

int FileChannel::close()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_file.reset();
    return 0;
}
