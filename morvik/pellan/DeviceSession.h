#pragma once

#include "Deadline.h"
#include "FileDescriptor.h"
#include "IscsiContext.h"
#include "MediumMount.h"
#include "MediumSource.h"
#include "PortalAddress.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace pellan {

// One added device: its kept session on a thread and context of its own (NOP-Out keep-alive,
// reconnect and re-login after a dropped connection), the medium it probes with TEST UNIT READY
// and READ CAPACITY, and the FUSE mount of its drive letter.
class DeviceSession : public MediumSource {
public:
    DeviceSession(PortalAddress address, std::string targetName, char letter, std::string mountFolder);
    ~DeviceSession() override;
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Logs in, reads the medium's capacity and mounts the drive; on failure the session is over
    // and status says why.
    bool start(const Deadline& deadline, uint32_t& status);
    // Unmounts, logs out and ends the thread.
    void stop();

    // The drive letter once the medium is mounted, else 0.
    char letter() const;
    std::string volumeLabel() const;
    const std::string& targetName() const { return m_targetName; }
    std::string portal() const { return m_address.portal(); }

    uint64_t mediumSize() const override;
    uint64_t mediumGeneration() const override;
    int readMedium(char* buffer, size_t size, off_t offset, uint64_t generation) override;

private:
    struct ReadRequest {
        uint64_t lba = 0;
        uint32_t blocks = 0;
        uint32_t blockSize = 0;
        uint64_t generation = 0;
        std::chrono::steady_clock::time_point deadline;
        bool done = false;
        int error = 0;
        std::vector<uint8_t> data;
    };
    using Request = std::shared_ptr<ReadRequest>;
    struct Capacity {
        uint64_t bytes = 0;
        uint32_t blockSize = 0;
    };
    using MakeTask = scsi_task* (*)(uint64_t, uint32_t, uint32_t);

    void run(std::promise<uint32_t> started, Deadline deadline);
    uint32_t mountFirst(const Deadline& deadline);
    // Unmounts and logs out.
    void finish();
    void serveOnce(std::chrono::steady_clock::time_point& nextNop, std::chrono::steady_clock::time_point& nextProbe);
    void reconnect();
    void dropConnection(const char* why);
    void waitForWake(std::chrono::milliseconds time);
    // True when the medium is ready and its capacity known.
    bool probeMedium();
    std::optional<Capacity> readCapacity();
    int readPiece(char* buffer, size_t size, off_t offset, uint64_t generation);
    bool readBlocks(uint64_t lba, uint32_t blocks, uint32_t blockSize, std::vector<uint8_t>& data, int& error);
    void executeRead(const Request& request);
    // data: where the command's Data-In goes, sized to what the command asks for.
    scsi_task* command(MakeTask make, uint64_t a, uint32_t b, uint32_t c, std::vector<uint8_t>* data);
    void noteUnitAttention(int asc);
    void mediumGone();
    bool mountMedium();
    Request takeRequest();
    void failRequests(bool onlyExpired);
    void wake();
    void clearWake();
    bool stopping() const { return m_stopping.load(); }

    const PortalAddress m_address;
    const std::string m_targetName;
    const char m_reservedLetter;
    const std::string m_mountFolder;

    std::unique_ptr<IscsiContext> m_context;
    std::unique_ptr<MediumMount> m_mount;
    bool m_reprobe = true;
    unsigned m_failedReconnects = 0;
    std::chrono::steady_clock::time_point m_reconnectAt;
    // While the add waits for its mount, commands end by its deadline.
    std::chrono::steady_clock::time_point m_commandsEnd = std::chrono::steady_clock::time_point::max();

    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Request> m_requests;
    uint64_t m_size = 0;
    uint32_t m_blockSize = 0;
    uint64_t m_generation = 1;
    std::string m_label;
    std::atomic<char> m_letter{0};

    std::atomic<bool> m_stopping{false};
    morvik::FileDescriptor m_wake;
    std::thread m_thread;
};

}
