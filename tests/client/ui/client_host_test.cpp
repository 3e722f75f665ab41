#include "CQuenfarApp.h"
#include "CQuenfarDlg.h"
#include "FakeInitiator.h"
#include "LanguageRegistry.h"
#include "QtTestApp.h"
#include "TestProfile.h"
#include "WinIds.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testApplication();
        ASSERT_TRUE(m_profile.IsValid());
        theApp.m_pInitiator = &m_initiator;
    }
    void TearDown() override { theApp.m_pInitiator = nullptr; }

    void StoreDefaultLanguage(const QString& name)
    {
        QSettings(theApp.ProfilePath(), QSettings::IniFormat).setValue("Settings/DefaultLanguage", name);
    }

    // Runs the host's start; its loop must end by itself (a start-up failure). The texts of
    // the message boxes it showed, each answered with OK, land in m_boxes.
    int RunFailingStart()
    {
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [this] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(window);
                if (box && box->isVisible()) {
                    m_boxes << box->text();
                    box->button(QMessageBox::Ok)->click();
                }
            }
        });
        answer.start(10);
        CQuenfarDlg host;
        return host.DoModal();
    }

    TestProfile m_profile;
    FakeInitiator m_initiator;
    QStringList m_boxes;
};

TEST_F(HostTest, InitiatorThatDoesNotStartEndsTheProgramSilently)
{
    m_initiator.upStartResult = 1;
    EXPECT_EQ(RunFailingStart(), IDCANCEL);
    EXPECT_TRUE(m_boxes.isEmpty());
}

TEST_F(HostTest, MissingDriverIsSaidInTheChosenLanguageAndEndsTheProgram)
{
    m_initiator.versionResult = 1;
    StoreDefaultLanguage("Russian");
    EXPECT_EQ(RunFailingStart(), IDCANCEL);
    EXPECT_EQ(theApp.m_strCurrentLanguage, "Russian");
    EXPECT_EQ(m_boxes, QStringList({"Драйвер Pellan не найден, приложение не может быть запущено!"}));
}

TEST_F(HostTest, DefaultLanguageThatNamesNoLoadedOneLeavesEnglish)
{
    m_initiator.upStartResult = 1;
    for (const char* stored : {"Klingon", "russian", "Russian "}) {
        SCOPED_TRACE(stored);
        StoreDefaultLanguage(stored);
        RunFailingStart();
        EXPECT_EQ(theApp.m_strCurrentLanguage, "English");
        EXPECT_EQ(GetPhrase("ID_APP_EXIT"), "Exit");
    }
}

TEST_F(HostTest, TrayMenuHoldsTheCommandsInOrderWithTheirPhrasesReadEachTime)
{
    m_initiator.upStartResult = 1;
    RunFailingStart();
    CQuenfarDlg host;
    QMenu menu;
    host.BuildTrayMenu(menu);
    EXPECT_EQ(MenuCaptions(menu),
              QStringList({"Mount optical drive", "Remove optical drive", "-", "Language", "Settings...", "-", "Help",
                           "About", "Exit"}));
    EXPECT_EQ(menu.defaultAction(), menu.actions()[0]);
    for (const QAction* item : menu.actions())
        EXPECT_EQ(item->icon().isNull(), item->isSeparator()) << item->text().toStdString();
    EXPECT_EQ(m_initiator.localQueries, 0);

    SelectLanguage("Russian");
    QMenu next;
    host.BuildTrayMenu(next);
    EXPECT_EQ(MenuCaptions(next),
              QStringList({"Подключить оптический привод", "Отключить оптический привод", "-", "Язык",
                           "Настройки...", "-", "Справка", "О программе", "Выход"}));
    SelectLanguage("English");
}

}
