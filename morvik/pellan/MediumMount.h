#pragma once

#include "FileDescriptor.h"
#include "MediumSource.h"

#include <memory>
#include <string>
#include <thread>

struct fuse;

namespace pellan {

// A FUSE mount of one folder holding one read-only file, "medium", served by its own thread.
class MediumMount {
public:
    static std::unique_ptr<MediumMount> mount(const std::string& folder, MediumSource& source);
    // Stops the thread, unmounts and removes the folder.
    ~MediumMount();
    MediumMount(const MediumMount&) = delete;
    MediumMount& operator=(const MediumMount&) = delete;

private:
    MediumMount(std::string folder, fuse* handle, morvik::FileDescriptor stop);
    void serve();

    std::string m_folder;
    fuse* m_fuse;
    morvik::FileDescriptor m_stop;
    std::thread m_thread;
};

}
