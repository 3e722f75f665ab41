#include "QtTestApp.h"
#include "SingleInstance.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr int WakeTimeoutMs = 5000;

// Runs the wake-up on its own thread while this one serves the first instance's socket.
bool wakeWhileServing(SingleInstance& second)
{
    auto woken = std::async(std::launch::async, [&] { return second.WakeFirst(WakeTimeoutMs); });
    while (woken.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        QCoreApplication::processEvents();
    return woken.get();
}

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testApplication();
        ASSERT_TRUE(m_folder.isValid());
    }

    QTemporaryDir m_folder;
    const QString m_name = "instance";
};

TEST_F(InstanceTest, SecondInstanceWakesTheFirstAndWaitsForIt)
{
    int wakes = 0;
    SingleInstance first(m_folder.path(), m_name);
    ASSERT_TRUE(first.Claim([&] { ++wakes; }));
    SingleInstance second(m_folder.path(), m_name);
    EXPECT_FALSE(second.Claim([] { ADD_FAILURE() << "a second instance must not be woken"; }));
    EXPECT_TRUE(wakeWhileServing(second));
    EXPECT_EQ(wakes, 1);
}

TEST_F(InstanceTest, FirstThatDoesNotAnswerLetsTheWakeUpTimeOut)
{
    SingleInstance first(m_folder.path(), m_name);
    ASSERT_TRUE(first.Claim([] {}));
    SingleInstance second(m_folder.path(), m_name);
    // Nobody serves the first's socket here: the wake-up must end by its time-out.
    EXPECT_FALSE(second.WakeFirst(200));
}

// A socket file left by a crashed instance, with no lock held, does not stop a new first one.
TEST_F(InstanceTest, LeftoverSocketWithoutLockIsTakenOver)
{
    const QString path = m_folder.path() + "/" + m_name;
    int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(stale, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.toUtf8().constData(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(stale);
    ASSERT_TRUE(QFile::exists(path));

    int wakes = 0;
    SingleInstance first(m_folder.path(), m_name);
    ASSERT_TRUE(first.Claim([&] { ++wakes; }));
    SingleInstance second(m_folder.path(), m_name);
    EXPECT_TRUE(wakeWhileServing(second));
    EXPECT_EQ(wakes, 1);
}

TEST_F(InstanceTest, NoPlaceForTheLockLetsTheProgramRunUnguarded)
{
    QFile blocker(m_folder.path() + "/file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    SingleInstance instance(blocker.fileName(), m_name);
    EXPECT_TRUE(instance.Claim([] {}));
}

TEST_F(InstanceTest, ReleasedInstanceLeavesTheNameFree)
{
    {
        SingleInstance first(m_folder.path(), m_name);
        ASSERT_TRUE(first.Claim([] {}));
    }
    SingleInstance next(m_folder.path(), m_name);
    EXPECT_TRUE(next.Claim([] {}));
}

}
