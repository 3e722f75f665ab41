#pragma once
#include <atomic>
#include <cstring>
#include <vector>

#include "Pdu.h"
#include "ScsiTaskLink.h"
#include "SscRequest.h"

#include "iScsiDevice.h"
#include "iScsiServer.h"
#include "iScsiTarget.h"

// A RAM disk of 512-byte blocks that answers the commands initiators send first, and counts
// its sessions.
class FakeDevice : public iScsiDevice {
public:
    FakeDevice(iScsiServer* server, const char* name, bool* deleted = nullptr)
        : iScsiDevice(server, name, ItemList()), m_deleted(deleted)
    {
        m_type = "RAM:Disk";
        m_maxTransferLength = 65536;
    }
    ~FakeDevice() override
    {
        cleanup();
        if (m_deleted)
            *m_deleted = true;
    }

    bool open() override
    {
        m_available = openResult;
        return openResult;
    }
    void close() override { ++closes; }
    bool registerSession(SessionLink*) override
    {
        ++registered;
        return registerResult;
    }
    void unregisterSession(SessionLink*) override { ++unregistered; }
    void prepare(ScsiTaskLink& task) override
    {
        if (task.sscRequest().allocateDefaultBuffer() != StatusSuccess || !task.sscRequest().firstBuffer())
            return;
        ++buffersTaken;
        int live = ++liveBuffers;
        for (int peak = peakBuffers; live > peak && !peakBuffers.compare_exchange_weak(peak, live);) {
        }
    }
    void dispatch(ScsiTaskLink& task) override
    {
        SscRequest& request = task.sscRequest();
        const uint8_t* cdb = request.m_cdb;
        uint8_t* data = request.firstBuffer() ? static_cast<uint8_t*>(request.firstBuffer()->Ptr) : nullptr;
        uint32_t room = request.firstBuffer() ? request.firstBuffer()->Size : 0;
        uint32_t done = 0;
        uint64_t blocks = image.size() / BlockSize;
        switch (cdb[0]) {
        case 0x00:
            break;
        case 0x12: {
            if (cdb[1] & 1) {
                task.setCheckCondition(5, 0x24, 0);
                task.dispatchCompleted();
                return;
            }
            uint8_t inquiry[36] = {0x00, 0x00, 0x05, 0x02, 31};
            std::memcpy(inquiry + 8, "HALVEX  RAM DISK        1.0 ", 28);
            done = copyOut(data, room, inquiry, sizeof inquiry);
            break;
        }
        case 0x25: {
            uint8_t capacity[8] = {};
            putBe32(capacity, uint32_t(blocks - 1));
            putBe32(capacity + 4, BlockSize);
            done = copyOut(data, room, capacity, sizeof capacity);
            break;
        }
        case 0x9E: {
            uint8_t capacity[32] = {};
            putBe32(capacity + 4, uint32_t(blocks - 1));
            putBe32(capacity + 8, BlockSize);
            done = copyOut(data, room, capacity, sizeof capacity);
            break;
        }
        case 0xA0: {
            uint8_t luns[16] = {0, 0, 0, 8};
            done = copyOut(data, room, luns, sizeof luns);
            break;
        }
        case 0x28:
        case 0x2A: {
            uint64_t lba = getBe32(cdb + 2);
            uint32_t bytes = uint32_t(getBe16(cdb + 7)) * BlockSize;
            if ((lba + bytes / BlockSize) > blocks || bytes > room) {
                task.setCheckCondition(5, 0x21, 0);
                task.dispatchCompleted();
                return;
            }
            if (cdb[0] == 0x28)
                std::memcpy(data, image.data() + lba * BlockSize, bytes);
            else
                std::memcpy(image.data() + lba * BlockSize, data, bytes);
            done = bytes;
            break;
        }
        default:
            task.setCheckCondition(5, 0x20, 0);
            task.dispatchCompleted();
            return;
        }
        request.m_transferLength = done;
        request.m_scsiStatus = ScsiStatusGood;
        request.m_sscStatus = SSC_STATUS_SUCCESS;
        task.dispatchCompleted();
    }
    void complete(ScsiTaskLink& task) override
    {
        if (task.sscRequest().firstBuffer())
            --liveBuffers;
        task.sscRequest().freeDefaultBuffer();
    }

    void setMaxTransferLength(uint32_t length) { m_maxTransferLength = length; }

    static constexpr uint32_t BlockSize = 512;
    std::vector<uint8_t> image = std::vector<uint8_t>(4 << 20);

    static uint32_t copyOut(uint8_t* to, uint32_t room, const uint8_t* from, uint32_t length)
    {
        uint32_t n = length < room ? length : room;
        if (n)
            std::memcpy(to, from, n);
        return n;
    }

    bool* m_deleted;
    std::atomic<int> closes{0};
    std::atomic<int> registered{0};
    std::atomic<int> unregistered{0};
    bool registerResult = true;
    bool openResult = true;
    // Data buffers taken in all, held now, and held at most at once.
    std::atomic<int> buffersTaken{0};
    std::atomic<int> liveBuffers{0};
    std::atomic<int> peakBuffers{0};
};

// A device of the server's list exported through a target of the given name.
inline FakeDevice* exportFakeDevice(iScsiServer& server, const char* deviceName, const char* targetName,
                                    bool* deleted = nullptr)
{
    auto* device = new FakeDevice(&server, deviceName, deleted);
    auto* target = new iScsiTarget(&server, targetName);
    target->attachToDevice(device, false);
    target->release();
    server.addDevice(device);
    return device;
}
