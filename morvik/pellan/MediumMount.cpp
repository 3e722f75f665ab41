#define FUSE_USE_VERSION 35
#include "MediumMount.h"

#include "PellanLog.h"

#include <cerrno>
#include <cstring>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pellan {

namespace {

constexpr const char* MediumPath = "/medium";

MediumSource& sourceOf()
{
    return *static_cast<MediumSource*>(fuse_get_context()->private_data);
}

int getAttributes(const char* path, struct stat* st, fuse_file_info*)
{
    std::memset(st, 0, sizeof *st);
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0500;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, MediumPath) != 0)
        return -ENOENT;
    st->st_mode = S_IFREG | 0400;
    st->st_nlink = 1;
    st->st_size = static_cast<off_t>(sourceOf().mediumSize());
    return 0;
}

int readFolder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    fill(buffer, ".", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buffer, "..", nullptr, 0, FUSE_FILL_DIR_PLUS);
    fill(buffer, MediumPath + 1, nullptr, 0, FUSE_FILL_DIR_PLUS);
    return 0;
}

int openMedium(const char* path, fuse_file_info* info)
{
    if (std::strcmp(path, MediumPath) != 0)
        return -ENOENT;
    if ((info->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    info->fh = sourceOf().mediumGeneration();
    return 0;
}

int readMedium(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* info)
{
    if (std::strcmp(path, MediumPath) != 0)
        return -ENOENT;
    return sourceOf().readMedium(buffer, size, offset, info->fh);
}

fuse_operations operations()
{
    fuse_operations ops{};
    ops.getattr = getAttributes;
    ops.readdir = readFolder;
    ops.open = openMedium;
    ops.read = readMedium;
    return ops;
}

}

std::unique_ptr<MediumMount> MediumMount::mount(const std::string& folder, MediumSource& source)
{
    ::mkdir(folder.c_str(), 0700);
    morvik::FileDescriptor stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    fuse_opt_add_arg(&args, "pellan");
    fuse_opt_add_arg(&args, "-oro,fsname=pellan,subtype=pellan");
    static const fuse_operations ops = operations();
    fuse* handle = fuse_new(&args, &ops, sizeof ops, &source);
    fuse_opt_free_args(&args);
    if (!handle || !stop.valid()) {
        logLine("mount of %s: FUSE refused its options", folder.c_str());
        if (handle)
            fuse_destroy(handle);
        ::rmdir(folder.c_str());
        return nullptr;
    }
    if (fuse_mount(handle, folder.c_str()) != 0) {
        logLine("mount of %s failed", folder.c_str());
        fuse_destroy(handle);
        ::rmdir(folder.c_str());
        return nullptr;
    }
    return std::unique_ptr<MediumMount>(new MediumMount(folder, handle, std::move(stop)));
}

MediumMount::MediumMount(std::string folder, fuse* handle, morvik::FileDescriptor stop)
    : m_folder(std::move(folder)), m_fuse(handle), m_stop(std::move(stop)), m_thread([this] { serve(); })
{
}

MediumMount::~MediumMount()
{
    uint64_t one = 1;
    ssize_t ignored = ::write(m_stop.get(), &one, sizeof one);
    (void)ignored;
    m_thread.join();
    fuse_unmount(m_fuse);
    fuse_destroy(m_fuse);
    ::rmdir(m_folder.c_str());
}

// The session loop of libfuse cannot be woken from outside; this one also polls the stop event.
void MediumMount::serve()
{
    fuse_session* session = fuse_get_session(m_fuse);
    fuse_buf buffer{};
    pollfd fds[2] = {{fuse_session_fd(session), POLLIN, 0}, {m_stop.get(), POLLIN, 0}};
    while (!fuse_session_exited(session)) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            break;
        int got = fuse_session_receive_buf(session, &buffer);
        if (got == -EINTR || got == -EAGAIN)
            continue;
        if (got <= 0)
            break;
        fuse_session_process_buf(session, &buffer);
    }
    std::free(buffer.mem);
}

}
