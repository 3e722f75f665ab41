#include "CHyperLink.h"
#include "QtTestApp.h"
#include "Trace.h"

#include <QMouseEvent>
#include <QImage>
#include <QTest>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> g_lines;

void collect(int level, const char* text)
{
    g_lines.push_back(std::to_string(level) + " " + text);
}

class TraceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ClearTraceSinks();
        g_lines.clear();
    }
    void TearDown() override { ClearTraceSinks(); }
};

TEST_F(TraceTest, LinesReachTheSinksOfTheirChannelOnly)
{
    TraceMessage(0, TRACE_INFO, "before any sink %d", 1);
    RegisterTraceSink({collect, 0});
    RegisterTraceSink({collect, 0});
    RegisterDefaultTraceSink();
    RegisterDefaultTraceSink();
    TraceMessage(0, TRACE_ERROR, "%s failed, result %u", "call", 4u);
    TraceMessage(1, TRACE_INFO, "other channel");
    EXPECT_EQ(g_lines, std::vector<std::string>{"3 call failed, result 4"}) << "one sink once, however often registered";
}

TEST_F(TraceTest, LongLinesAreCutToTheFormattingBuffer)
{
    RegisterTraceSink({collect, 0});
    std::string longText(10000, 'x');
    TraceMessage(0, TRACE_INFO, "%s", longText.c_str());
    ASSERT_EQ(g_lines.size(), 1u);
    EXPECT_EQ(g_lines[0].size(), 2u + TraceLineSize - 1);
}

TEST_F(TraceTest, OnlyTheTestFileSinkWritesAFile)
{
    std::string path = ::testing::TempDir() + "/client-trace.txt";
    std::remove(path.c_str());
    RegisterDefaultTraceSink();
    TraceMessage(0, TRACE_INFO, "dropped");
    ASSERT_TRUE(RegisterTraceFileSink(path.c_str()));
    TraceMessage(0, TRACE_ERROR, "kept");
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    EXPECT_EQ(line, "3 kept");
}

// A second wizard's set-up empties and refills the list while the first one's worker traces;
// the thread sanitizer build sees a race here if the list is not guarded.
TEST_F(TraceTest, AWorkerTracesWhileAnotherWizardRebuildsTheSinks)
{
    RegisterDefaultTraceSink();
    std::atomic<bool> stop{false};
    std::atomic<int> traced{0};
    std::thread worker([&] {
        while (!stop) {
            TraceMessage(0, TRACE_INFO, "worker %d", traced.load());
            ++traced;
        }
    });
    // Rebuilt until the worker has traced a while beside it (bounded, should it never run).
    for (int i = 0; i < 1000000 && traced < 2000; ++i) {
        ClearTraceSinks();
        RegisterDefaultTraceSink();
    }
    stop = true;
    worker.join();
    EXPECT_GE(traced.load(), 2000);
}

class Link : public CHyperLink {
public:
    using CHyperLink::CHyperLink;
    std::vector<QString> opened;

protected:
    void OpenURL(const QString& url) override { opened.push_back(url); }
};

TEST(HyperLinkTest, OnlyTheTextItselfOpensTheLinkAndShowsTheHand)
{
    testApplication();
    Link link("www.example.org");
    link.resize(300, 40);
    link.SetURL("https://www.example.org/");
    link.show();
    QRect text = link.GetTextRect();
    EXPECT_EQ(text.right(), link.contentsRect().right()) << "against the right edge";
    EXPECT_EQ(text.top(), 0);
    EXPECT_LT(text.width(), 300);

    QTest::mouseMove(&link, QPoint(5, 5));
    EXPECT_NE(link.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(&link, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_TRUE(link.opened.empty()) << "beside the text";
    QTest::mouseMove(&link, text.center());
    EXPECT_EQ(link.cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(&link, Qt::LeftButton, {}, text.center());
    EXPECT_EQ(link.opened, std::vector<QString>{"https://www.example.org/"});

    link.SetURL("");
    QTest::mouseClick(&link, Qt::LeftButton, {}, text.center());
    EXPECT_EQ(link.opened.size(), 1u) << "an empty URL does nothing";
}

TEST(HyperLinkTest, DrawsTextAndUnderlineInItsColour)
{
    testApplication();
    Link link("mailto");
    link.resize(200, 30);
    link.SetTextColor(QColor(0, 0, 255));
    QImage shot = link.grab().toImage();
    QRect text = link.GetTextRect();
    QColor underline = shot.pixelColor(text.center().x(), text.bottom());
    EXPECT_EQ(underline, QColor(0, 0, 255));
}

}
