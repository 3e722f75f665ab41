#include "BoundedInitiator.h"
#include "DeviceRecords.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Local calls that wait at a gate until the test opens it, as a stopped pellan keeps them.
class GatedInitiator : public CInitiator {
public:
    void Close()
    {
        std::lock_guard guard(m_lock);
        m_open = false;
    }
    void Open()
    {
        std::lock_guard guard(m_lock);
        m_open = true;
        m_opened.notify_all();
    }

    uint32_t UpStartEx(const void*, uint32_t) override { return 0; }
    uint32_t GetVersion(uint32_t*, uint32_t, uint32_t*) override { return 0; }
    uint32_t DeviceListQueryLocal(void* buffer, uint32_t size, uint32_t* count, uint32_t* status) override
    {
        {
            std::lock_guard guard(m_lock);
            m_listThreads.push_back(std::this_thread::get_id());
        }
        Pass();
        DeviceEntry entry = MakeDeviceEntry(0, 4, "TargetName=iqn.2026-12.example.halvex:pc1.spti:cddvd.e");
        const uint32_t one = 1;
        std::memcpy(buffer, &one, sizeof one);
        if (size >= sizeof one + sizeof entry)
            std::memcpy(static_cast<char*>(buffer) + sizeof one, &entry, sizeof entry);
        *count = one;
        *status = 0;
        return 0;
    }
    uint32_t DeviceListQueryRemote(const char*, void*, uint32_t, uint32_t*, uint32_t*) override { return 4; }
    uint32_t DeviceAddRemoteEx(const char*, uint32_t, const char*, uint32_t*, uint32_t, uint32_t*) override { return 4; }
    uint32_t DeviceRemove(uint32_t, uint32_t* status) override
    {
        ++removes;
        *status = 0;
        return 0;
    }
    uint32_t GetDeviceLetter(uint32_t, char* letter, uint32_t* status) override
    {
        Pass();
        *letter = 'E';
        *status = 0;
        return 0;
    }
    uint32_t GetDeviceInformation(uint32_t, uint32_t* type, char* name, uint32_t nameSize, char* portal,
                                  uint32_t portalSize, char* label, uint32_t labelSize, uint32_t* status) override
    {
        Pass();
        *type = REMOTE_DEVICE_TYPE;
        std::strncpy(name, "the name", nameSize - 1);
        std::strncpy(portal, "192.0.2.1:9260", portalSize - 1);
        std::strncpy(label, "TESTDISC", labelSize - 1);
        *status = 0;
        return 0;
    }

    std::atomic<int> localCalls{0};
    std::atomic<int> removes{0};
    bool ListedOn(std::thread::id thread)
    {
        std::lock_guard guard(m_lock);
        return std::find(m_listThreads.begin(), m_listThreads.end(), thread) != m_listThreads.end();
    }

private:
    void Pass()
    {
        ++localCalls;
        std::unique_lock guard(m_lock);
        m_opened.wait_for(guard, 20s, [this] { return m_open; });
    }

    std::mutex m_lock;
    std::condition_variable m_opened;
    bool m_open = true;
    std::vector<std::thread::id> m_listThreads;
};

struct Answers {
    uint32_t listResult;
    std::vector<DeviceEntry> list;
    uint32_t letterResult;
    char letter;
    uint32_t informationResult;
    std::string label;
};

Answers askAll(CInitiator& initiator)
{
    Answers answers{};
    auto buffer = std::make_unique<DeviceListBuffer>();
    buffer->fill(0);
    uint32_t count = 0;
    uint32_t status = 0;
    answers.listResult = initiator.DeviceListQueryLocal(buffer->data(), DeviceListBufferSize, &count, &status);
    answers.list = RecordsOf(*buffer, CountOf(*buffer));
    answers.letterResult = initiator.GetDeviceLetter(4, &answers.letter, &status);
    uint32_t type = 0;
    char text[MORVIK_TEXT_SIZE] = {};
    char label[MORVIK_TEXT_SIZE] = {};
    answers.informationResult =
        initiator.GetDeviceInformation(4, &type, text, sizeof text, text, sizeof text, label, sizeof label, &status);
    answers.label = label;
    return answers;
}

TEST(BoundedInitiatorTest, AnswersInTimeComeBackAsTheLibraryGaveThem)
{
    GatedInitiator library;
    CBoundedInitiator initiator(library, 10s);
    Answers answers = askAll(initiator);
    EXPECT_EQ(answers.listResult, 0u);
    ASSERT_EQ(answers.list.size(), 1u);
    EXPECT_EQ(answers.list[0].targetId, 4u);
    EXPECT_EQ(NameOf(answers.list[0]), "TargetName=iqn.2026-12.example.halvex:pc1.spti:cddvd.e");
    EXPECT_EQ(answers.letterResult, 0u);
    EXPECT_EQ(answers.letter, 'E');
    EXPECT_EQ(answers.informationResult, 0u);
    EXPECT_EQ(answers.label, "TESTDISC");
}

// A stopped pellan: the first local call runs out of its time, the next fail at once without
// asking, other calls still pass; once the late call has come back, the local calls ask again.
TEST(BoundedInitiatorTest, ALateCallMakesTheNextFailAtOnceUntilItComesBack)
{
    GatedInitiator library;
    CBoundedInitiator initiator(library, 100ms);
    library.Close();
    Answers late = askAll(initiator);
    EXPECT_EQ(late.listResult, uint32_t(MORVIK_ERROR_TIMEOUT));
    EXPECT_TRUE(late.list.empty()) << "the caller's buffer is not written by a late call";
    EXPECT_EQ(late.letterResult, uint32_t(MORVIK_ERROR_TIMEOUT));
    EXPECT_EQ(late.informationResult, uint32_t(MORVIK_ERROR_TIMEOUT));
    EXPECT_EQ(library.localCalls.load(), 1) << "only the first asked";
    uint32_t status = 0;
    EXPECT_EQ(initiator.DeviceRemove(4, &status), 0u);
    EXPECT_EQ(library.removes.load(), 1);

    library.Open();
    Answers answered = askAll(initiator);
    for (int i = 0; i < 200 && answered.listResult != 0; ++i) {
        std::this_thread::sleep_for(10ms);
        answered = askAll(initiator);
    }
    EXPECT_EQ(answered.listResult, 0u);
    EXPECT_EQ(answered.list.size(), 1u);
    EXPECT_EQ(answered.letter, 'E');
    EXPECT_EQ(answered.label, "TESTDISC");
}

// The mount's worker checks for a duplicate through the local list: with pellan stopped past the
// main thread's bound, the worker's call still waits for the answer, on its own thread.
TEST(BoundedInitiatorTest, AWorkersCallsKeepTheLibrarysOwnTimeOut)
{
    GatedInitiator library;
    CBoundedInitiator initiator(library, 100ms);
    library.Close();
    Answers worker{};
    std::thread::id workerThread;
    std::thread mount([&] {
        workerThread = std::this_thread::get_id();
        worker = askAll(initiator);
    });
    for (int i = 0; i < 2000 && library.localCalls.load() == 0; ++i)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(library.localCalls.load(), 1);
    EXPECT_EQ(askAll(initiator).listResult, uint32_t(MORVIK_ERROR_TIMEOUT)) << "the main thread's own bound";
    library.Open();
    mount.join();
    EXPECT_TRUE(library.ListedOn(workerThread)) << "the worker's call went straight to the library";
    EXPECT_EQ(worker.listResult, 0u);
    ASSERT_EQ(worker.list.size(), 1u);
    EXPECT_EQ(worker.list[0].targetId, 4u);
    EXPECT_EQ(worker.letterResult, 0u);
    EXPECT_EQ(worker.letter, 'E');
    EXPECT_EQ(worker.label, "TESTDISC");
}

}
