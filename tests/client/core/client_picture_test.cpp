#include "CPictureEx.h"
#include "GifWalker.h"
#include "QtTestApp.h"

#include <QBuffer>
#include <QFile>
#include <gtest/gtest.h>
#include <vector>

namespace {

std::vector<uint8_t> waitGif()
{
    QFile file(":/res/wait.gif");
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = file.readAll();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A GIF's 13-byte header of a 54 x 55 screen with a global colour table of two colours.
std::vector<uint8_t> header()
{
    return {'G', 'I', 'F', '8', '9', 'a', 54, 0, 55, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255};
}

void append(std::vector<uint8_t>& gif, std::initializer_list<uint8_t> bytes)
{
    gif.insert(gif.end(), bytes);
}

const std::initializer_list<uint8_t> Application = {0x21, 0xFF, 11, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E',
                                                    '2', '.', '0', 3, 1, 0, 0, 0};
const std::initializer_list<uint8_t> Comment = {0x21, 0xFE, 2, 'h', 'i', 0};
// Delay 50, disposal 3.
const std::initializer_list<uint8_t> Control = {0x21, 0xF9, 4, 3 << 2, 50, 0, 0, 0};
// At (50, 50), 20 x 20, a local colour table of 4 colours, one data sub-block.
const std::initializer_list<uint8_t> Image = {0x2C, 50, 0, 50, 0, 20, 0, 20, 0, 0x81, 0, 0, 0, 1, 1, 1, 2, 2, 2,
                                              3, 3, 3, 2, 2, 0x44, 0x01, 0};
const std::initializer_list<uint8_t> PlainText = {0x21, 0x01, 12, 1, 0, 2, 0, 10, 0, 12, 0, 8, 8, 0, 1, 2, 'a', 'b', 0};

TEST(GifWalkerTest, BlockKindsAndLengths)
{
    struct Case {
        std::initializer_list<uint8_t> block;
        GifBlockKind kind;
        long length;
    };
    const Case cases[] = {
        {Application, GIF_BLOCK_APPLICATION, 19},
        {Comment, GIF_BLOCK_COMMENT, 6},
        {Control, GIF_BLOCK_CONTROL, 8},
        {Image, GIF_BLOCK_IMAGE, 27},
        {PlainText, GIF_BLOCK_PLAIN_TEXT, 19},
        {{0x3B}, GIF_BLOCK_TRAILER, 1},
        {{0x21, 0x99, 0}, GIF_BLOCK_OTHER, -1},
        {{0x21}, GIF_BLOCK_OTHER, -1},
        {{0x2C, 0, 0, 0, 0, 1, 0, 1}, GIF_BLOCK_IMAGE, -1},
        {{0x21, 0xFE, 5, 'a'}, GIF_BLOCK_COMMENT, -1},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> gif = header();
        append(gif, c.block);
        CGifWalker walker(gif.data(), gif.size());
        ASSERT_TRUE(walker.ReadHeader());
        EXPECT_EQ(walker.GetBlockKind(), c.kind) << int(*c.block.begin());
        EXPECT_EQ(walker.GetBlockLength(), c.length) << int(*c.block.begin());
        EXPECT_EQ(walker.SkipBlock(), c.length > 0);
    }
}

TEST(GifWalkerTest, GraphicBlocksCarryTheirControlAndStandAloneBytes)
{
    std::vector<uint8_t> gif = header();
    append(gif, Application);
    append(gif, Control);
    append(gif, Comment);
    append(gif, Image);
    append(gif, Image);
    append(gif, PlainText);
    append(gif, {0x21, 0x99, 0});
    append(gif, Image);
    CGifWalker walker(gif.data(), gif.size());
    ASSERT_TRUE(walker.ReadHeader());
    EXPECT_EQ(walker.CountGraphicBlocks(), 3) << "the unknown extension ends the walk";

    GifFrameData frame;
    ASSERT_TRUE(walker.ReadGraphicBlock(frame));
    EXPECT_EQ(frame.delay, 50);
    EXPECT_EQ(frame.disposal, 3);
    EXPECT_EQ(frame.x, 50);
    EXPECT_EQ(frame.y, 50);
    EXPECT_EQ(frame.width, 4) << "clipped to the screen";
    EXPECT_EQ(frame.height, 5);
    std::vector<uint8_t> expected = header();
    append(expected, Control);
    append(expected, Comment);
    append(expected, Image);
    expected.push_back(0x3B);
    EXPECT_EQ(frame.gif, expected);

    ASSERT_TRUE(walker.ReadGraphicBlock(frame));
    EXPECT_EQ(frame.delay, -1);
    EXPECT_EQ(frame.disposal, 0);
    ASSERT_TRUE(walker.ReadGraphicBlock(frame));
    EXPECT_EQ(frame.x, 1);
    EXPECT_EQ(frame.width, 10) << "a plain-text block has its grid's place";
    EXPECT_FALSE(walker.ReadGraphicBlock(frame));
}

TEST(GifWalkerTest, TheWaitAnimationHasEightFramesOfTheWholeScreen)
{
    std::vector<uint8_t> gif = waitGif();
    ASSERT_FALSE(gif.empty());
    EXPECT_EQ(std::string(gif.begin(), gif.begin() + 6), "GIF89a");
    CGifWalker walker(gif.data(), gif.size());
    ASSERT_TRUE(walker.ReadHeader());
    EXPECT_EQ(walker.Width(), 54);
    EXPECT_EQ(walker.Height(), 55);
    ASSERT_EQ(walker.CountGraphicBlocks(), 8);
    GifFrameData frame;
    while (walker.ReadGraphicBlock(frame)) {
        EXPECT_EQ(frame.delay, 10);
        EXPECT_EQ(frame.disposal, 2);
        EXPECT_EQ(frame.width, 54);
        EXPECT_EQ(frame.height, 55);
    }
}

TEST(GifWalkerTest, EveryTruncatedPrefixIsWalkedWithinItsBytes)
{
    std::vector<uint8_t> gif = waitGif();
    for (size_t size = 0; size < gif.size(); ++size) {
        // A copy of exactly that size, so a read past its end is a fault the sanitizer sees.
        std::vector<uint8_t> prefix(gif.begin(), gif.begin() + static_cast<long>(size));
        CGifWalker walker(prefix.data(), prefix.size());
        if (!walker.ReadHeader())
            continue;
        int count = walker.CountGraphicBlocks();
        EXPECT_EQ(count == 8, size == gif.size() - 1) << size << ": only the trailer may be missing";
        GifFrameData frame;
        while (walker.ReadGraphicBlock(frame))
            ASSERT_LE(frame.gif.size(), size + 1);
    }
    std::vector<uint8_t> table = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x87, 0, 0};
    CGifWalker bigTable(table.data(), table.size());
    EXPECT_FALSE(bigTable.ReadHeader()) << "a colour table past the end";
}

TEST(PictureTest, FrameTimes)
{
    const std::pair<int, int> cases[] = {{10, 100}, {3, 100}, {0, 100}, {50, 500}, {5, 50}, {-1, 100}};
    for (auto [delay, ms] : cases)
        EXPECT_EQ(CPictureEx::FrameTimeMs(delay), ms) << delay;
}

TEST(PictureTest, WaitAnimationPlaysAndOtherPicturesStandStill)
{
    testApplication();
    CPictureEx picture;
    ASSERT_TRUE(picture.LoadFromResource(":/res/wait.gif"));
    ASSERT_EQ(picture.Frames().size(), 8u);
    for (const CPictureEx::GifFrame& frame : picture.Frames()) {
        EXPECT_EQ(frame.area, QRect(0, 0, 54, 55));
        EXPECT_EQ(frame.picture.size(), QSize(54, 55));
    }
    EXPECT_FALSE(picture.Play()) << "an animation starts, it is not a still picture";
    EXPECT_TRUE(picture.IsAnimating());
    picture.StopAnimation();
    EXPECT_FALSE(picture.IsAnimating());

    std::vector<uint8_t> gif = waitGif();
    CGifWalker walker(gif.data(), gif.size());
    walker.ReadHeader();
    GifFrameData first;
    ASSERT_TRUE(walker.ReadGraphicBlock(first));
    ASSERT_TRUE(picture.LoadFromMemory(QByteArray(reinterpret_cast<const char*>(first.gif.data()),
                                                  static_cast<qsizetype>(first.gif.size()))));
    EXPECT_TRUE(picture.Play()) << "one frame is shown still";
    EXPECT_FALSE(picture.IsAnimating());

    QImage png(30, 20, QImage::Format_RGB32);
    png.fill(Qt::red);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    png.save(&buffer, "PNG");
    ASSERT_TRUE(picture.LoadFromMemory(bytes));
    EXPECT_TRUE(picture.Play());
    EXPECT_EQ(picture.PictureSize(), QSize(30, 20));
    EXPECT_EQ(picture.BackBuffer().pixelColor(5, 5), QColor(Qt::red));

    EXPECT_FALSE(picture.LoadFromMemory("not a picture"));
    EXPECT_FALSE(picture.Play());
}

TEST(PictureTest, EveryTruncatedWaitGifLoadsWithoutFault)
{
    testApplication();
    std::vector<uint8_t> gif = waitGif();
    CPictureEx picture;
    for (size_t size = 0; size < gif.size(); ++size) {
        QByteArray prefix(reinterpret_cast<const char*>(gif.data()), static_cast<qsizetype>(size));
        if (picture.LoadFromMemory(prefix))
            picture.Play();
        EXPECT_EQ(picture.Frames().size() == 8, size == gif.size() - 1) << size;
    }
}

}
