#pragma once
#include <memory>
#include <mutex>
#include <string>

#include "NotifyChannel.h"
#include "UniqueFd.h"

// A regular file, emptied at the open, that takes each body as one line.
class FileChannel : public NotifyChannel {
public:
    // Null when the path does not name a regular file that can be created or emptied.
    static std::unique_ptr<FileChannel> open(const std::string& path);

    int send(NotifyMessage message) override;
    int close() override;

private:
    explicit FileChannel(UniqueFd file) : m_file(std::move(file)) {}

    std::mutex m_lock;
    UniqueFd m_file;
};
