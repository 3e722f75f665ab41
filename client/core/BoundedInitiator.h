#pragma once

#include "Initiator.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// The initiator with the local calls (the local list, the letter, the information) of the thread
// that made it bounded by a short time: that is the main thread, which must never hang on a pellan
// that does not answer. Each such call runs on a thread of its own and works on its own copies of
// the outputs; while one that ran out of time has not come back, the next ones fail at once.
// The other calls, and every call of another thread (a worker, which may wait), pass straight on.
class CBoundedInitiator : public CInitiator {
public:
    CBoundedInitiator(CInitiator& initiator, std::chrono::milliseconds timeout);
    // Waits for the calls still out; the library bounds each.
    ~CBoundedInitiator() override;
    CBoundedInitiator(const CBoundedInitiator&) = delete;
    CBoundedInitiator& operator=(const CBoundedInitiator&) = delete;

    uint32_t UpStartEx(const void* startup, uint32_t length) override;
    uint32_t GetVersion(uint32_t* version, uint32_t versionSize, uint32_t* status) override;
    uint32_t DeviceListQueryLocal(void* buffer, uint32_t size, uint32_t* count, uint32_t* status) override;
    uint32_t DeviceListQueryRemote(const char* address, void* buffer, uint32_t size, uint32_t* count,
                                   uint32_t* status) override;
    uint32_t DeviceAddRemoteEx(const char* address, uint32_t deviceType, const char* name, uint32_t* targetId,
                               uint32_t flags, uint32_t* status) override;
    uint32_t DeviceRemove(uint32_t targetId, uint32_t* status) override;
    uint32_t GetDeviceLetter(uint32_t targetId, char* letter, uint32_t* status) override;
    uint32_t GetDeviceInformation(uint32_t targetId, uint32_t* deviceType, char* targetName,
                                  uint32_t targetNameSize, char* portal, uint32_t portalSize, char* volumeLabel,
                                  uint32_t volumeLabelSize, uint32_t* status) override;

private:
    // false when the call did not end in time, or did not start because an earlier one is late.
    bool Run(std::function<void()> call);
    bool Bounded() const;

    CInitiator& m_initiator;
    const std::thread::id m_boundedThread;
    const std::chrono::milliseconds m_timeout;
    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_running = 0;
    int m_late = 0;
};
