#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ScsiTaskLink.h"
#include "iScsiDevice.h"

// A SCSI device of the tests' own behind iScsiDevice: a writable RAM disk (512-byte blocks)
// or a read-only CD image (2048-byte blocks) loaded from a file. It completes every request
// synchronously, as the pass-through device does, and answers REPORT LUNS itself.
class TestScsiDevice : public iScsiDevice {
public:
    enum Kind { RamDisk, CdImage };

    static constexpr uint32_t DiskBlockSize = 512;
    static constexpr uint32_t CdBlockSize = 2048;

    static TestScsiDevice* ramDisk(ServerLink* server, const String& name, uint32_t blocks,
                                   ItemList&& parameters = ItemList(), const char* typeText = "TEST:Disk")
    {
        auto* device = new TestScsiDevice(server, name, std::move(parameters), RamDisk, typeText);
        device->m_media.assign(size_t(blocks) * DiskBlockSize, 0);
        return device;
    }

    // The image is padded with zeros to whole blocks; an unreadable file gives an empty medium.
    static TestScsiDevice* cdImage(ServerLink* server, const String& name, const std::string& imagePath,
                                   ItemList&& parameters = ItemList(), const char* typeText = "TEST:CD/DVD")
    {
        auto* device = new TestScsiDevice(server, name, std::move(parameters), CdImage, typeText);
        std::ifstream file(imagePath, std::ios::binary);
        device->m_media.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
        device->m_media.resize((device->m_media.size() + CdBlockSize - 1) / CdBlockSize * CdBlockSize, 0);
        return device;
    }

    ~TestScsiDevice() override { cleanup(); }

    bool open() override
    {
        m_available = !failOpen;
        return m_available;
    }
    void close() override {}

    bool registerSession(SessionLink*) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (refuseSessions)
            return false;
        ++m_sessions;
        return true;
    }
    void unregisterSession(SessionLink*) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_sessions;
    }

    void prepare(ScsiTaskLink& task) override
    {
        if (task.sscRequest().allocateDefaultBuffer() != StatusSuccess)
            task.setCheckCondition(4, 0, 0);
    }
    void complete(ScsiTaskLink& task) override { task.sscRequest().freeDefaultBuffer(); }

    void dispatch(ScsiTaskLink& task) override
    {
        waitIfHeld(task.sscRequest().m_cdb[0]);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_dispatched;
            execute(task);
        }
        task.dispatchCompleted();
    }

    void setMaxTransferLength(uint32_t length) { m_maxTransferLength = length; }

    // A command of this opcode stays at the device until letGo, so that a test can queue
    // commands behind one that the device has.
    void holdAtDevice(uint8_t opcode)
    {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        m_holdOpcode = opcode;
        m_holding = true;
        m_held = false;
    }
    bool waitUntilHeld()
    {
        std::unique_lock<std::mutex> lock(m_holdMutex);
        return m_holdChanged.wait_for(lock, std::chrono::seconds(10), [this] { return m_held; });
    }
    void letGo()
    {
        std::lock_guard<std::mutex> lock(m_holdMutex);
        m_holding = false;
        m_holdChanged.notify_all();
    }

    int sessions() const { return m_sessions; }
    int dispatched() const { return m_dispatched; }
    uint32_t blockSize() const { return m_kind == RamDisk ? DiskBlockSize : CdBlockSize; }
    uint64_t blockCount() const { return m_media.size() / blockSize(); }
    const std::vector<uint8_t>& media() const { return m_media; }

    bool failOpen = false;
    bool refuseSessions = false;

private:
    TestScsiDevice(ServerLink* server, const String& name, ItemList&& parameters, Kind kind, const char* typeText)
        : iScsiDevice(server, name, std::move(parameters)), m_kind(kind)
    {
        m_type = typeText;
    }

    void waitIfHeld(uint8_t opcode)
    {
        std::unique_lock<std::mutex> lock(m_holdMutex);
        if (!m_holding || opcode != m_holdOpcode)
            return;
        m_held = true;
        m_holdChanged.notify_all();
        m_holdChanged.wait_for(lock, std::chrono::seconds(20), [this] { return !m_holding; });
    }

    static void good(SscRequest& request, uint32_t transferred)
    {
        request.m_sscStatus = SSC_STATUS_SUCCESS;
        request.m_scsiStatus = ScsiStatusGood;
        request.m_transferLength = transferred;
    }

    // Copies a reply into the request's buffers, cut at the allocation (transfer) length.
    static void reply(SscRequest& request, const uint8_t* data, uint32_t length)
    {
        uint32_t limit = std::min(length, request.m_transferLength);
        uint32_t done = 0;
        for (uint32_t i = 0; i < request.m_DataBuffers.Count && done < limit; ++i) {
            Buffer& buffer = request.m_DataBuffers.Buffers[i];
            uint32_t n = std::min(buffer.Size, limit - done);
            std::memcpy(buffer.Ptr, data + done, n);
            done += n;
        }
        good(request, done);
    }

    static uint32_t takeFromBuffers(const SscRequest& request, uint8_t* out, uint32_t length)
    {
        uint32_t limit = std::min(length, request.m_transferLength);
        uint32_t done = 0;
        for (uint32_t i = 0; i < request.m_DataBuffers.Count && done < limit; ++i) {
            const Buffer& buffer = request.m_DataBuffers.Buffers[i];
            uint32_t n = std::min(buffer.Size, limit - done);
            std::memcpy(out + done, buffer.Ptr, n);
            done += n;
        }
        return done;
    }

    static uint32_t be(const uint8_t* p, int bytes)
    {
        uint32_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value = (value << 8) | p[i];
        return value;
    }

    static void putBe(uint8_t* p, uint64_t value, int bytes)
    {
        for (int i = bytes - 1; i >= 0; --i, value >>= 8)
            p[i] = static_cast<uint8_t>(value);
    }

    // Logical block address and block count of a READ or WRITE; false for other opcodes.
    static bool decodeRw(const uint8_t* cdb, uint64_t& lba, uint32_t& count)
    {
        switch (cdb[0]) {
        case 0x08: case 0x0A:
            lba = be(cdb + 1, 3) & 0x1FFFFF;
            count = cdb[4] ? cdb[4] : 256;
            return true;
        case 0x28: case 0x2A:
            lba = be(cdb + 2, 4);
            count = be(cdb + 7, 2);
            return true;
        case 0xA8: case 0xAA:
            lba = be(cdb + 2, 4);
            count = be(cdb + 6, 4);
            return true;
        case 0x88: case 0x8A:
            lba = (uint64_t(be(cdb + 2, 4)) << 32) | be(cdb + 6, 4);
            count = be(cdb + 10, 4);
            return true;
        default:
            return false;
        }
    }

    static bool isWrite(uint8_t op) { return op == 0x0A || op == 0x2A || op == 0xAA || op == 0x8A; }

    void execute(ScsiTaskLink& task)
    {
        SscRequest& request = task.sscRequest();
        const uint8_t* cdb = request.m_cdb;
        if (request.m_bus || request.m_targetId || request.m_lun) {
            task.setCheckCondition(5, 0x25, 0);
            return;
        }
        uint64_t lba = 0;
        uint32_t count = 0;
        if (decodeRw(cdb, lba, count)) {
            readWrite(task, lba, count);
            return;
        }
        switch (cdb[0]) {
        case 0x00: case 0x1B: case 0x1E: case 0x2F: case 0x35: case 0x91:
            good(request, 0);
            return;
        case 0x03:
            requestSense(request);
            return;
        case 0x12:
            inquiry(task);
            return;
        case 0x1A: case 0x5A:
            modeSense(request, cdb[0] == 0x5A);
            return;
        case 0x25:
            readCapacity10(request);
            return;
        case 0x9E:
            if ((cdb[1] & 0x1F) == 0x10) {
                readCapacity16(request);
                return;
            }
            break;
        case 0xA0:
            reportLuns(task);
            return;
        default:
            break;
        }
        task.setCheckCondition(5, 0x20, 0);
    }

    void readWrite(ScsiTaskLink& task, uint64_t lba, uint32_t count)
    {
        SscRequest& request = task.sscRequest();
        bool write = isWrite(request.m_cdb[0]);
        if (write && m_kind == CdImage) {
            task.setCheckCondition(7, 0x27, 0);
            return;
        }
        if (lba > blockCount() || count > blockCount() - lba) {
            task.setCheckCondition(5, 0x21, 0);
            return;
        }
        uint64_t offset = lba * blockSize();
        uint32_t bytes = count * blockSize();
        if (write)
            good(request, takeFromBuffers(request, m_media.data() + offset, bytes));
        else
            reply(request, m_media.data() + offset, bytes);
    }

    static void requestSense(SscRequest& request)
    {
        uint8_t sense[18] = {0x70, 0, 0, 0, 0, 0, 0, 10};
        reply(request, sense, sizeof(sense));
    }

    void inquiry(ScsiTaskLink& task)
    {
        SscRequest& request = task.sscRequest();
        const uint8_t* cdb = request.m_cdb;
        uint8_t type = m_kind == RamDisk ? 0x00 : 0x05;
        uint8_t data[64] = {};
        uint32_t length = 0;
        if (!(cdb[1] & 0x01)) {
            if (cdb[2]) {
                task.setCheckCondition(5, 0x24, 0);
                return;
            }
            data[0] = type;
            data[1] = m_kind == CdImage ? 0x80 : 0x00;
            data[2] = 5;
            data[3] = 2;
            data[4] = 31;
            std::memcpy(data + 8, "HALVEX  ", 8);
            std::memcpy(data + 16, m_kind == RamDisk ? "RAM DISK        " : "CD IMAGE        ", 16);
            std::memcpy(data + 32, "1.0 ", 4);
            length = 36;
        } else if (cdb[2] == 0x00) {
            const uint8_t pages[] = {type, 0x00, 0x00, 3, 0x00, 0x80, 0x83};
            std::memcpy(data, pages, sizeof(pages));
            length = sizeof(pages);
        } else if (cdb[2] == 0x80) {
            const uint8_t header[] = {type, 0x80, 0x00, 8};
            std::memcpy(data, header, sizeof(header));
            std::memcpy(data + 4, "TEST0001", 8);
            length = 12;
        } else if (cdb[2] == 0x83) {
            const uint8_t header[] = {type, 0x83, 0x00, 20, 0x02, 0x01, 0x00, 16};
            std::memcpy(data, header, sizeof(header));
            std::memcpy(data + 8, "HALVEX  TEST0001", 16);
            length = 24;
        } else {
            task.setCheckCondition(5, 0x24, 0);
            return;
        }
        reply(request, data, length);
    }

    void modeSense(SscRequest& request, bool tenByte)
    {
        uint8_t data[8] = {};
        uint8_t protect = m_kind == CdImage ? 0x80 : 0x00;
        if (tenByte) {
            data[1] = 6;
            data[3] = protect;
        } else {
            data[0] = 3;
            data[2] = protect;
        }
        reply(request, data, tenByte ? 8 : 4);
    }

    void readCapacity10(SscRequest& request)
    {
        uint8_t data[8];
        uint64_t last = blockCount() ? blockCount() - 1 : 0;
        putBe(data, last > 0xFFFFFFFF ? 0xFFFFFFFF : last, 4);
        putBe(data + 4, blockSize(), 4);
        reply(request, data, sizeof(data));
    }

    void readCapacity16(SscRequest& request)
    {
        uint8_t data[32] = {};
        putBe(data, blockCount() ? blockCount() - 1 : 0, 8);
        putBe(data + 8, blockSize(), 4);
        reply(request, data, sizeof(data));
    }

    static void reportLuns(ScsiTaskLink& task)
    {
        SscRequest& request = task.sscRequest();
        Buffer* buffer = request.firstBuffer();
        if (request.m_transferLength < 16 || !buffer || buffer->Size < request.m_transferLength) {
            task.setCheckCondition(5, 0x24, 0);
            return;
        }
        std::memset(buffer->Ptr, 0, request.m_transferLength);
        putBe(static_cast<uint8_t*>(buffer->Ptr), 8, 4);
        good(request, request.m_transferLength);
    }

    Kind m_kind;
    std::vector<uint8_t> m_media;
    std::mutex m_mutex;
    int m_sessions = 0;
    // Read by tests while the device runs commands.
    std::atomic<int> m_dispatched{0};
    std::mutex m_holdMutex;
    std::condition_variable m_holdChanged;
    uint8_t m_holdOpcode = 0;
    bool m_holding = false;
    bool m_held = false;
};
