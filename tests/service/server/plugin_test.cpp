#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "../config/ConfTestSupport.h"
#include "../platform/TempFolder.h"
#include "ConfCommand.h"
#include "ConfTokenizer.h"
#include "ProviderLibrary.h"
#include "RunOptions.h"
#include "ScsiTaskLink.h"
#include "iScsiPlugin.h"
#include "iScsiServer.h"
#include "iScsiSscDevice.h"
#include "iScsiTarget.h"

namespace {

const std::string ProviderFolder = std::string(HALVEX_BINARY_DIR) + "/service/providers/";

// A task whose completion may arrive on any thread.
class PluginTask : public ScsiTaskLink {
public:
    ~PluginTask() { m_request.reset(); }
    SscRequest& sscRequest() override { return m_request; }
    uint8_t* senseArea() override { return m_sense; }
    const NexusKey& nexus() const override { return m_nexus; }
    void dispatchCompleted() override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        ++m_completions;
        m_done.notify_all();
    }
    int waitForCompletions(int count)
    {
        std::unique_lock<std::mutex> guard(m_lock);
        m_done.wait_for(guard, std::chrono::seconds(10), [&] { return m_completions >= count; });
        return m_completions;
    }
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
    ~PluginFixture() override { HomeDirectory = String(); }

    int addPlugin(const std::string& line, String& message)
    {
        auto command = std::make_unique<ConfCommand>();
        ConfTokenizer tokenizer(line.c_str());
        String error;
        EXPECT_EQ(command->parse(tokenizer, error), 0) << line;
        return server.addPlugin(*command, message);
    }
    iScsiPlugin* load(const char* file = "ScriptProvider.so")
    {
        String message;
        EXPECT_EQ(addPlugin(std::string("addplugin test -Test:\"") + ProviderFolder + file + "|0|||\"", message), 0)
            << message.data();
        iScsiPlugin* plugin = server.findPlugin("Test");
        if (plugin)
            script(plugin, {{"reset", "yes"}});
        return plugin;
    }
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
    long counter(iScsiPlugin* plugin, const char* entry)
    {
        auto values = script(plugin, {{"counters", "yes"}});
        return values.count(entry) ? std::stol(values[entry]) : 0;
    }
    std::vector<std::string> registered()
    {
        std::vector<std::string> names;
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
        commands.push_back(std::move(command));
        return result;
    }

    struct Defaults {
        Defaults() { resetSettings(); }
    } defaults;
    LogCapture log;
    std::vector<std::unique_ptr<ConfCommand>> commands;
    iScsiServer server{""};
};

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

TEST_F(PluginFixture, LoaderRefusesWritableMissingAndForeignFiles)
{
    TempFolder folder;
    std::string copy = folder.file("Copy.so");
    std::filesystem::copy_file(ProviderFolder + "ScriptProvider.so", copy);
    chmod(copy.c_str(), 0775);
    Dl_info libc{};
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
        EXPECT_EQ(std::string(message.data()).substr(0, c.message.size()), c.message);
    }
    EXPECT_EQ(server.findPlugin("Bad0"), nullptr);
}

TEST_F(PluginFixture, RelativePathFromHomeDirectoryAndListedWithItsType)
{
    HomeDirectory = ProviderFolder.c_str();
    String message;
    ASSERT_EQ(addPlugin("addplugin script -Test:\"ScriptProvider.so|0|||\"", message), 0) << message.data();
    EXPECT_EQ(addPlugin("addplugin again -TEST:\"ScriptProvider.so\"", message), 1);
    EXPECT_STREQ(message.data(), "Plugin prefix 'TEST' is already taken.");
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

}
