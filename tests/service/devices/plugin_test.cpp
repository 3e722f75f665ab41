/*
 * Drives the plug-in path from end to end: loading provider libraries, enumerating their devices,
 * sending requests and control messages through them, and exporting disks as image devices.
 * PluginFixture owns a server and loads a provider under a prefix; script() then tells the script
 * provider how to behave and counter() reads how often its entries were called. PluginTask carries
 * one SCSI request and collects its completion from whichever thread reports it. A request goes
 * through prepare, dispatch and complete in that order, and a plug-in has to stay loaded while its
 * devices are in use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <future>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdio.h>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ConfTestSupport.h"
#include "TempFolder.h"
#include "ConfCommand.h"
#include "ConfSettings.h"
#include "ConfTokenizer.h"
#include "ScriptedDrives.h"
#include "ObjectId.h"
#include "ProviderLibrary.h"
#include "RunOptions.h"
#include "ScsiTaskLink.h"
#include "SessionLink.h"
#include "iScsiPlugin.h"
#include "iScsiServer.h"
#include "iScsiSscDevice.h"
#include "iScsiTarget.h"

namespace {

// The trailing slash matters, since file names are appended to this as they are.
const std::string ProviderFolder = std::string(HALVEX_BINARY_DIR) + "/service/providers/";

// A task whose completion may arrive on any thread.
class PluginTask : public ScsiTaskLink {
public:
    ~PluginTask() { m_request.reset(); }
    SscRequest& sscRequest() override { return m_request; }
    uint8_t* senseArea() override { return m_sense; }
    const NexusKey& nexus() const override { return m_nexus; }
    uint64_t lun() const override { return 0; }
    // Counts under the lock and wakes the waiter. Counting, and not just setting a flag, lets a
    // test notice a request that was completed twice.
    void dispatchCompleted() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_completions;
        m_done.notify_all();
    }
    // Waits at most 10 s and returns the count as it stands then: lower than asked if a completion
    // is missing, higher if there were too many.
    int waitForCompletions(int count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_done.wait_for(guard, std::chrono::seconds(10), [&] { return m_completions >= count; });
        return m_completions;
    }
    // Sets up a READ(10), opcode 0x28, that expects length bytes from the device. The completion
    // count carries on from earlier requests; run() replaces the command and the direction
    // afterwards.
    void start(uint32_t length)
    {
        m_request.reset();
        m_request.m_length = sizeof(SscRequest);
        m_request.m_cdb[0] = 0x28;
        m_request.m_senseLength = SscSenseCapacity;
        m_request.m_senseBuffer = m_sense;
        m_request.m_direction = SSC_DATA_IN;
        m_request.m_transferLength = length;
    }
    uint8_t senseKey() const { return m_sense[2] & 0x0F; }
    uint8_t asc() const { return m_sense[12]; }

    // One command through the target, waiting for its completion from any thread; the data
    // read, or empty.
    std::vector<uint8_t> run(iScsiTarget& target, std::vector<uint8_t> cdb, uint32_t direction, uint32_t length,
                             const std::vector<uint8_t>& out = {})
    {
        start(length);
        // The count is not reset between commands, so the wait below is for one more than this.
        // After two commands, for example, before is 2 and the third is awaited as 3.
        int before = m_completions;
        std::memcpy(m_request.m_cdb, cdb.data(), cdb.size());
        m_request.m_cdbLength = uint8_t(cdb.size());
        m_request.m_direction = direction;
        // prepare() comes before the copy because it provides the data buffers. It may leave none,
        // for a transfer length of 0 or a refused request, so the count is checked before
        // Buffers[0] is touched.
        target.prepare(*this);
        if (!out.empty() && m_request.m_DataBuffers.Count)
            std::memcpy(m_request.m_DataBuffers.Buffers[0].Ptr, out.data(), out.size());
        // A true result means that the request ended within the call, so the task records the
        // completion itself. Otherwise the completion comes through dispatchCompleted(), perhaps
        // from another thread.
        if (target.dispatch(*this))
            dispatchCompleted();
        waitForCompletions(before + 1);
        std::vector<uint8_t> data;
        if (direction == SSC_DATA_IN && m_request.m_DataBuffers.Count) {
            auto* bytes = static_cast<uint8_t*>(m_request.m_DataBuffers.Buffers[0].Ptr);
            // Copied before complete(), which gives the buffers back. The length is the one left
            // in the request after the command, so a failed read that moved 0 bytes yields an
            // empty vector.
            data.assign(bytes, bytes + m_request.m_transferLength);
        }
        target.complete(*this);
        return data;
    }

private:
    SscRequest m_request{};
    uint8_t m_sense[SscSenseCapacity] = {};
    NexusKey m_nexus;
    std::mutex m_lock;
    std::condition_variable m_done;
    int m_completions = 0;
};

class PluginFixture : public ::testing::Test {
protected:
    // HomeDirectory is a global that outlives the fixture, so a folder set by one test must not
    // reach the next.
    ~PluginFixture() override { HomeDirectory = String(); }

    // Parses a configuration line and passes it to the server: 0 means loaded, 1 refused with the
    // reason in message. The parsed command lives only for this call, unlike those of add().
    int addPlugin(const std::string& line, String& message)
    {
        auto command = std::make_unique<ConfCommand>();
        ConfTokenizer tokenizer(line.c_str());
        String error;
        EXPECT_EQ(command->parse(tokenizer, error), 0) << line;
        return server.addPlugin(*command, message);
    }
    // Loads a provider under the prefix "Test" and returns the plug-in, or null after a recorded
    // failure. Callers have to check the pointer, as an EXPECT does not end the test.
    iScsiPlugin* load(const char* file = "ScriptProvider.so")
    {
        String message;
        EXPECT_EQ(addPlugin(std::string("addplugin test -Test:\"") + ProviderFolder + file + "|0|||\"", message), 0)
            << message.data();
        iScsiPlugin* plugin = server.findPlugin("Test");
        // Clears the script and the counters, so that a test or loop round can compare counters
        // with fixed numbers such as 1, whatever ran before it.
        if (plugin)
            script(plugin, {{"reset", "yes"}});
        return plugin;
    }
    // Sends name and value pairs to the provider itself, with a null device handle, and returns
    // its reply as a map. If a name came twice in the reply, the later value would stay.
    std::map<std::string, std::string> script(iScsiPlugin* plugin, std::vector<std::pair<const char*, const char*>> pairs)
    {
        ItemList request;
        for (auto& [name, value] : pairs)
            request.append(new ParamItem(name, value));
        ItemList reply;
        EXPECT_EQ(plugin->controlRequest(nullptr, request, reply), 0u);
        std::map<std::string, std::string> values;
        for (ListWalk<ParamItem> walk(reply); walk; walk.advance())
            values[(*walk)->name.data()] = (*walk)->value.data();
        return values;
    }
    // An entry missing from the reply reads as 0, so a misspelt entry name looks the same as one
    // that was never called.
    long counter(iScsiPlugin* plugin, const char* entry)
    {
        auto values = script(plugin, {{"counters", "yes"}});
        return values.count(entry) ? std::stol(values[entry]) : 0;
    }
    std::vector<std::string> registered()
    {
        std::vector<std::string> names;
        // The names are copied under the server's lock because rescans on other threads change the
        // list. The caller gets strings and no device pointers, so the result stays valid after
        // the lock is gone.
        CritSectionLock guard(server.lock());
        for (ListWalk<iScsiDevice> walk(server.devices()); walk; walk.advance())
            names.push_back((*walk)->name().data());
        return names;
    }
    int add(const char* line)
    {
        auto command = std::make_unique<ConfCommand>();
        ConfTokenizer tokenizer(line);
        String error;
        EXPECT_EQ(command->parse(tokenizer, error), 0);
        String message;
        int result = server.add(*command, message, 0);
        // The command is kept until the fixture ends, also when the server refused it. It is moved
        // only after server.add() has returned.
        commands.push_back(std::move(command));
        return result;
    }

    // The member order counts here. The settings are reset before the server is constructed, and
    // since members go in reverse order, the server is destroyed while the log capture and the
    // commands still exist.
    struct Defaults {
        Defaults() { resetSettings(); }
    } defaults;
    LogCapture log;
    std::vector<std::unique_ptr<ConfCommand>> commands;
    iScsiServer server{""};
};

// Builds the file information in memory, so owners such as 1001 or root need neither real accounts
// nor special rights.
struct stat fileStat(mode_t mode, uid_t owner)
{
    struct stat info {};
    info.st_mode = mode;
    info.st_uid = owner;
    return info;
}

TEST(ProviderFile, OnlyFilesThatNoOtherUserCanChangeAreLoaded)
{
    const uid_t service = 1000;
    // A null problem means accepted. Write permission for the group (0775 has bit 020) or for
    // others (0757 has bit 002) is enough to refuse, even when root or the service owns the file.
    struct Case {
        mode_t mode;
        uid_t owner;
        const char* problem;
    } cases[] = {
        {S_IFREG | 0755, 0, nullptr},
        {S_IFREG | 0700, service, nullptr},
        {S_IFREG | 0755, 1001, "is owned neither by root nor by the service's user"},
        {S_IFREG | 0775, 0, "is writable by others than its owner"},
        {S_IFREG | 0757, service, "is writable by others than its owner"},
        {S_IFDIR | 0755, 0, "is not a regular file"},
    };
    for (const Case& c : cases) {
        const char* problem = providerFileProblem(fileStat(c.mode, c.owner), service);
        EXPECT_STREQ(problem ? problem : "", c.problem ? c.problem : "") << std::oct << c.mode << " " << c.owner;
    }
}

TEST(ProviderFile, OnlyFoldersThatNoOtherUserCanChangeLeadToIt)
{
    const uid_t service = 1000;
    // The sticky bit makes the difference between 01777 and 0777: in a sticky folder, users cannot
    // rename or delete entries that belong to others. A symbolic link is refused as such, even
    // when root owns it.
    struct Case {
        mode_t mode;
        uid_t owner;
        const char* problem;
    } cases[] = {
        {S_IFDIR | 0755, 0, nullptr},
        {S_IFDIR | 0700, service, nullptr},
        {S_IFDIR | 01777, 0, nullptr},
        {S_IFDIR | 0777, 0, "is writable by others than its owner"},
        {S_IFDIR | 0775, service, "is writable by others than its owner"},
        {S_IFDIR | 0755, 1001, "is owned neither by root nor by the service's user"},
        {S_IFLNK | 0777, 0, "is not a folder"},
    };
    for (const Case& c : cases) {
        const char* problem = providerFolderProblem(fileStat(c.mode, c.owner), service);
        EXPECT_STREQ(problem ? problem : "", c.problem ? c.problem : "") << std::oct << c.mode << " " << c.owner;
    }
}

TEST_F(PluginFixture, LoaderRefusesAFifoAtOnceAndAFolderOthersCanWrite)
{
    TempFolder folder;
    std::string fifo = folder.file("fifo.so");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0755), 0);
    // Opening a FIFO for reading normally blocks until someone writes to it. The load therefore
    // runs on its own thread, where a wait of 10 s can tell a refusal from a hang.
    auto loading = std::async(std::launch::async, [&] {
        String message;
        addPlugin("addplugin x -Fifo:\"" + fifo + "|0|||\"", message);
        return std::string(message.data());
    });
    bool ended = loading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the load waits for a writer";
    // If the load does hang, opening the write end for a moment lets it go on. Without that, get()
    // below would block for good.
    if (!ended)
        ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    EXPECT_EQ(loading.get(), "The provider '" + fifo + "' is not a regular file.");

    std::string open = folder.file("open");
    ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
    // The mode given to mkdir() is cut by the umask, so 0777 needs a chmod() of its own. The
    // refusal must then come from the folder and not from the copied library.
    chmod(open.c_str(), 0777);
    std::filesystem::copy_file(ProviderFolder + "ScriptProvider.so", open + "/Script.so");
    String message;
    EXPECT_EQ(addPlugin("addplugin x -Open:\"" + open + "/Script.so|0|||\"", message), 1);
    EXPECT_EQ(std::string(message.data()), "The provider '" + open + "/Script.so' lies in the folder '" + open +
                                               "', which is writable by others than its owner.");
    EXPECT_EQ(server.findPlugin("Open"), nullptr);
}

TEST_F(PluginFixture, LoaderRefusesWritableMissingAndForeignFiles)
{
    TempFolder folder;
    std::string copy = folder.file("Copy.so");
    std::filesystem::copy_file(ProviderFolder + "ScriptProvider.so", copy);
    chmod(copy.c_str(), 0775);
    Dl_info libc{};
    // Finds the C library that this process has already loaded: a real shared library that can be
    // opened, but has no provider table to offer.
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&::fclose), &libc), 0);
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {copy, "The provider '" + copy + "' is writable by others than its owner."},
        {folder.file("none.so"), "Cannot open the provider '" + folder.file("none.so") + "': "},
        {libc.dli_fname, std::string("The provider '") + libc.dli_fname + "' exports no halvexProviderTable."},
    };
    for (const Case& c : cases) {
        String message;
        EXPECT_EQ(addPlugin("addplugin x -Bad:\"" + c.path + "|0|||\"", message), 1);
        // Only the beginning is compared, because the message about a file that cannot be opened
        // goes on with a reason from the system.
        EXPECT_EQ(std::string(message.data()).substr(0, c.message.size()), c.message);
    }
    EXPECT_EQ(server.findPlugin("Bad0"), nullptr);
}

TEST_F(PluginFixture, RelativePathFromHomeDirectoryAndListedWithItsType)
{
    // The relative file name below is completed with this folder, and the list at the end shows
    // the full path.
    HomeDirectory = ProviderFolder.c_str();
    String message;
    ASSERT_EQ(addPlugin("addplugin script -Test:\"ScriptProvider.so|0|||\"", message), 0) << message.data();
    EXPECT_EQ(addPlugin("addplugin again -TEST:\"ScriptProvider.so\"", message), 1);
    EXPECT_STREQ(message.data(), "Plugin prefix 'TEST' is already taken.");
    // The lookup takes a device name and finds the plug-in whose prefix begins it, whatever the
    // case: "TEST7" leads to "Test".
    iScsiPlugin* plugin = server.findPlugin("TEST7");
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->typeName().data(), "SSC:Script");
    ConfTokenizer tokenizer("list -what:plugins");
    ConfCommand list;
    String error;
    ASSERT_EQ(list.parse(tokenizer, error), 0);
    ASSERT_EQ(server.list(list, message), 0);
    EXPECT_EQ(std::string(message.data()), "Test (SSC:Script): " + ProviderFolder + "ScriptProvider.so\n");
}


TEST_F(PluginFixture, EnumerationAddsReportedDevicesAndRemovesGoneOnesWithoutTarget)
{
    iScsiPlugin* plugin = load();
    ASSERT_NE(plugin, nullptr);
    script(plugin, {{"devices", "Test0,Test1,Test2"}});
    server.refreshDeviceList(false);
    EXPECT_EQ(registered(), (std::vector<std::string>{"Test0", "Test1", "Test2"}));
    EXPECT_TRUE(log.contains("A new device 'Test1' found."));
    // This gives Test2 a target, which is what keeps it registered at the end, when the provider
    // no longer reports it.
    ASSERT_EQ(add("add Test2 iqn.2026-12.example.halvex:t2"), 0);
    EXPECT_EQ(server.findDevice("Test2")->kind(), PluginKind);

    script(plugin, {{"enumerate", "zero"}});
    server.refreshDeviceList(false);
    EXPECT_TRUE(log.contains("EnumerateDevices() returned zero."));
    EXPECT_EQ(registered().size(), 3u);

    // Puts the enumeration back to a list, but one that points outside the answer buffer. Like the
    // zero answer before it, this must leave the three devices alone and not count as an empty
    // list.
    script(plugin, {{"enumerate", "list"}, {"answer", "outside"}});
    server.refreshDeviceList(false);
    EXPECT_TRUE(log.contains("EnumerateDevices() answered with a list outside its buffer: nothing changes."));
    EXPECT_EQ(registered().size(), 3u);

    // Test0 and Test2 both disappear from the report. Test0 has no target and is removed, while
    // Test2 is exported and stays.
    script(plugin, {{"answer", "inside"}, {"devices", "Test1"}});
    server.refreshDeviceList(false);
    EXPECT_EQ(registered(), (std::vector<std::string>{"Test1", "Test2"}));
    EXPECT_TRUE(log.contains("Device 'Test0' is removed."));
    EXPECT_FALSE(log.contains("Device 'Test2' is removed."));
}

// A device that is not exported has no handle to describe; listing it is no event.
TEST_F(PluginFixture, ListingADeviceThatIsNotExportedWritesNoLevelTwoLine)
{
    iScsiPlugin* plugin = load();
    ASSERT_NE(plugin, nullptr);
    script(plugin, {{"devices", "Test0"}});
    server.refreshDeviceList(false);
    // The capture keeps its lines, so the check that the line is absent at level 2 has to run
    // before level 3 writes it.
    LogLevel = 2;
    ConfTokenizer tokenizer("list -what:devices");
    ConfCommand list;
    String error;
    ASSERT_EQ(list.parse(tokenizer, error), 0);
    String message;
    ASSERT_EQ(server.list(list, message), 0);
    EXPECT_FALSE(log.contains("plugin->getDeviceInfo returned"));
    LogLevel = 3;
    ASSERT_EQ(server.list(list, message), 0);
    EXPECT_TRUE(log.contains("plugin->getDeviceInfo returned (0xC0000001)"));
}

// Devices come and go while two rescans run at once: neither meets a device the other deleted,
// and none is registered twice.
TEST_F(PluginFixture, ConcurrentRescansNeverMeetADeletedDevice)
{
    iScsiPlugin* plugin = load();
    ASSERT_NE(plugin, nullptr);
    // The fixture's capture is for one thread; these lines are not looked at.
    setDebugOutputSink([](const char*, int) {});
    // Every script names Test1; the first is in place before any rescan, so none can find it gone.
    script(plugin, {{"devices", "Test1"}});
    std::atomic<bool> done{false};
    // Each thread rescans 300 times through the list command, so the two overlap while the
    // reported devices change under them.
    auto rescans = [&] {
        for (int i = 0; i < 300; ++i) {
            ConfTokenizer tokenizer("list -rescan:1");
            ConfCommand list;
            String message;
            list.parse(tokenizer, message);
            server.list(list, message);
        }
    };
    std::thread flipper([&] {
        // Switches between one device (even i) and three (odd i), so Test0 and Test2 keep coming
        // and going.
        for (int i = 0; !done; ++i)
            script(plugin, {{"devices", i % 2 ? "Test0,Test1,Test2" : "Test1"}});
    });
    std::thread first(rescans);
    std::thread second(rescans);
    first.join();
    second.join();
    // Set after both rescanning threads have ended, so the list changes for as long as they run.
    // The flipper is joined before the names are read.
    done = true;
    flipper.join();
    std::vector<std::string> names = registered();
    // Sorting puts equal names side by side, which adjacent_find() needs to detect a double
    // registration.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "Test1"), names.end());
}

TEST_F(PluginFixture, ProviderFailuresAndWhatTheServiceDoes)
{
    // A failure in enumerate, create or info keeps the device out. A failing close does not: by
    // then the device has been examined, and it is registered all the same.
    struct Case {
        const char* failing;
        const char* line;
        bool registeredAfter;
    } cases[] = {
        {"enumerate", "Cannot retreive list of devices (0xc0000001).", false},
        {"create", "Failed to create 'Test0' device.", false},
        {"info", "Failed to get parameters of 'Test0' device.", false},
        {"close", "A new device 'Test0' found.", true},
    };
    for (const Case& c : cases) {
        iScsiPlugin* plugin = load();
        ASSERT_NE(plugin, nullptr);
        script(plugin, {{"devices", "Test0"}, {"fail", c.failing}});
        server.refreshDeviceList(false);
        EXPECT_TRUE(log.contains(c.line)) << c.failing;
        EXPECT_EQ(server.findDevice("Test0") != nullptr, c.registeredAfter) << c.failing;
        if (iScsiDevice* device = server.findDevice("Test0")) {
            // removeDevice() only takes the device out of the list, so it is deleted here. Both
            // happen before the plug-in that serves it is unloaded below.
            server.removeDevice(device);
            delete device;
        }
        if (std::string(c.failing) == "create" || std::string(c.failing) == "info") {
            EXPECT_TRUE(log.contains("Test for device 'Test0' failed."));
        }
        // Empties the plug-in list so that the next round can load under the prefix "Test" again;
        // otherwise it would be refused as taken. The list is changed under the server's lock.
        CritSectionLock guard(server.lock());
        const_cast<ItemList&>(server.plugins()).clear();
    }
}

TEST_F(PluginFixture, RequestsCompleteOnceWhicheverWayTheProviderEndsThem)
{
    // The last three columns are the bytes moved and the calls to the provider's allocate and
    // free. A failed allocation counts as a call but leaves nothing to free (1, 0); a failed
    // dispatch still frees its buffer (1, 1). With default buffers the provider is asked for
    // neither (0, 0). Sense key 4 is a hardware error.
    struct Case {
        const char* file;
        std::vector<std::pair<const char*, const char*>> script;
        uint8_t status;
        uint8_t senseKey;
        uint32_t transferred;
        long allocations;
        long frees;
    } cases[] = {
        {"ScriptProvider.so", {}, ScsiStatusGood, 0, 4096, 1, 1},
        {"ScriptProvider.so", {{"complete", "async"}}, ScsiStatusGood, 0, 4096, 1, 1},
        {"ScriptProvider.so", {{"fail", "dispatch"}}, ScsiStatusCheckCondition, 4, 0, 1, 1},
        {"ScriptProvider.so", {{"fail", "allocate"}}, ScsiStatusCheckCondition, 4, 0, 1, 0},
        {"ScriptProviderDefaultBuffers.so", {}, ScsiStatusGood, 0, 4096, 0, 0},
    };
    for (const Case& c : cases) {
        iScsiPlugin* plugin = load(c.file);
        ASSERT_NE(plugin, nullptr);
        script(plugin, c.script);
        iScsiSscDevice device(&server, plugin, "Test0", ItemList());
        ASSERT_TRUE(device.open());
        PluginTask task;
        task.start(4096);
        device.prepare(task);
        // If allocating failed, prepare() has already ended the request and the status is no
        // longer pending. It must not be dispatched then, so the test records the completion in
        // place of the device.
        if (task.sscRequest().m_sscStatus == SSC_STATUS_PENDING)
            device.dispatch(task);
        else
            task.dispatchCompleted();
        EXPECT_EQ(task.waitForCompletions(1), 1) << c.file;
        SscRequest& request = task.sscRequest();
        EXPECT_EQ(request.m_scsiStatus, c.status);
        EXPECT_EQ(task.senseKey(), c.senseKey);
        EXPECT_EQ(request.m_transferLength, c.transferred);
        if (c.transferred) {
            // The last of the 4096 bytes, to show that the provider filled the buffer to its end.
            EXPECT_EQ(static_cast<uint8_t*>(request.m_DataBuffers.Buffers[0].Ptr)[4095], 'T');
        }
        // The data is checked before this call, because complete() returns the buffers. The free
        // counter is read after it for the same reason.
        device.complete(task);
        EXPECT_EQ(request.m_DataBuffers.Count, 0u);
        EXPECT_EQ(counter(plugin, "allocate"), c.allocations);
        EXPECT_EQ(counter(plugin, "free"), c.frees);
        device.close();
        CritSectionLock guard(server.lock());
        const_cast<ItemList&>(server.plugins()).clear();
    }
    EXPECT_TRUE(log.contains("SscPort_Dispatch() returned status (0xc0000001)."));
    EXPECT_TRUE(log.contains("Failed to allocate buffer(s), status (0xc0000001)."));
}

// A provider that leaves part of a read unfilled never sends an earlier command's data.
TEST_F(PluginFixture, DefaultBuffersReachAProviderZeroed)
{
    iScsiPlugin* plugin = load("ScriptProviderDefaultBuffers.so");
    ASSERT_NE(plugin, nullptr);
    iScsiSscDevice device(&server, plugin, "Test0", ItemList());
    ASSERT_TRUE(device.open());
    // The heap hands a block of one size back first, so the next buffer lies where this one did.
    void* earlier = std::malloc(4096);
    // A visible pattern: if the next buffer reuses this block without being cleared, the count of
    // zero bytes falls short of 4096.
    std::memset(earlier, 0xAA, 4096);
    std::free(earlier);
    PluginTask task;
    task.start(4096);
    device.prepare(task);
    ASSERT_EQ(task.sscRequest().m_DataBuffers.Count, 1u);
    const auto* bytes = static_cast<const uint8_t*>(task.sscRequest().m_DataBuffers.Buffers[0].Ptr);
    // Counted between prepare() and dispatch(), since the provider writes its own data into the
    // buffer once the request is dispatched.
    EXPECT_EQ(std::count(bytes, bytes + 4096, 0), 4096);
    device.dispatch(task);
    EXPECT_EQ(task.waitForCompletions(1), 1);
    device.complete(task);
    device.close();
}

// A request still out when its device closes keeps the provider's device open until its
// buffers are back: the provider never sees a handle after closing it.
TEST_F(PluginFixture, ProviderDeviceClosesOnlyAfterItsLastRequest)
{
    iScsiPlugin* plugin = load();
    ASSERT_NE(plugin, nullptr);
    iScsiSscDevice device(&server, plugin, "Test0", ItemList());
    ASSERT_TRUE(device.open());
    PluginTask task;
    task.start(512);
    device.prepare(task);
    device.dispatch(task);
    // Closed without complete(), so the task still holds the device and its buffers. The close
    // counter has to stay at 0 here.
    device.close();
    EXPECT_EQ(counter(plugin, "close"), 0);
    // Dropping the task's hold returns the buffers and, as it was the last hold, also closes the
    // provider's device.
    task.releaseDeviceHold();
    EXPECT_EQ(counter(plugin, "free"), 1);
    EXPECT_EQ(counter(plugin, "close"), 1);
}

TEST_F(PluginFixture, ControlRepliesOfEverySize)
{
    // The status is 0 where device.control() should succeed. A reply of "4" succeeds with no items
    // and a log line, "8" fails because its pairs do not fit, and "200000" still brings both
    // items.
    struct Case {
        const char* reply;
        uint32_t status;
        size_t items;
        const char* line;
    } cases[] = {
        {"-1", 0, 2, nullptr},
        {"4", 0, 0, "Empty control response."},
        {"8", 1, 0, "ControlRequest() answered with pairs outside its reply."},
        {"200000", 0, 2, nullptr},
    };
    iScsiPlugin* plugin = load();
    ASSERT_NE(plugin, nullptr);
    iScsiSscDevice device(&server, plugin, "Test0", ItemList());
    ASSERT_TRUE(device.open());
    for (const Case& c : cases) {
        script(plugin, {{"reply", c.reply}});
        ItemList request;
        request.append(new ParamItem("word", "x"));
        ItemList reply;
        // This request goes to the plug-in with a null device handle. It has to succeed in all
        // four cases, even with "8", where the device's request below fails.
        EXPECT_EQ(plugin->controlRequest(nullptr, request, reply), 0u);
        // Emptied so that the item count below covers just the device's reply.
        reply.clear();
        EXPECT_EQ(device.control(request, reply), c.status == 0) << c.reply;
        EXPECT_EQ(size_t(reply.count()), c.items) << c.reply;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line));
        }
    }
    script(plugin, {{"reply", "-1"}, {"answer", "outside"}});
    ItemList request;
    ItemList reply;
    EXPECT_FALSE(device.control(request, reply));
    EXPECT_TRUE(log.contains("ControlRequest() answered with pairs outside its reply."));
    script(plugin, {{"answer", "inside"}, {"fail", "control"}});
    EXPECT_FALSE(device.control(request, reply));
    EXPECT_TRUE(log.contains("ControlRequest() failed (err: 0xc0000001)"));
    device.close();
}

// A release lets go of the request held before it, though a new hold follows at once.
TEST_F(PluginFixture, AHoldRightAfterAReleaseKeepsNoEarlierRequest)
{
    iScsiPlugin* plugin = load();
    ASSERT_NE(plugin, nullptr);
    iScsiSscDevice device(&server, plugin, "Test0", ItemList());
    ASSERT_TRUE(device.open());
    script(plugin, {{"hold", "600000"}});
    // The held request blocks its caller, so it runs on a thread of its own while this one scripts
    // the release.
    auto held = std::async(std::launch::async, [&] {
        ItemList request;
        ItemList reply;
        return device.control(request, reply);
    });
    // Polls for up to 30 s (3000 times 10 ms) until the request is inside the provider; a release
    // sent earlier would find nothing to let go. The polling itself also uses control messages,
    // yet the count is expected to be 1, so those sent without a device are not included.
    for (int tries = 0; tries < 3000 && counter(plugin, "control") == 0; ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(counter(plugin, "control"), 1) << "the request did not reach the provider";
    // Release and new hold travel in one message, so the waiting request may wake up when the new
    // hold is already in force. It still has to notice that its own hold has ended.
    script(plugin, {{"release", "yes"}, {"hold", "600000"}});
    EXPECT_EQ(held.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the release was lost";
    // Ends the second hold, and also frees the request if the first release was lost, so that
    // get() below can return.
    script(plugin, {{"release", "yes"}});
    EXPECT_TRUE(held.get());
    device.close();
}


// "tarnel" wraps each disk into a device of the image provider that serves the disk's image.
TEST_F(PluginFixture, TarnelExportWrapsEachDiskIntoAnImageDevice)
{
    TempFolder folder;
    std::vector<uint8_t> image(64 * 512);
    // i * 7 alone repeats every 256 bytes and would make all blocks equal. Adding the block number
    // tells them apart: block 0 begins with 0, and block 1 with 3584 + 1, which is 1 in a byte.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7 + i / 512);
    folder.write("disk.raw", image);
    folder.write("drives.conf", std::string("PhysicalDrive0 disk disk.raw\n"));
    // The image provider finds its drive table through this variable. It belongs to the whole
    // process, so it is removed at the end of the test.
    setenv("HALVEX_DRIVES", folder.file("drives.conf").c_str(), 1);
    ScriptedDrives drives;
    drives.drives = {
        {"\\\\.\\D:", "SPTI:CD/DVD", "CD DRIVE", 0, 0},
        {"\\\\.\\PhysicalDrive0", "SPTI:Disk", "DISK", 1, 0},
    };
    server.setDeviceSource(&drives);
    String message;
    ASSERT_EQ(addPlugin("addplugin image -Tarnel:\"" + ProviderFolder + "ImageDiskProvider.so|0|||\"", message), 0)
        << message.data();

    ConfTokenizer tokenizer("list -what:plugins");
    ConfCommand list;
    String error;
    ASSERT_EQ(list.parse(tokenizer, error), 0);
    ASSERT_EQ(server.list(list, message), 0);
    EXPECT_EQ(std::string(message.data()), "Tarnel (SSC:Disk): " + ProviderFolder + "ImageDiskProvider.so\n");

    // The order matters: the "rw" round changes the first block of the image file, and the "ro"
    // round then reads the same file and must find that change.
    for (const char* mode : {"rw", "ro"}) {
        AutoExportDevices = "TARNEL";
        AutoExportMode = mode;
        server.discoverDevices();
        iScsiDevice* device = server.findDevice("Tarnel0");
        ASSERT_NE(device, nullptr) << mode;
        ASSERT_NE(device->target(), nullptr);
        EXPECT_EQ(device->kind(), PluginKind);
        EXPECT_STREQ(device->typeText().data(), "SSC:Disk");
        // The CD drive is registered too but stays without a target, as "tarnel" exports disks.
        EXPECT_EQ(server.findDevice("\\\\.\\D:")->target(), nullptr);
        EXPECT_TRUE(log.contains("Exporting device '\\\\.\\PhysicalDrive0': 'SPTI:Disk'..."));

        PluginTask task;
        task.run(*device->target(), {0, 0, 0, 0, 0, 0}, 0, 0);   // takes the power-on unit attention
        // READ(10) from block 0; bytes 7 and 8 hold the block count, 64, so 64 * 512 = 32768 bytes
        // come back and must equal the whole image.
        EXPECT_EQ(task.run(*device->target(), {0x28, 0, 0, 0, 0, 0, 0, 0, 64, 0}, SSC_DATA_IN, 64 * 512), image);
        EXPECT_EQ(task.sscRequest().m_scsiStatus, ScsiStatusGood);
        std::vector<uint8_t> zeros(512);
        // WRITE(10) of a single block of zeros at block 0. In the pattern only byte 0 and a few
        // others of that block are zero, so a write that goes through is visible in the next read.
        task.run(*device->target(), {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SSC_DATA_OUT, 512, zeros);
        if (std::string(mode) == "ro") {
            EXPECT_EQ(task.sscRequest().m_scsiStatus, ScsiStatusCheckCondition);
            // Sense key 7 with code 0x27 reports a write-protected medium.
            EXPECT_EQ(task.senseKey(), 7);
            EXPECT_EQ(task.asc(), 0x27);
        } else {
            EXPECT_EQ(task.sscRequest().m_scsiStatus, ScsiStatusGood);
            // The expected image follows the write that was accepted. In the "ro" round it stays
            // unchanged, so the read below also proves that the refused write left the data alone.
            std::memcpy(image.data(), zeros.data(), zeros.size());
        }
        EXPECT_EQ(task.run(*device->target(), {0x28, 0, 0, 0, 0, 0, 0, 0, 64, 0}, SSC_DATA_IN, 64 * 512), image);
        String removed;
        ConfCommand remove;
        // Removed by its object id, so that the next round can wrap the disk under the name
        // Tarnel0 again.
        ASSERT_EQ(server.remove(objectIdOf(device), remove, removed), 0) << removed.data();
    }
    unsetenv("HALVEX_DRIVES");
}

// The provider's own names added while rescans run: each name stays one registration. A double
// would outlive its provider's report, since a rescan never removes a device with a target.
TEST_F(PluginFixture, AddsBesideRescansRegisterEachNameOnce)
{
    iScsiPlugin* plugin = load();
    ASSERT_NE(plugin, nullptr);
    // The fixture's capture is for one thread; these lines are not looked at.
    setDebugOutputSink([](const char*, int) {});
    // The rescan registers from the front of a long list; the adds take the last names, which
    // that rescan has noted as missing and reaches only after them.
    constexpr int Reported = 2000;
    constexpr int Adds = 100;
    std::string names;
    // Builds "Test0,Test1," and so on up to Test1999, with no comma in front of the first name.
    for (int i = 0; i < Reported; ++i)
        names += (i ? ",Test" : "Test") + std::to_string(i);
    script(plugin, {{"devices", names.c_str()}});
    std::atomic<bool> done{false};
    std::thread rescans([&] {
        while (!done)
            server.refreshDeviceList(false);
    });
    // Waits, for about a second or a little more, until the first rescan has registered something.
    // The adds then start while that rescan is still working through its list.
    for (int wait = 0; registered().empty() && wait < 10000; ++wait)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Runs from Test1999 down to Test1900, away from the rescan that comes from the front.
    for (int i = Reported - 1; i >= Reported - Adds; --i) {
        std::string line = "add Test" + std::to_string(i) + " iqn.2026-12.example.halvex:t" + std::to_string(i);
        EXPECT_EQ(add(line.c_str()), 0) << line;
    }
    // The rescanning thread has to end before the last refresh, so that the final list comes from
    // one rescan alone.
    done = true;
    rescans.join();
    script(plugin, {{"devices", ""}});
    server.refreshDeviceList(false);
    std::vector<std::string> left = registered();
    std::sort(left.begin(), left.end());
    // unique() moves the distinct names of the sorted list to the front, and the rest are doubles:
    // 102 entries with 100 distinct names give 2.
    const size_t doubles = left.size() - size_t(std::unique(left.begin(), left.end()) - left.begin());
    std::printf("doubles after %d adds beside rescans: %zu\n", Adds, doubles);
    EXPECT_EQ(doubles, 0u);
    // Also catches a lost add: apart from doubles, exactly the 100 devices that were given a
    // target may remain.
    EXPECT_EQ(left.size(), size_t(Adds) + doubles);
}

// Whichever of two nested prefixes comes second is refused: the shorter would take the longer's
// devices, and each rescan would remove them.
TEST_F(PluginFixture, NestedPrefixesAreRefusedInEitherOrder)
{
    const struct {
        const char* first;
        const char* second;
        const char* message;
    } cases[] = {
        {"Test", "TestX", "Plugin prefix 'TestX' is already taken."},
        {"TestX", "test", "Plugin prefix 'test' begins the loaded prefix 'TestX'."},
        {"Test", "TEST", "Plugin prefix 'TEST' is already taken."},
    };
    for (const auto& c : cases) {
        auto line = [](const char* prefix) {
            return std::string("addplugin script -") + prefix + ":\"" + ProviderFolder + "ScriptProvider.so|0|||\"";
        };
        String message;
        ASSERT_EQ(addPlugin(line(c.first), message), 0) << message.data();
        EXPECT_EQ(addPlugin(line(c.second), message), 1) << c.first << " then " << c.second;
        EXPECT_STREQ(message.data(), c.message);
        // The lock lasts until the end of the round and is free again before the next addPlugin().
        CritSectionLock guard(server.lock());
        // The refused plug-in must not stay in the list beside the first one.
        EXPECT_EQ(server.plugins().count(), 1) << c.first << " then " << c.second;
        const_cast<ItemList&>(server.plugins()).clear();
    }
    String message;
    // Both prefixes are on one line, so the check also has to see a plug-in that the same command
    // has just loaded: "Test" begins with "Tes".
    EXPECT_EQ(addPlugin("addplugin script -Tes:\"" + ProviderFolder + "ScriptProvider.so|0|||\" -Test:\"" +
                            ProviderFolder + "ScriptProvider.so|0|||\"",
                        message),
              1);
    EXPECT_STREQ(message.data(), "Plugin prefix 'Test' is already taken.");
}

// A minimal session: its descriptor is zero except for the size, which is set before a target can
// see it.
class TestSession : public SessionLink {
public:
    TestSession() { m_descriptor.size = sizeof m_descriptor; }
    const HxSessionDescriptor& deviceSession() const override { return m_descriptor; }

private:
    HxSessionDescriptor m_descriptor{};
};

// A session that ends reaches the provider as its start did: one unregister for each register.
TEST_F(PluginFixture, TheEndOfASessionReachesTheProvider)
{
    iScsiPlugin* plugin = load();
    ASSERT_NE(plugin, nullptr);
    ASSERT_EQ(add("add Test0 iqn.2026-12.example.halvex:t0"), 0);
    iScsiTarget* target = server.findDevice("Test0")->target();
    ASSERT_NE(target, nullptr);
    // The counters add up over the rounds: in round 2, register is 2 while unregister is still 1
    // until the session closes. The session object is closed before its scope ends, as the target
    // holds a pointer to it.
    for (int round = 1; round <= 2; ++round) {
        TestSession session;
        ASSERT_TRUE(target->openSession(&session));
        EXPECT_EQ(counter(plugin, "register"), round);
        EXPECT_EQ(counter(plugin, "unregister"), round - 1);
        target->closeSession(&session, NexusKey());
        EXPECT_EQ(counter(plugin, "unregister"), round);
        EXPECT_EQ(target->openSessions(), 0u);
    }
}

// A plug-in device that the server refuses is closed again at its provider and never registered.
TEST_F(PluginFixture, ADeviceTheServerRefusesIsClosedAndLeftOut)
{
    iScsiPlugin* plugin = load();
    ASSERT_NE(plugin, nullptr);
    // Makes the server refuse the script provider's device after it has been created at the
    // provider. The counters below must therefore show one close for the one create.
    AllowOnlyRecordableCd = true;
    script(plugin, {{"devices", "Test0"}});
    server.refreshDeviceList(false);
    EXPECT_EQ(server.findDevice("Test0"), nullptr);
    EXPECT_TRUE(log.contains("*ERROR* the device 'Test0' is not allowed by the server."));
    EXPECT_EQ(counter(plugin, "create"), 1);
    EXPECT_EQ(counter(plugin, "close"), 1);
    AllowOnlyRecordableCd = false;
    // A refusal is not remembered: once the setting is off, the same device is accepted at the
    // next rescan.
    server.refreshDeviceList(false);
    EXPECT_NE(server.findDevice("Test0"), nullptr);
}

// The first 8 bytes of the device's first block, as an initiator reads them.
std::string firstBytes(iScsiTarget& target)
{
    PluginTask task;
    task.run(target, {0, 0, 0, 0, 0, 0}, 0, 0);   // takes the power-on unit attention
    std::vector<uint8_t> data = task.run(target, {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SSC_DATA_IN, 512);
    // A failed read gives no data, and the minimum then makes this an empty string instead of
    // reading past the end.
    return std::string(data.begin(), data.begin() + std::min<size_t>(data.size(), 8));
}

// A name that automatic export would wrap into is taken: the disk gets the next free name, and
// the device that holds the name keeps its own file.
TEST_F(PluginFixture, TarnelExportSkipsAWrapNameInUse)
{
    TempFolder folder;
    // The two images are filled with different letters, so the first bytes tell which file a
    // device really serves.
    folder.write("disk.raw", std::string(64 * 512, 'w'));
    std::string other = folder.write("other.raw", std::string(64 * 512, 'o'));
    folder.write("drives.conf", std::string("PhysicalDrive0 disk disk.raw\n"));
    setenv("HALVEX_DRIVES", folder.file("drives.conf").c_str(), 1);
    ScriptedDrives drives;
    drives.drives = {{"\\\\.\\PhysicalDrive0", "SPTI:Disk", "DISK", 1, 0}};
    server.setDeviceSource(&drives);
    String message;
    ASSERT_EQ(addPlugin("addplugin image -Tarnel:\"" + ProviderFolder + "ImageDiskProvider.so|0|||\"", message), 0)
        << message.data();
    // Takes the name Tarnel0 with another file before the automatic export looks for a name.
    ASSERT_EQ(add(("add Tarnel0 iqn.2026-12.example.halvex:other -file:\"" + other + "\"").c_str()), 0);

    AutoExportDevices = "tarnel";
    server.discoverDevices();
    unsetenv("HALVEX_DRIVES");
    iScsiDevice* wrapped = server.findDevice("Tarnel1");
    ASSERT_NE(wrapped, nullptr);
    ASSERT_NE(wrapped->target(), nullptr);
    EXPECT_EQ(firstBytes(*wrapped->target()), "wwwwwwww");
    EXPECT_EQ(firstBytes(*server.findDevice("Tarnel0")->target()), "oooooooo");
    // The single disk is wrapped once, under the first free name.
    EXPECT_EQ(server.findDevice("Tarnel2"), nullptr);
}

// An image of a listed folder swapped for a link out of it after its check (a user who may
// write in the folder): the device is served nothing, and the file the link names is neither
// read nor written. A link that stays inside the folder still serves.
TEST_F(PluginFixture, AnImageSwappedForALinkOutOfItsFolderIsNeverServed)
{
    TempFolder images;
    TempFolder elsewhere;
    std::string accepted = images.write("disk.img", std::string(64 * 512, 'd'));
    images.write("other.img", std::string(64 * 512, 'i'));
    const std::string secret(64 * 512, 's');
    std::string outside = elsewhere.write("secret.img", secret);
    // Only this folder is listed; the secret file lies in a second temporary folder outside it.
    ImageFolders = images.path().c_str();
    String message;
    ASSERT_EQ(addPlugin("addplugin image -Tarnel:\"" + ProviderFolder + "ImageDiskProvider.so|0|||\"", message), 0)
        << message.data();
    auto addImage = [&](const char* name, const std::string& file) {
        std::string line = "add " + std::string(name) + " iqn.2026-12.example.halvex:" + name;
        line += " -file:\"" + file + "\"";
        return add(line.c_str());
    };
    // The path is accepted and served while it is still a regular file, which shows that the later
    // refusal is due to the swap.
    ASSERT_EQ(addImage("Tarnel0", accepted), 0);
    EXPECT_EQ(firstBytes(*server.findDevice("Tarnel0")->target()), "dddddddd");

    // The path stays the same, but now it names a link to the secret file.
    ASSERT_EQ(unlink(accepted.c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), accepted.c_str()), 0);
    // The next start opens the device anew from the same path.
    EXPECT_NE(addImage("Tarnel1", accepted), 0);
    // Entered only if a device was exported in spite of the refusal. It then reads and writes
    // through the link, so the comparison of the secret file below would show the damage.
    if (iScsiDevice* swapped = server.findDevice("Tarnel1"); swapped && swapped->target()) {
        std::string read = firstBytes(*swapped->target());
        PluginTask task;
        const std::vector<uint8_t> block(512, 'W');
        task.run(*swapped->target(), {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0}, SSC_DATA_OUT, 512, block);
        std::printf("through the swapped image: read '%s', write status 0x%02x\n", read.c_str(),
                    task.sscRequest().m_scsiStatus);
    }
    // Reads the secret file directly from disk and compares all of it, so a single changed block
    // is noticed.
    std::ifstream file(outside, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), secret);
    EXPECT_TRUE(log.contains("Device test failed for 'Tarnel1'."));

    // The link text is relative and is resolved from the folder that holds the link, so it leads
    // to other.img in the same listed folder.
    ASSERT_EQ(symlink("other.img", images.file("inside.img").c_str()), 0);
    ASSERT_EQ(addImage("Tarnel2", images.file("inside.img")), 0);
    EXPECT_EQ(firstBytes(*server.findDevice("Tarnel2")->target()), "iiiiiiii");
}

}
