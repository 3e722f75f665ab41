#include "CPropertyPage.h"
#include "CWaitController.h"
#include "LanguageRegistry.h"
#include "QtTestApp.h"
#include "WinIds.h"

#include <QLabel>
#include <QPainter>
#include <QTest>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

class Parent : public CPropertyPage {
public:
    Parent() : CPropertyPage(104) { resize(400, 300); }
    std::vector<unsigned> messages;

protected:
    void OnPrivateMessage(unsigned message) override { messages.push_back(message); }
};

class WaitTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testApplication();
        ASSERT_TRUE(LoadBuiltInLanguages());
    }
    void SetUp() override { m_parent.show(); }

    // Where renders go, when the caller asks for them.
    static QString renderFolder() { return qEnvironmentVariable("VORLEN_RENDER_DIR"); }

    Parent m_parent;
};

TEST_F(WaitTest, TextUpdatesReachTheShownDialogOnly)
{
    CWaitController controller("Please wait", "first", false, &m_parent);
    EXPECT_EQ(controller.SetText("too early"), 0);
    ASSERT_EQ(controller.Start(), 0);
    CWaitDialog* dialog = controller.Dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->Text(), "first");
    EXPECT_EQ(controller.SetText("second"), 1);
    EXPECT_EQ(dialog->Text(), "second");

    CopyDataRecord wrongSize = controller.Record();
    wrongSize.cbData = 519;
    EXPECT_EQ(dialog->OnCopyData(&wrongSize), 1);
    CopyDataRecord wrongTag = controller.Record();
    wrongTag.dwData = 2994;
    dialog->OnCopyData(&wrongTag);
    dialog->OnCopyData(nullptr);
    EXPECT_EQ(dialog->Text(), "second");
    EXPECT_EQ(controller.SetText(QString::fromUtf8("третий")), 1);
    EXPECT_EQ(dialog->Text(), QString::fromUtf8("третий"));

    EXPECT_EQ(controller.Close(), 1);
    EXPECT_EQ(controller.Dialog(), nullptr);
    EXPECT_EQ(controller.Close(), 0);
}

TEST_F(WaitTest, CloseBeforeTheDialogExistsEndsItAtOnce)
{
    CWaitController controller("Please wait", "text", false, &m_parent);
    EXPECT_EQ(controller.Close(), 0);
    EXPECT_EQ(controller.Start(), 0);
    EXPECT_EQ(controller.Dialog(), nullptr);
    EXPECT_TRUE(m_parent.isEnabled());
}

TEST_F(WaitTest, EscShowsCancelingAndTellsTheParentButTheDialogStays)
{
    CWaitController controller("Please wait", "text", false, &m_parent);
    controller.Start();
    CWaitDialog* dialog = controller.Dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->IsCanceling());
    QTest::keyClick(dialog, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->IsCanceling());
    EXPECT_EQ(m_parent.messages, std::vector<unsigned>{WM_WAIT_CANCEL});
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(controller.Dialog(), dialog);
    controller.Close();
}

// There is no close box to press, and a window manager's close cancels nothing.
TEST_F(WaitTest, AWindowManagersCloseLeavesTheDialogAsItIs)
{
    CWaitController controller("Please wait", "text", false, &m_parent);
    controller.Start();
    CWaitDialog* dialog = controller.Dialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_FALSE(dialog->windowFlags() & Qt::WindowCloseButtonHint);
    dialog->close();
    QCoreApplication::processEvents();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_FALSE(dialog->IsCanceling());
    EXPECT_TRUE(m_parent.messages.empty());
    controller.Close();
}

// The animation sits on the dialog's own background: its corner is the dialog's colour.
TEST_F(WaitTest, TheAnimationIsDrawnOnTheDialogsBackground)
{
    CWaitController controller("Please wait", "text", false, &m_parent);
    controller.Start();
    CWaitDialog* dialog = controller.Dialog();
    ASSERT_NE(dialog, nullptr);
    QImage shot = dialog->grab().toImage();
    QPoint corner = dialog->Picture().mapTo(dialog, QPoint(1, 1)) * shot.devicePixelRatio();
    EXPECT_EQ(shot.pixelColor(corner), dialog->palette().color(QPalette::Window));
    controller.Close();
}

TEST_F(WaitTest, TheTextBufferNeverSplitsACharacter)
{
    std::array<char, WaitTextBufferSize> buffer {};
    struct Case {
        QString text;
        size_t length;
    };
    const Case cases[] = {
        {QString(600, 'a'), 519},
        {QString(300, QChar(0x42F)), 518},
        {QString(1, 'a') + QString(300, QChar(0x42F)), 519},
        {QString("aa") + QString(200, QChar(0x20AC)), 518},
        {"short", 5},
    };
    for (const Case& c : cases) {
        CWaitController::FillTextBuffer(c.text, buffer);
        EXPECT_EQ(std::strlen(buffer.data()), c.length);
        EXPECT_EQ(buffer.back(), 0);
        QByteArray bytes(buffer.data());
        EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes) << "whole characters only";
    }
}

TEST_F(WaitTest, TheAnimationMovesBetweenTwoShots)
{
    struct Case {
        const char* language;
        const char* file;
    };
    for (const Case& c : {Case{"English", "wait-dialog-en.png"}, Case{"Russian", "wait-dialog-ru.png"}}) {
        ASSERT_TRUE(SelectLanguage(c.language));
        CWaitController controller(GetPhrase("IDS_APP_NAME"), GetPhrase("IDS_WAITTIME_SCAN_LAN"), false, &m_parent);
        controller.Start();
        CWaitDialog* dialog = controller.Dialog();
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->Picture().IsAnimating());
        QImage before = dialog->grab().toImage();
        QTest::qWait(150);
        QImage after = dialog->grab().toImage();
        EXPECT_NE(before, after) << c.language;
        if (!renderFolder().isEmpty())
            before.save(renderFolder() + "/" + c.file);
        controller.Close();
    }
}

TEST_F(WaitTest, RendersTheFramesOfTheAnimation)
{
    if (renderFolder().isEmpty())
        GTEST_SKIP() << "VORLEN_RENDER_DIR names the folder for the renders";
    CPictureEx picture;
    ASSERT_TRUE(picture.LoadFromResource(":/res/wait.gif"));
    const auto& frames = picture.Frames();
    QImage strip(54 * static_cast<int>(frames.size()), 55, QImage::Format_ARGB32);
    strip.fill(Qt::white);
    QPainter painter(&strip);
    for (size_t i = 0; i < frames.size(); ++i)
        painter.drawImage(54 * static_cast<int>(i), 0, frames[i].picture);
    painter.end();
    EXPECT_TRUE(strip.scaled(strip.size() * 3).save(renderFolder() + "/wait-frames.png"));
}

}
