#include "QtTestApp.h"
#include "RuntimeFolder.h"
#include "SingleInstance.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

// Whoever owns the folder could replace the lock and the socket in it.
TEST(RuntimeFolderTest, TheTemporaryFolderIsTakenOnlyWhenItIsThisUsersOwn)
{
    QTemporaryDir temporary;
    ASSERT_TRUE(temporary.isValid());
    const QString folder = FallbackRuntimeFolder(temporary.path());
    EXPECT_EQ(folder, temporary.path() + "/halvex-runtime-" + QString::number(::getuid()));
    const QByteArray path = folder.toUtf8();
    auto mode = [&path] {
        struct stat st {};
        return ::lstat(path.constData(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };

    EXPECT_TRUE(MakePrivateFolder(folder)) << "missing: made";
    EXPECT_EQ(mode(), 0700u);
    ASSERT_EQ(::chmod(path.constData(), 0777), 0);
    EXPECT_TRUE(MakePrivateFolder(folder)) << "this user's own, open to all: closed";
    EXPECT_EQ(mode(), 0700u);

    ASSERT_EQ(::rmdir(path.constData()), 0);
    const QByteArray elsewhere = (temporary.path() + "/elsewhere").toUtf8();
    ASSERT_EQ(::mkdir(elsewhere.constData(), 0700), 0);
    ASSERT_EQ(::symlink(elsewhere.constData(), path.constData()), 0);
    EXPECT_FALSE(MakePrivateFolder(folder)) << "a link, even to a folder of this user";
    ASSERT_EQ(::unlink(path.constData()), 0);
    QFile file(folder);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    EXPECT_FALSE(MakePrivateFolder(folder)) << "a file";
    ASSERT_EQ(::unlink(path.constData()), 0);

    ASSERT_EQ(::mkdir(path.constData(), 0777), 0);
    ASSERT_EQ(::chmod(path.constData(), 0777), 0);
    if (::chown(path.constData(), 65534, 65534) != 0)
        GTEST_SKIP() << "another user's folder needs root to make";
    EXPECT_FALSE(MakePrivateFolder(folder)) << "another user's";
    EXPECT_EQ(mode(), 0777u) << "left as it was";
}

}
