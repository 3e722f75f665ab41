// A provider for tests whose every answer is scripted through control requests to the provider
// itself (device handle 0):
//   fail=<entry>        that entry point fails: enumerate, info, create, close, register,
//                       allocate, dispatch, control (may be given several times)
//   devices=<a,b,...>   the names enumeration reports (default none)
//   enumerate=zero      the size query answers 0
//   answer=outside      enumeration, description and device control answers point outside
//   complete=async      dispatches complete on a thread of the provider, else at once
//   reply=<bytes>       the reply size a device control reports
//   reset=yes           back to the defaults
//   counters=yes        the reply holds the calls counted so far
//   hold=<ms>           device control requests wait for release=yes, at most that long
//   release=yes         ends that wait for every request counted so far, though a hold follows
// A device answers every command GOOD, filling data-in with its name's first byte.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PairWriter.h"

namespace {

struct Script {
    std::set<std::string> failing;
    std::vector<std::string> devices;
    bool zeroEnumeration = false;
    bool outside = false;
    bool async = false;
    long replySize = -1;
    long holdMs = 0;
    bool released = false;
    // A held request waits for a release after it was counted, which a later hold cannot undo.
    unsigned long releases = 0;
};

struct TestDevice {
    std::string name;
    ProviderPairs parameters;
};

// Asynchronous completions: one thread, so a test can wait for all of them to end.
class Completer {
public:
    void post(HxCompletion complete, void* context)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_pending.push_back({complete, context});
        if (!m_thread.joinable())
            m_thread = std::thread([this] { run(); });
        m_wake.notify_one();
    }

    ~Completer()
    {
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_stop = true;
            m_wake.notify_one();
        }
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> guard(m_lock);
        for (;;) {
            m_wake.wait(guard, [this] { return m_stop || !m_pending.empty(); });
            if (m_pending.empty())
                return;
            auto [complete, context] = m_pending.front();
            m_pending.erase(m_pending.begin());
            guard.unlock();
            complete(context);
            guard.lock();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<std::pair<HxCompletion, void*>> m_pending;
    std::thread m_thread;
    bool m_stop = false;
};

std::mutex scriptLock;
Script script;
std::map<std::string, long> counters;
// Never destroyed: unloading the provider must not wait for a request the service let go of.
std::condition_variable& releaseWake()
{
    static auto* wake = new std::condition_variable;
    return *wake;
}

// Counts the call and tells whether the script makes it fail; releases is the count of
// releases so far.
bool called(const char* entry, unsigned long& releases)
{
    std::lock_guard<std::mutex> guard(scriptLock);
    ++counters[entry];
    releases = script.releases;
    return script.failing.count(entry) != 0;
}

bool called(const char* entry)
{
    unsigned long releases = 0;
    return called(entry, releases);
}

Script currentScript()
{
    std::lock_guard<std::mutex> guard(scriptLock);
    return script;
}

Completer& completer()
{
    static Completer instance;
    return instance;
}

HxStatus sized(void* buffer, uint32_t* size, uint32_t needed)
{
    if (needed == 0) {
        *size = 0;
        return HX_STATUS_SUCCESS;
    }
    if (!buffer || *size < needed) {
        *size = needed;
        return HX_STATUS_BUFFER_TOO_SMALL;
    }
    *size = needed;
    return HX_STATUS_SUCCESS;
}

// Every text pointer of the first record sent outside the buffer.
void pointOutside(void* buffer)
{
    static const char elsewhere[] = "outside";
    static_cast<HxDeviceEntry*>(buffer)->name = elsewhere;
}

HxStatus enumerateDevices(void* buffer, uint32_t* size, uint32_t)
{
    if (called("enumerate"))
        return HX_STATUS_FAILURE;
    Script now = currentScript();
    if (now.zeroEnumeration) {
        *size = 0;
        return HX_STATUS_SUCCESS;
    }
    ProviderDeviceList devices;
    for (const std::string& name : now.devices)
        devices.push_back({name, {{"origin", "enumeration"}}});
    HxStatus status = sized(buffer, size, PairWriter::deviceListSize(devices, true));
    if (status != HX_STATUS_SUCCESS || !buffer)
        return status;
    PairWriter::writeDeviceList(buffer, devices, true);
    if (now.outside)
        pointOutside(buffer);
    return HX_STATUS_SUCCESS;
}

HxStatus getDeviceInfo(HxDevice device, void* buffer, uint32_t* size)
{
    if (called("info"))
        return HX_STATUS_FAILURE;
    auto* test = static_cast<TestDevice*>(device);
    ProviderPairs pairs = test->parameters;
    pairs.push_back({"Provider", "script"});
    ProviderDeviceList one = {{test->name, pairs}};
    HxStatus status = sized(buffer, size, PairWriter::deviceListSize(one, false));
    if (status != HX_STATUS_SUCCESS || !buffer)
        return status;
    PairWriter::writeDeviceList(buffer, one, false);
    if (currentScript().outside)
        pointOutside(buffer);
    return HX_STATUS_SUCCESS;
}

HxStatus createDevice(HxDevice* device, const char* name, const HxPair* pairs, uint32_t count)
{
    if (called("create"))
        return HX_STATUS_FAILURE;
    auto* test = new TestDevice{name, {}};
    for (uint32_t i = 0; i < count; ++i)
        if (std::strcmp(pairs[i].name, "Provider") != 0)
            test->parameters.push_back({pairs[i].name, pairs[i].value});
    *device = test;
    return HX_STATUS_SUCCESS;
}

HxStatus closeDevice(HxDevice device)
{
    called("close");
    delete static_cast<TestDevice*>(device);
    return HX_STATUS_SUCCESS;
}

HxStatus registerSession(HxDevice, const HxSessionDescriptor* session)
{
    if (called("register"))
        return HX_STATUS_FAILURE;
    return session->size == sizeof(HxSessionDescriptor) ? HX_STATUS_SUCCESS : HX_STATUS_FAILURE;
}

HxStatus unregisterSession(HxDevice, const HxSessionDescriptor*)
{
    called("unregister");
    return HX_STATUS_SUCCESS;
}

#ifndef SCRIPT_PROVIDER_DEFAULT_BUFFERS
HxStatus allocateBuffers(HxDevice, HxScsiRequest* request)
{
    if (called("allocate"))
        return HX_STATUS_FAILURE;
    if (request->transferLength == 0)
        return HX_STATUS_SUCCESS;
    auto* buffer = new HxBuffer{request->transferLength, 0, std::calloc(1, request->transferLength)};
    request->dataBuffers = {1, 0, buffer};
    return HX_STATUS_SUCCESS;
}

HxStatus freeBuffers(HxDevice, HxScsiRequest* request)
{
    called("free");
    if (request->dataBuffers.buffers) {
        std::free(request->dataBuffers.buffers->data);
        delete request->dataBuffers.buffers;
    }
    request->dataBuffers = {0, 0, nullptr};
    return HX_STATUS_SUCCESS;
}
#endif

HxStatus dispatch(HxDevice device, HxScsiRequest* request, HxCompletion complete, void* context)
{
    if (called("dispatch"))
        return HX_STATUS_FAILURE;
    auto* test = static_cast<TestDevice*>(device);
    uint32_t moved = 0;
    for (uint32_t i = 0; i < request->dataBuffers.count; ++i) {
        HxBuffer& buffer = request->dataBuffers.buffers[i];
        if (request->direction & HX_DATA_IN)
            std::memset(buffer.data, test->name.empty() ? 0 : test->name[0], buffer.size);
        moved += buffer.size;
    }
    request->transferLength = moved;
    request->scsiStatus = 0;
    request->sscStatus = HX_SSC_SUCCESS;
    if (currentScript().async)
        completer().post(complete, context);
    else
        complete(context);
    return HX_STATUS_SUCCESS;
}

void applyScript(const HxPair& pair, ProviderPairs& reply)
{
    std::string name = pair.name;
    std::string value = pair.value;
    std::lock_guard<std::mutex> guard(scriptLock);
    if (name == "fail") {
        script.failing.insert(value);
    } else if (name == "devices") {
        script.devices.clear();
        for (size_t start = 0; start < value.size();) {
            size_t comma = value.find(',', start);
            if (comma == std::string::npos)
                comma = value.size();
            script.devices.push_back(value.substr(start, comma - start));
            start = comma + 1;
        }
    } else if (name == "enumerate") {
        script.zeroEnumeration = value == "zero";
    } else if (name == "answer") {
        script.outside = value == "outside";
    } else if (name == "complete") {
        script.async = value == "async";
    } else if (name == "reply") {
        script.replySize = std::strtol(value.c_str(), nullptr, 0);
    } else if (name == "hold") {
        script.holdMs = std::strtol(value.c_str(), nullptr, 0);
        script.released = false;
    } else if (name == "release") {
        script.released = true;
        ++script.releases;
        releaseWake().notify_all();
    } else if (name == "reset") {
        script = Script();
        counters.clear();
    } else if (name == "counters") {
        for (const auto& [entry, count] : counters)
            reply.push_back({entry, std::to_string(count)});
    }
}

void waitForRelease(unsigned long releasesBefore)
{
    std::unique_lock<std::mutex> guard(scriptLock);
    if (script.holdMs > 0)
        releaseWake().wait_for(guard, std::chrono::milliseconds(script.holdMs),
                               [releasesBefore] { return script.released || script.releases != releasesBefore; });
}

HxStatus control(HxDevice device, const HxPair* pairs, uint32_t count, void* reply, uint32_t* replySize)
{
    // Scripting itself never fails, so a script can always be reset.
    unsigned long releases = 0;
    bool failing = called(device ? "control" : "script", releases);
    if (device && failing)
        return HX_STATUS_FAILURE;
    ProviderPairs answer;
    if (!device) {
        for (uint32_t i = 0; i < count; ++i)
            applyScript(pairs[i], answer);
    } else {
        waitForRelease(releases);
        answer.push_back({"device", static_cast<TestDevice*>(device)->name});
        for (uint32_t i = 0; i < count; ++i)
            answer.push_back({pairs[i].name, pairs[i].value});
    }
    uint32_t needed = PairWriter::pairsSize(answer);
    if (needed > *replySize)
        return HX_STATUS_BUFFER_TOO_SMALL;
    PairWriter::writePairs(reply, answer);
    Script now = currentScript();
    if (device && now.outside)
        static_cast<HxPair*>(reply)->name = "outside";
    *replySize = device && now.replySize >= 0 ? uint32_t(now.replySize) : needed;
    return HX_STATUS_SUCCESS;
}

const HxProviderTable table = {
    sizeof(HxProviderTable),
    HX_PROVIDER_VERSION,
    "SSC:Script",
    enumerateDevices,
    getDeviceInfo,
    createDevice,
    closeDevice,
    registerSession,
    unregisterSession,
#ifdef SCRIPT_PROVIDER_DEFAULT_BUFFERS
    nullptr,
#else
    allocateBuffers,
#endif
    dispatch,
#ifdef SCRIPT_PROVIDER_DEFAULT_BUFFERS
    nullptr,
#else
    freeBuffers,
#endif
    control,
};

}

extern "C" __attribute__((visibility("default"))) const HxProviderTable* halvexProviderTable()
{
    return &table;
}
