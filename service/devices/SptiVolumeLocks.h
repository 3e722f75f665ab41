#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class ScsiHandle;
class ScsiVolumeLock;

// The local volumes of one exported disk, held locked while initiators use the disk.
class SptiVolumeLocks {
public:
    static constexpr int Done = 0;
    static constexpr int OpenFailed = -3;
    static constexpr int InUse = -10;
    static constexpr int LockTries = 10;
    static constexpr unsigned RetryPauseMs = 200;

    SptiVolumeLocks();
    ~SptiVolumeLocks();
    SptiVolumeLocks(const SptiVolumeLocks&) = delete;
    SptiVolumeLocks& operator=(const SptiVolumeLocks&) = delete;

    // Locks every volume on the disk; on failure none stays locked. Done, OpenFailed or InUse.
    int lock(ScsiHandle& disk, const char* deviceName, uint32_t diskNumber);
    // Makes the local system drop what it cached of each locked volume.
    void dismount(const char* deviceName);
    void unlock();
    bool isEmpty() const { return m_locks.empty(); }

private:
    int lockOne(ScsiHandle& disk, const char* deviceName, const std::string& volume);

    std::vector<std::unique_ptr<ScsiVolumeLock>> m_locks;
};
