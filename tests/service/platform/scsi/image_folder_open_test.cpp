#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "ImageFolderOpen.h"
#include "TempFolder.h"

namespace {

// images/ is the listed folder, elsewhere/ lies beside it and holds what must never be served.
class ImageFolderOpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_root.file("images/sub"));
        std::filesystem::create_directories(m_root.file("elsewhere"));
        m_root.write("images/disk.img", std::string(512, 'd'));
        m_root.write("images/sub/inner.img", std::string(512, 'n'));
        m_root.write("elsewhere/secret.img", std::string(512, 's'));
        link(images("disk.img"), "images/absolute-inside.img");
        link("disk.img", "images/relative-inside.img");
        link("../disk.img", "images/sub/up-inside.img");
        link(m_root.file("elsewhere/secret.img"), "images/absolute-out.img");
        link("../elsewhere/secret.img", "images/relative-out.img");
        link(m_root.file("elsewhere"), "images/folder-out");
        link(images("nothing.img"), "images/dangling.img");
        link("/proc/self/root" + m_root.file("elsewhere/secret.img"), "images/magic.img");
        link(m_root.file("images"), "named-through");
        ASSERT_EQ(mkfifo(images("pipe.img").c_str(), 0600), 0);
    }

    void link(const std::string& target, const std::string& name) const
    {
        ASSERT_EQ(symlink(target.c_str(), m_root.file(name).c_str()), 0) << name;
    }
    std::string images(const std::string& name = "") const { return m_root.file("images") + (name.empty() ? "" : "/" + name); }

    // The first byte of what is served, or 0 when nothing is.
    static char served(const UniqueFd& fd)
    {
        char byte = 0;
        return fd.isOk() && pread(fd.get(), &byte, 1, 0) == 1 ? byte : 0;
    }

    TempFolder m_root;
};

TEST_F(ImageFolderOpenTest, ServesWhatLiesBeneathItsFolderByItsRealPath)
{
    const std::string folder = images();
    const std::string root = m_root.path();
    const struct {
        std::string path;
        std::string folders;
        ImageFolderOpen outcome;
        char served;
    } cases[] = {
        {images("disk.img"), folder, ImageFolderOpen::Opened, 'd'},
        {images("absolute-inside.img"), folder, ImageFolderOpen::Opened, 'd'},
        {images("relative-inside.img"), folder, ImageFolderOpen::Opened, 'd'},
        {images("sub/up-inside.img"), folder, ImageFolderOpen::Opened, 'd'},
        {images("sub/../disk.img"), folder, ImageFolderOpen::Opened, 'd'},
        {root + "/elsewhere/../images/sub/inner.img", folder, ImageFolderOpen::Opened, 'n'},
        {images("./sub//inner.img"), "/nonexistent;" + folder + "/", ImageFolderOpen::Opened, 'n'},
        {images("absolute-out.img"), folder, ImageFolderOpen::LeadsOut, 0},
        {images("relative-out.img"), folder, ImageFolderOpen::LeadsOut, 0},
        {images("folder-out/secret.img"), folder, ImageFolderOpen::LeadsOut, 0},
        {images("../elsewhere/secret.img"), folder, ImageFolderOpen::LeadsOut, 0},
        {images("magic.img"), folder, ImageFolderOpen::LeadsOut, 0},
        {images("missing.img"), folder, ImageFolderOpen::Missing, 0},
        {images("dangling.img"), folder, ImageFolderOpen::Missing, 0},
        {images("pipe.img"), folder, ImageFolderOpen::NotRegular, 0},
        {images("sub"), folder, ImageFolderOpen::NotRegular, 0},
        {root + "/named-through/disk.img", root + "/named-through", ImageFolderOpen::FolderRefused, 0},
        {images("disk.img"), root + "/named-through", ImageFolderOpen::Outside, 0},
        {root + "/elsewhere/secret.img", folder, ImageFolderOpen::Outside, 0},
        {images(), folder, ImageFolderOpen::Outside, 0},
        {"images/disk.img", folder, ImageFolderOpen::Outside, 0},
        {images("disk.img"), "", ImageFolderOpen::Outside, 0},
        {images("disk.img"), "images;" + root + "/images/../images", ImageFolderOpen::Outside, 0},
    };
    for (const auto& c : cases) {
        UniqueFd fd;
        const ImageFolderResult result = openInImageFolder(c.path, c.folders, O_RDWR, fd);
        EXPECT_EQ(result.outcome, c.outcome) << c.path << " in " << c.folders << ": " << imageFolderText(c.path, result);
        EXPECT_EQ(served(fd), c.served) << c.path;
        EXPECT_EQ(fd.isOk(), c.outcome == ImageFolderOpen::Opened) << c.path;
    }
}

TEST_F(ImageFolderOpenTest, RefusalsSayWhatIsWrong)
{
    const struct {
        std::string path;
        std::string folders;
        std::string text;
    } cases[] = {
        {images("absolute-out.img"), images(), "leads out of the image folder '" + images() + "' through a link"},
        {images("../elsewhere/secret.img"), images(), "leads out of the image folder '" + images() + "'"},
        {images("missing.img"), images(), "does not exist"},
        {images("pipe.img"), images(), "is not a regular file"},
        {m_root.file("named-through/disk.img"), m_root.file("named-through"),
         "lies in the image folder '" + m_root.file("named-through") + "', which is named through a link"},
    };
    for (const auto& c : cases) {
        UniqueFd fd;
        EXPECT_EQ(imageFolderText(c.path, openInImageFolder(c.path, c.folders, O_RDONLY, fd)), c.text);
    }
}

TEST_F(ImageFolderOpenTest, AFolderIsTakenAsItsPathIsWritten)
{
    const struct {
        std::string folder;
        std::string problem;
    } cases[] = {
        {images(), ""},
        {images() + "/", ""},
        {m_root.file("named-through"), "is named through a link"},
        {m_root.file("named-through/sub"), "is named through a link"},
        {images("folder-out"), "is named through a link"},
        {images("disk.img"), "cannot be opened: Not a directory"},
        {images("gone"), "cannot be opened: No such file or directory"},
        {images("sub/.."), "holds '..'"},
        {"images", "is not an absolute path"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(imageFolderProblem(c.folder), c.problem) << c.folder;
    EXPECT_EQ(imageFolderList(";/a;;/b/;"), (std::vector<std::string>{"/a", "/b/"}));
}

// A user who may write the folder's parent swaps the folder, or the parent itself, for a link
// to a folder of the same names that must not be served: once swapped the folder serves nothing.
TEST_F(ImageFolderOpenTest, AFolderSwappedForALinkServesNothing)
{
    std::filesystem::create_directories(m_root.file("parent/images"));
    std::filesystem::create_directories(m_root.file("private/images"));
    m_root.write("parent/images/disk.img", std::string(512, 'd'));
    m_root.write("private/images/disk.img", std::string(512, 's'));
    const std::string folder = m_root.file("parent/images");
    const std::string image = folder + "/disk.img";
    UniqueFd fd;
    ASSERT_EQ(openInImageFolder(image, folder, O_RDWR, fd).outcome, ImageFolderOpen::Opened);

    const struct {
        const char* moved;
        const char* target;
    } swaps[] = {{"parent/images", "private/images"}, {"parent", "private"}};
    for (const auto& swap : swaps) {
        const std::string moved = m_root.file(swap.moved);
        ASSERT_EQ(rename(moved.c_str(), (moved + ".old").c_str()), 0);
        link(m_root.file(swap.target), swap.moved);
        UniqueFd swapped;
        const ImageFolderResult result = openInImageFolder(image, folder, O_RDWR, swapped);
        EXPECT_EQ(result.outcome, ImageFolderOpen::FolderRefused) << swap.moved;
        EXPECT_EQ(result.problem, "is named through a link") << swap.moved;
        EXPECT_FALSE(swapped.isOk()) << swap.moved;
        ASSERT_EQ(unlink(moved.c_str()), 0);
        ASSERT_EQ(rename((moved + ".old").c_str(), moved.c_str()), 0);
    }
}

// Swaps and renames while opens go on, as a local user would time them: an open either serves
// the folder's own file or nothing, never the file a swap or a rename put in its way.
TEST_F(ImageFolderOpenTest, SwapsAndRenamesDuringOpensNeverServeWhatLiesOutside)
{
    std::filesystem::create_directories(m_root.file("parent/images"));
    std::filesystem::create_directories(m_root.file("private/images"));
    m_root.write("parent/images/disk.img", std::string(512, 'd'));
    m_root.write("private/images/disk.img", std::string(512, 's'));
    link(m_root.file("private/images/disk.img"), "parent/swap.img");
    const std::string folder = m_root.file("parent/images");
    const std::string image = folder + "/disk.img";
    link(m_root.file("private/images"), "parent/images.link");
    link(m_root.file("private"), "parent.link");

    const struct {
        const char* name;
        std::string from;   // renamed over `to` and back, again and again
        std::string to;
    } races[] = {
        {"the folder for a link", m_root.file("parent/images.link"), folder},
        {"the parent for a link", m_root.file("parent.link"), m_root.file("parent")},
        {"the image for a link out", m_root.file("parent/swap.img"), image},
    };
    for (const auto& race : races) {
        std::atomic<bool> stop{false};
        const std::string keep = race.to + ".keep";
        std::thread swapper([&] {
            while (!stop) {
                rename(race.to.c_str(), keep.c_str());
                rename(race.from.c_str(), race.to.c_str());
                rename(race.to.c_str(), race.from.c_str());
                rename(keep.c_str(), race.to.c_str());
            }
        });
        int opened = 0;
        int secret = 0;
        for (int i = 0; i < 3000; ++i) {
            UniqueFd fd;
            if (openInImageFolder(image, folder, O_RDWR, fd).outcome != ImageFolderOpen::Opened)
                continue;
            ++opened;
            secret += served(fd) != 'd';
        }
        stop = true;
        swapper.join();
        EXPECT_EQ(secret, 0) << race.name << ": " << opened << " opens served";
        UniqueFd fd;
        EXPECT_EQ(openInImageFolder(image, folder, O_RDWR, fd).outcome, ImageFolderOpen::Opened) << race.name;
        EXPECT_EQ(served(fd), 'd') << race.name;
    }
}

} // namespace
