#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

#include "InstanceLock.h"
#include "TempFolder.h"

TEST(InstanceLock, OnePerPortAndFreedWithItsHolder)
{
    TempFolder temp;
    std::string folder = temp.file("lock");
    std::string error;
    InstanceLock first;
    ASSERT_EQ(first.acquire(folder, 3260, error), InstanceLock::Result::Acquired) << error;
    struct stat info;
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u) << "the folder is made for the user alone";

    InstanceLock second;
    EXPECT_EQ(second.acquire(folder, 3260, error), InstanceLock::Result::Held);
    EXPECT_EQ(second.acquire(folder, 3261, error), InstanceLock::Result::Acquired) << error;
    first.release();
    EXPECT_EQ(second.acquire(folder, 3260, error), InstanceLock::Result::Acquired) << error;
}

// A folder that someone else could have prepared is never trusted with the lock.
TEST(InstanceLock, AFolderThatIsNotTheUsersOwnIsRefused)
{
    TempFolder temp;
    struct Case {
        const char* what;
        std::string folder;
    };
    std::string open = temp.file("open");
    mkdir(open.c_str(), 0755);
    chmod(open.c_str(), 0755);
    std::string own = temp.file("own");
    mkdir(own.c_str(), 0700);
    std::string link = temp.file("link");
    ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
    std::string file = temp.write("file", "");
    std::vector<Case> cases = {
        {"others may enter it", open},
        {"a link to a folder", link},
        {"not a folder", file},
        {"no parent", temp.file("missing/lock")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstanceLock lock;
        std::string error;
        EXPECT_EQ(lock.acquire(c.folder, 3260, error), InstanceLock::Result::Unusable);
        EXPECT_FALSE(error.empty());
    }
}

TEST(InstanceLock, AnotherUsersFolderIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "giving a folder to another user takes root";
    TempFolder temp;
    std::string other = temp.file("other");
    mkdir(other.c_str(), 0700);
    ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
    InstanceLock lock;
    std::string error;
    EXPECT_EQ(lock.acquire(other, 3260, error), InstanceLock::Result::Unusable);
    EXPECT_NE(error.find("not this user's own"), std::string::npos) << error;
}
