// The image-file disk provider: each device is an SBC disk over a raw file or over a disk.
// Parameters: file=<path or disk name> (a disk name such as "\\.\PhysicalDrive1" is looked up
// in the drive map first, then taken as the real disk /dev/sdX), asyncmode=yes (requests end
// on a thread of the device), readonly=yes (writes get DATA PROTECT, mode data show write
// protection). It reports no devices of its own: automatic export and 'add' name them.
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <thread>

#include "DriveMap.h"
#include "PairWriter.h"
#include "ScsiName.h"
#include "VirtualDrive.h"

namespace {

constexpr uint8_t ImagePort = 200;
constexpr uint8_t StatusCheckCondition = 0x02;
constexpr uint8_t ReportLuns = 0xA0;

bool isYes(const std::string& value)
{
    return strcasecmp(value.c_str(), "yes") == 0;
}

std::string programFolder()
{
    std::error_code error;
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : program.parent_path().string() + "/";
}

// The file behind a name: a virtual disk of the drive map, a real disk, or the path itself.
std::string resolveFile(const std::string& file, bool& readOnly)
{
    DriveMap map;
    if (map.load(programFolder())) {
        const DriveEntry* entry = map.find(file);
        if (entry && entry->kind == DriveKind::Disk) {
            readOnly = readOnly || entry->readOnly;
            return entry->image;
        }
    }
    ScsiName name = parseScsiName(file);
    if (name.kind == ScsiNameKind::Disk)
        return "/dev/" + diskNodeName(name.index);
    return file;
}

class ImageDevice {
public:
    ImageDevice(std::string name, ProviderPairs parameters, std::unique_ptr<VirtualDrive> drive, bool async)
        : m_name(std::move(name)), m_parameters(std::move(parameters)), m_drive(std::move(drive)), m_async(async)
    {
        if (m_async)
            m_worker = std::thread([this] { work(); });
    }

    // Requests still queued end before the device does.
    ~ImageDevice()
    {
        if (!m_async)
            return;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
        }
        m_wake.notify_one();
        m_worker.join();
    }

    void dispatch(HxScsiRequest* request, HxCompletion complete, void* context)
    {
        if (!m_async) {
            execute(*request);
            complete(context);
            return;
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_queue.push_back({request, complete, context});
        m_wake.notify_one();
    }

    void changeSessions(int change)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_sessions += change;
    }

    ProviderPairs description()
    {
        ProviderPairs pairs = m_parameters;
        pairs.push_back({"Blocks", std::to_string(m_drive->blockCount())});
        std::lock_guard<std::mutex> guard(m_lock);
        pairs.push_back({"Sessions", std::to_string(m_sessions)});
        return pairs;
    }

    const std::string& name() const { return m_name; }

private:
    struct Queued {
        HxScsiRequest* request;
        HxCompletion complete;
        void* context;
    };

    void work()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_wake.wait(guard, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            Queued next = m_queue.front();
            m_queue.pop_front();
            guard.unlock();
            execute(*next.request);
            next.complete(next.context);
            guard.lock();
        }
    }

    // The disk is LUN 0, the only one: the service leaves REPORT LUNS and other LUNs to devices.
    static bool answerLuns(HxScsiRequest& request, HxBuffer* buffer)
    {
        if (request.bus || request.targetId || request.lun) {
            checkCondition(request, 5, 0x25);
            return true;
        }
        if (request.cdb[0] != ReportLuns)
            return false;
        static const uint8_t lunList[16] = {0, 0, 0, 8};
        uint32_t length = buffer && buffer->size < sizeof lunList ? buffer->size : uint32_t(sizeof lunList);
        if (!buffer || !(request.direction & HX_DATA_IN))
            length = 0;
        if (length)
            std::memcpy(buffer->data, lunList, length);
        request.scsiStatus = 0;
        request.sscStatus = HX_SSC_SUCCESS;
        request.transferLength = length;
        return true;
    }

    static void checkCondition(HxScsiRequest& request, uint8_t key, uint8_t asc)
    {
        const uint8_t sense[18] = {0x70, 0, key, 0, 0, 0, 0, 10, 0, 0, 0, 0, asc};
        uint32_t length = request.senseLength < sizeof sense ? request.senseLength : uint32_t(sizeof sense);
        if (request.senseBuffer)
            std::memcpy(request.senseBuffer, sense, length);
        request.senseLength = uint8_t(length);
        request.scsiStatus = StatusCheckCondition;
        request.sscStatus = HX_SSC_ERROR | HX_SSC_SENSE_VALID;
        request.transferLength = 0;
    }

    void execute(HxScsiRequest& request)
    {
        HxBuffer* buffer = request.dataBuffers.count ? request.dataBuffers.buffers : nullptr;
        if (answerLuns(request, buffer))
            return;
        ScsiDirection direction = !buffer ? ScsiDirection::None
                                  : (request.direction & HX_DATA_OUT) ? ScsiDirection::Out
                                  : (request.direction & HX_DATA_IN) ? ScsiDirection::In
                                                                       : ScsiDirection::None;
        uint32_t cdbLength = request.cdbLength ? request.cdbLength : 16;
        ScsiResult result = m_drive->execute(request.cdb, cdbLength, direction, buffer ? buffer->data : nullptr,
                                             buffer ? buffer->size : 0);
        if (!result.callOk) {
            checkCondition(request, 4, 0);
            return;
        }
        request.scsiStatus = result.status;
        request.transferLength = result.transferred;
        request.overflowLength = result.overflow;
        request.sscStatus = result.status == 0 ? HX_SSC_SUCCESS : HX_SSC_ERROR;
        if (result.status == StatusCheckCondition && request.senseBuffer) {
            uint32_t length = result.senseLength < request.senseLength ? result.senseLength : request.senseLength;
            std::memcpy(request.senseBuffer, result.sense, length);
            request.senseLength = uint8_t(length);
            request.sscStatus |= HX_SSC_SENSE_VALID;
        }
    }

    std::string m_name;
    ProviderPairs m_parameters;
    std::unique_ptr<VirtualDrive> m_drive;
    bool m_async;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Queued> m_queue;
    bool m_stop = false;
    int m_sessions = 0;
    std::thread m_worker;
};

std::mutex indexLock;
uint8_t nextIndex = 0;

HxStatus enumerateDevices(void*, uint32_t* size, uint32_t)
{
    *size = 0;
    return HX_STATUS_SUCCESS;
}

HxStatus getDeviceInfo(HxDevice device, void* buffer, uint32_t* size)
{
    auto* image = static_cast<ImageDevice*>(device);
    ProviderDeviceList one = {{image->name(), image->description()}};
    uint32_t needed = PairWriter::deviceListSize(one, false);
    if (!buffer || *size < needed) {
        *size = needed;
        return HX_STATUS_BUFFER_TOO_SMALL;
    }
    PairWriter::writeDeviceList(buffer, one, false);
    *size = needed;
    return HX_STATUS_SUCCESS;
}

HxStatus createDevice(HxDevice* device, const char* name, const HxPair* pairs, uint32_t count)
{
    std::string file;
    bool async = false;
    bool readOnly = false;
    std::string imageFolders;
    ProviderPairs parameters;
    for (uint32_t i = 0; i < count; ++i) {
        std::string key = pairs[i].name;
        std::string value = pairs[i].value ? pairs[i].value : "";
        // The folders are the service's, not the device's: its description leaves them out.
        if (strcasecmp(key.c_str(), HX_IMAGE_FOLDERS_PAIR) == 0) {
            imageFolders = value;
            continue;
        }
        if (strcasecmp(key.c_str(), "file") == 0)
            file = value;
        else if (strcasecmp(key.c_str(), "asyncmode") == 0)
            async = isYes(value);
        else if (strcasecmp(key.c_str(), "readonly") == 0)
            readOnly = isYes(value);
        else
            continue;
        parameters.push_back({key, value});
    }
    if (file.empty())
        return HX_STATUS_FAILURE;
    DriveEntry entry;
    entry.name = name;
    entry.kind = DriveKind::Disk;
    entry.image = resolveFile(file, readOnly);
    entry.readOnly = readOnly;
    uint8_t index;
    {
        std::lock_guard<std::mutex> guard(indexLock);
        index = nextIndex++;
    }
    std::string error;
    std::unique_ptr<VirtualDrive> drive =
        VirtualDrive::create(entry, ImagePort, index, imageFolders, error, ImageKinds::FileOrDisk);
    if (!drive)
        return HX_STATUS_FAILURE;
    *device = new ImageDevice(name, std::move(parameters), std::move(drive), async);
    return HX_STATUS_SUCCESS;
}

HxStatus closeDevice(HxDevice device)
{
    delete static_cast<ImageDevice*>(device);
    return HX_STATUS_SUCCESS;
}

HxStatus registerSession(HxDevice device, const HxSessionDescriptor*)
{
    static_cast<ImageDevice*>(device)->changeSessions(1);
    return HX_STATUS_SUCCESS;
}

HxStatus unregisterSession(HxDevice device, const HxSessionDescriptor*)
{
    static_cast<ImageDevice*>(device)->changeSessions(-1);
    return HX_STATUS_SUCCESS;
}

HxStatus dispatch(HxDevice device, HxScsiRequest* request, HxCompletion complete, void* context)
{
    static_cast<ImageDevice*>(device)->dispatch(request, complete, context);
    return HX_STATUS_SUCCESS;
}

const HxProviderTable table = {
    sizeof(HxProviderTable),
    HX_PROVIDER_VERSION,
    "SSC:Disk",
    enumerateDevices,
    getDeviceInfo,
    createDevice,
    closeDevice,
    registerSession,
    unregisterSession,
    nullptr,
    dispatch,
    nullptr,
    nullptr,
};

}

extern "C" __attribute__((visibility("default"))) const HxProviderTable* halvexProviderTable()
{
    return &table;
}
