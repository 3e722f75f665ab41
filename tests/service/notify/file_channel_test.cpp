#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TempFolder.h"
#include "NotifyLibrary.h"
#include "PeerProcess.h"

namespace {

class FileChannel : public ::testing::Test {
protected:
    NotifyLibraryUse library;
    TempFolder folder;
};

}

TEST_F(FileChannel, EmptiedAtOpenAndOneLinePerBody)
{
    std::string path = folder.write("events.txt", "old contents\n");
    Notifier* notifier = nullptr;
    ASSERT_EQ(notifyOpen(&notifier, ("FILE|" + path + "|||").c_str()), 0);
    EXPECT_EQ(readAll(path), "");
    EXPECT_EQ(notifySend(notifier, "subject one", "body one"), 0);
    EXPECT_EQ(notifySend(notifier, "subject two", "body\ttwo"), 0);
    EXPECT_EQ(readAll(path), "body one\nbody\ttwo\n");
    EXPECT_EQ(notifyClose(notifier), 0);
}

TEST_F(FileChannel, OnlyARegularFileReachedWithoutALinkOpens)
{
    std::string target = folder.write("target.txt", "kept\n");
    ASSERT_EQ(symlink(target.c_str(), folder.file("link").c_str()), 0);
    ASSERT_EQ(mkfifo(folder.file("fifo").c_str(), 0600), 0);
    const std::string refused[] = {folder.file("link"), folder.file("fifo"), folder.path(),
                                   folder.file("missing/x")};
    for (const std::string& path : refused) {
        Notifier* notifier = nullptr;
        EXPECT_EQ(notifyOpen(&notifier, ("file|" + path).c_str()), 1) << path;
    }
    EXPECT_EQ(readAll(target), "kept\n");
}
