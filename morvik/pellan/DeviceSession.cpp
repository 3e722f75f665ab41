#include "DeviceSession.h"

#include "PellanLog.h"
#include "VolumeLabel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <poll.h>
#include <sys/eventfd.h>

namespace pellan {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto NopInterval = seconds(5);
constexpr auto ProbeInterval = seconds(1);
constexpr auto CommandTimeout = seconds(10);
constexpr auto ReadTimeout = seconds(10);
constexpr auto ReconnectLoginTimeout = seconds(5);
constexpr auto ReconnectPause = seconds(1);
constexpr auto LogoutTimeout = seconds(3);
constexpr int UnitAttentionRetries = 4;
constexpr int AscMediumChanged = 0x28;
constexpr int AscMediumNotPresent = 0x3a;

// What one read of the medium file asks of the target at most; the kernel's own reads are this
// size, and a target that sends more than a command asked for ends its connection.
constexpr size_t MaxReadBytes = 128 * 1024;
constexpr uint32_t MaxBlockSize = IsoSectorSize * 32;
constexpr uint32_t ReadCapacity10Bytes = 8;
constexpr uint32_t ReadCapacity16Bytes = 32;
constexpr uint32_t LastBlockOfTen = 0xffffffff;

scsi_task* makeTestUnitReady(uint64_t, uint32_t, uint32_t)
{
    return scsi_cdb_testunitready();
}

scsi_task* makeReadCapacity10(uint64_t, uint32_t, uint32_t)
{
    return scsi_cdb_readcapacity10(0, 0);
}

scsi_task* makeReadCapacity16(uint64_t, uint32_t, uint32_t)
{
    return scsi_cdb_serviceactionin16(SCSI_READCAPACITY16, ReadCapacity16Bytes);
}

// READ(10) addresses 2^32 blocks and counts 16 bits of them; beyond either, READ(16).
scsi_task* makeRead(uint64_t lba, uint32_t blocks, uint32_t blockSize)
{
    int size = static_cast<int>(blockSize);
    if (lba + blocks > uint64_t{LastBlockOfTen} || blocks > 0xffff)
        return scsi_cdb_read16(lba, blocks * blockSize, size, 0, 0, 0, 0, 0);
    return scsi_cdb_read10(static_cast<uint32_t>(lba), blocks * blockSize, size, 0, 0, 0, 0, 0);
}

uint64_t bigEndian(const uint8_t* bytes, size_t count)
{
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = value << 8 | bytes[i];
    return value;
}

// GOOD with every byte that the command asked for.
bool whole(const scsi_task* task)
{
    return task && task->status == SCSI_STATUS_GOOD
        && !(task->residual_status == SCSI_RESIDUAL_UNDERFLOW && task->residual > 0);
}

int ascOf(const scsi_task* task)
{
    return (task->sense.ascq >> 8) & 0xff;
}

struct TaskOwner {
    scsi_task* task;
    ~TaskOwner()
    {
        if (task)
            scsi_free_scsi_task(task);
    }
};

}

DeviceSession::DeviceSession(PortalAddress address, std::string targetName, char letter, std::string mountFolder)
    : m_address(std::move(address)),
      m_targetName(std::move(targetName)),
      m_reservedLetter(letter),
      m_mountFolder(std::move(mountFolder)),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

DeviceSession::~DeviceSession()
{
    stop();
}

bool DeviceSession::start(const Deadline& deadline, uint32_t& status)
{
    std::promise<uint32_t> started;
    std::future<uint32_t> result = started.get_future();
    m_thread = std::thread([this, promise = std::move(started), deadline]() mutable {
        run(std::move(promise), deadline);
    });
    status = result.get();
    if (status == MORVIK_STATUS_SUCCESS)
        return true;
    m_thread.join();
    return false;
}

void DeviceSession::stop()
{
    if (!m_thread.joinable())
        return;
    m_stopping = true;
    wake();
    m_thread.join();
}

char DeviceSession::letter() const
{
    return m_letter.load();
}

std::string DeviceSession::volumeLabel() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_label;
}

uint64_t DeviceSession::mediumSize() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_size;
}

uint64_t DeviceSession::mediumGeneration() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_generation;
}

int DeviceSession::readMedium(char* buffer, size_t size, off_t offset, uint64_t generation)
{
    size_t done = 0;
    while (done < size) {
        int got = readPiece(buffer + done, std::min(size - done, MaxReadBytes), offset + static_cast<off_t>(done),
                            generation);
        if (got <= 0)
            return done > 0 ? static_cast<int>(done) : got;
        done += static_cast<size_t>(got);
    }
    return static_cast<int>(done);
}

int DeviceSession::readPiece(char* buffer, size_t size, off_t offset, uint64_t generation)
{
    auto request = std::make_shared<ReadRequest>();
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (generation != m_generation || stopping() || m_blockSize == 0)
            return -EIO;
        if (offset < 0 || static_cast<uint64_t>(offset) >= m_size || size == 0)
            return 0;
        size = static_cast<size_t>(std::min<uint64_t>(size, m_size - static_cast<uint64_t>(offset)));
        uint64_t first = static_cast<uint64_t>(offset) / m_blockSize;
        uint64_t last = (static_cast<uint64_t>(offset) + size - 1) / m_blockSize;
        request->lba = first;
        request->blocks = static_cast<uint32_t>(last - first + 1);
        request->blockSize = m_blockSize;
        request->generation = generation;
        request->deadline = Clock::now() + ReadTimeout;
        m_requests.push_back(request);
        wake();
        m_changed.wait_until(lock, request->deadline + seconds(1), [&] { return request->done; });
        if (!request->done || request->error != 0)
            return -EIO;
    }
    size_t skip = static_cast<size_t>(static_cast<uint64_t>(offset) - request->lba * request->blockSize);
    std::memcpy(buffer, request->data.data() + skip, size);
    return static_cast<int>(size);
}

void DeviceSession::run(std::promise<uint32_t> started, Deadline deadline)
{
    auto context = std::make_unique<IscsiContext>();
    uint32_t status = MORVIK_STATUS_INTERNAL;
    if (!context->valid() || !context->loginNormal(portal(), m_targetName, deadline, status)) {
        logLine("add %s at %s: login failed: %s", m_targetName.c_str(), portal().c_str(), context->error().c_str());
        started.set_value(status);
        return;
    }
    logLine("logged in to %s at %s", m_targetName.c_str(), portal().c_str());
    m_context = std::move(context);
    status = mountFirst(deadline);
    if (status != MORVIK_STATUS_SUCCESS) {
        finish();
        started.set_value(status);
        return;
    }
    started.set_value(MORVIK_STATUS_SUCCESS);
    auto nextNop = Clock::now() + NopInterval;
    auto nextProbe = Clock::now();
    while (!stopping())
        serveOnce(nextNop, nextProbe);
    finish();
}

// The add answers only once the medium can be read: a drive that cannot be mounted is no drive.
uint32_t DeviceSession::mountFirst(const Deadline& deadline)
{
    m_commandsEnd = deadline.end();
    bool ready = probeMedium();
    m_commandsEnd = Clock::time_point::max();
    if (!ready) {
        logLine("add %s: the medium cannot be read", m_targetName.c_str());
        return deadline.passed() ? MORVIK_STATUS_TIMEOUT : MORVIK_STATUS_NO_MEDIUM;
    }
    if (!mountMedium()) {
        logLine("add %s: the drive cannot be mounted", m_targetName.c_str());
        return MORVIK_STATUS_MOUNT_FAILED;
    }
    return MORVIK_STATUS_SUCCESS;
}

void DeviceSession::finish()
{
    failRequests(false);
    m_letter = 0;
    m_mount.reset();
    if (m_context)
        m_context->logout(Deadline(LogoutTimeout));
    m_context.reset();
    logLine("logged out of %s", m_targetName.c_str());
}

void DeviceSession::serveOnce(Clock::time_point& nextNop, Clock::time_point& nextProbe)
{
    if (!m_context) {
        reconnect();
        return;
    }
    if (m_reprobe && Clock::now() >= nextProbe) {
        if (probeMedium())
            mountMedium();
        nextProbe = Clock::now() + ProbeInterval;
        return;
    }
    if (Request request = takeRequest()) {
        executeRead(request);
        return;
    }
    if (Clock::now() >= nextNop) {
        if (!m_context->keepAlive())
            dropConnection("NOP-Out went unanswered");
        nextNop = Clock::now() + NopInterval;
        return;
    }
    auto until = m_reprobe ? std::min(nextNop, nextProbe) : nextNop;
    int waitMs = static_cast<int>(std::clamp<int64_t>(
        std::chrono::duration_cast<milliseconds>(until - Clock::now()).count(), 0, 1000));
    if (!m_context->serviceFor(waitMs, m_wake.get()))
        dropConnection("the connection failed");
    clearWake();
    failRequests(true);
}

void DeviceSession::reconnect()
{
    failRequests(true);
    if (Clock::now() < m_reconnectAt) {
        waitForWake(std::chrono::duration_cast<milliseconds>(m_reconnectAt - Clock::now()));
        return;
    }
    auto context = std::make_unique<IscsiContext>();
    uint32_t status = 0;
    if (context->valid() && context->loginNormal(portal(), m_targetName, Deadline(ReconnectLoginTimeout), status)) {
        logLine("reconnected to %s at %s after %u failed attempt(s)", m_targetName.c_str(), portal().c_str(),
                m_failedReconnects);
        m_context = std::move(context);
        m_failedReconnects = 0;
        m_reprobe = true;
        return;
    }
    if (m_failedReconnects++ % 30 == 0)
        logLine("reconnect to %s at %s failed: %s", m_targetName.c_str(), portal().c_str(), context->error().c_str());
    waitForWake(ReconnectPause);
}

void DeviceSession::waitForWake(milliseconds time)
{
    pollfd p{m_wake.get(), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::max<int64_t>(time.count(), 0)));
    clearWake();
}

// A target that breaks each connection at once (by sending more than it was asked for, say) is
// not logged in to again at once.
void DeviceSession::dropConnection(const char* why)
{
    logLine("session to %s: %s; reconnecting", m_targetName.c_str(), why);
    m_context.reset();
    m_reconnectAt = Clock::now() + ReconnectPause;
}

scsi_task* DeviceSession::command(MakeTask make, uint64_t a, uint32_t b, uint32_t c, std::vector<uint8_t>* data)
{
    for (int attempt = 0; attempt < UnitAttentionRetries && m_context; ++attempt) {
        TaskOwner owner{make(a, b, c)};
        if (!owner.task)
            return nullptr;
        // Data lands in a buffer of the size asked for, never in one that grows with what comes.
        scsi_iovec into{};
        if (data) {
            data->assign(owner.task->expxferlen, 0);
            into = {data->data(), data->size()};
            scsi_task_set_iov_in(owner.task, &into, 1);
        }
        if (!m_context->execute(owner.task, Deadline(std::min(Clock::now() + CommandTimeout, m_commandsEnd)))) {
            dropConnection("a command failed");
            return nullptr;
        }
        if (owner.task->status == SCSI_STATUS_CHECK_CONDITION && owner.task->sense.key == SCSI_SENSE_UNIT_ATTENTION) {
            noteUnitAttention(ascOf(owner.task));
            continue;
        }
        scsi_task* done = owner.task;
        owner.task = nullptr;
        return done;
    }
    return nullptr;
}

void DeviceSession::noteUnitAttention(int asc)
{
    if (asc != AscMediumChanged)
        return;
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_generation;
    m_reprobe = true;
    logLine("%s: the medium has changed", m_targetName.c_str());
}

void DeviceSession::mediumGone()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_size == 0)
        return;
    ++m_generation;
    m_size = 0;
    m_label.clear();
    m_reprobe = true;
    logLine("%s: the medium was removed", m_targetName.c_str());
}

std::optional<DeviceSession::Capacity> DeviceSession::readCapacity()
{
    std::vector<uint8_t> data;
    TaskOwner ten{command(makeReadCapacity10, 0, 0, 0, &data)};
    if (!whole(ten.task))
        return std::nullopt;
    uint64_t lastBlock = bigEndian(&data[0], 4);
    uint64_t blockSize = bigEndian(&data[4], 4);
    if (lastBlock == LastBlockOfTen) {
        TaskOwner sixteen{command(makeReadCapacity16, 0, 0, 0, &data)};
        if (!whole(sixteen.task)) {
            logLine("%s: the medium has 2^32 blocks or more and READ CAPACITY(16) failed: not mounted",
                    m_targetName.c_str());
            return std::nullopt;
        }
        lastBlock = bigEndian(&data[0], 8);
        blockSize = bigEndian(&data[8], 4);
    }
    if (blockSize == 0 || blockSize > MaxBlockSize
        || lastBlock >= static_cast<uint64_t>(std::numeric_limits<off_t>::max()) / blockSize) {
        logLine("%s: a capacity of %llu blocks of %llu bytes cannot be a medium: not mounted", m_targetName.c_str(),
                static_cast<unsigned long long>(lastBlock) + 1, static_cast<unsigned long long>(blockSize));
        return std::nullopt;
    }
    return Capacity{(lastBlock + 1) * blockSize, static_cast<uint32_t>(blockSize)};
}

bool DeviceSession::probeMedium()
{
    TaskOwner ready{command(makeTestUnitReady, 0, 0, 0, nullptr)};
    if (!ready.task)
        return false;
    if (ready.task->status != SCSI_STATUS_GOOD) {
        if (ready.task->status == SCSI_STATUS_CHECK_CONDITION && ascOf(ready.task) == AscMediumNotPresent)
            mediumGone();
        return false;
    }
    std::optional<Capacity> capacity = readCapacity();
    if (!capacity)
        return false;
    uint32_t blockSize = capacity->blockSize;
    uint64_t size = capacity->bytes;
    std::vector<uint8_t> descriptors;
    int error = 0;
    uint64_t first = VolumeDescriptorSector * IsoSectorSize / blockSize;
    uint32_t count = static_cast<uint32_t>(std::max<size_t>(1, VolumeDescriptorSectors * IsoSectorSize / blockSize));
    std::string label;
    if (size >= (first + count) * blockSize && readBlocks(first, count, blockSize, descriptors, error))
        label = pellan::volumeLabel(descriptors.data(), descriptors.size());
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (size != m_size || blockSize != m_blockSize || label != m_label)
            ++m_generation;
        m_size = size;
        m_blockSize = blockSize;
        m_label = label;
    }
    m_reprobe = false;
    logLine("%s: medium of %llu bytes in blocks of %u, label '%s'", m_targetName.c_str(),
            static_cast<unsigned long long>(size), blockSize, label.c_str());
    return true;
}

bool DeviceSession::mountMedium()
{
    if (m_mount)
        return true;
    m_mount = MediumMount::mount(m_mountFolder, *this);
    if (!m_mount)
        return false;
    m_letter = m_reservedLetter;
    logLine("%s: drive %c: at %s/medium", m_targetName.c_str(), m_reservedLetter, m_mountFolder.c_str());
    return true;
}

bool DeviceSession::readBlocks(uint64_t lba, uint32_t blocks, uint32_t blockSize, std::vector<uint8_t>& data,
                               int& error)
{
    TaskOwner read{command(makeRead, lba, blocks, blockSize, &data)};
    if (!read.task) {
        error = EAGAIN;
        return false;
    }
    if (!whole(read.task)) {
        error = EIO;
        if (read.task->status == SCSI_STATUS_CHECK_CONDITION && ascOf(read.task) == AscMediumNotPresent)
            mediumGone();
        return false;
    }
    return true;
}

void DeviceSession::executeRead(const Request& request)
{
    std::vector<uint8_t> data;
    int error = 0;
    bool good = readBlocks(request->lba, request->blocks, request->blockSize, data, error);
    if (!good && error == EAGAIN) {
        // The connection dropped: the read waits for the reconnect, up to its own deadline.
        std::lock_guard<std::mutex> lock(m_lock);
        m_requests.push_front(request);
        return;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (good && request->generation != m_generation)
        good = false;
    request->data = std::move(data);
    request->done = true;
    request->error = good ? 0 : EIO;
    m_changed.notify_all();
}

DeviceSession::Request DeviceSession::takeRequest()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_requests.empty())
        return nullptr;
    Request request = m_requests.front();
    m_requests.pop_front();
    return request;
}

void DeviceSession::failRequests(bool onlyExpired)
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto now = Clock::now();
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (onlyExpired && (*it)->deadline > now) {
            ++it;
            continue;
        }
        (*it)->done = true;
        (*it)->error = EIO;
        it = m_requests.erase(it);
    }
    m_changed.notify_all();
}

void DeviceSession::wake()
{
    uint64_t one = 1;
    ssize_t ignored = ::write(m_wake.get(), &one, sizeof one);
    (void)ignored;
}

void DeviceSession::clearWake()
{
    uint64_t count = 0;
    ssize_t ignored = ::read(m_wake.get(), &count, sizeof count);
    (void)ignored;
}

}
