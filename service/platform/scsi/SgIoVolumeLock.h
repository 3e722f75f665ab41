#pragma once
#include "UniqueFd.h"
#include "ScsiHandle.h"

// A disk held by an exclusive open: nothing can mount it while the lock lasts.
class SgIoVolumeLock : public ScsiVolumeLock {
public:
    explicit SgIoVolumeLock(UniqueFd fd) : m_fd(std::move(fd)) {}
    bool dismount(std::string& error) override;

private:
    UniqueFd m_fd;
};
