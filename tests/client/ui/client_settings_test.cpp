#include "Autostart.h"
#include "CAboutDlg.h"
#include "CQuenfarApp.h"
#include "CSettingsDlg.h"
#include "LanguageRegistry.h"
#include "QtTestApp.h"
#include "TestProfile.h"
#include "WinIds.h"

#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// A fresh profile and autostart folder for each test, and the application's copies reset.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testApplication();
        ASSERT_TRUE(m_profile.IsValid());
        theApp.m_strModulePath = "/opt/halvex/Vorlen";
        theApp.m_bAutoStart = 1;
        theApp.m_bRemoveConfirmNeed = 1;
        theApp.m_dwLastIPAddress = 0;
        LoadStartupLanguages();
        SelectLanguage("English");
    }

    QSettings Stored() const { return QSettings(theApp.ProfilePath(), QSettings::IniFormat); }

    // Runs the dialog's loop and hands the open dialog to the script.
    static void Run(CDialog& dialog, const std::function<void()>& script)
    {
        QTimer::singleShot(0, script);
        dialog.DoModal();
    }

    TestProfile m_profile;
};

TEST_F(SettingsTest, EmptyProfileGivesTheDefaultsAndTheDialogShowsThem)
{
    theApp.LoadSettings();
    EXPECT_EQ(theApp.m_dwLastIPAddress, 0u);
    EXPECT_EQ(theApp.m_dwLastPortNumber, 9260u);
    EXPECT_EQ(theApp.m_strGUILanguage, "English");
    EXPECT_EQ(theApp.m_bRemoveConfirmNeed, 1);
    EXPECT_EQ(theApp.m_bAutoStart, 0);

    CSettingsDlg dialog(theApp.m_bAutoStart, theApp.m_bRemoveConfirmNeed);
    Run(dialog, [&] {
        EXPECT_TRUE(dialog.ConfirmBox()->isChecked());
        EXPECT_FALSE(dialog.StartupBox()->isChecked());
        EXPECT_FALSE(dialog.ApplyButton()->isEnabled());
        EXPECT_EQ(dialog.windowTitle(), "Settings");
        EXPECT_EQ(dialog.StartupBox()->text(), "Launch Vorlen on system startup");
        dialog.CancelButton()->click();
    });
    EXPECT_FALSE(QFile::exists(theApp.ProfilePath()));
}

TEST_F(SettingsTest, AnyNonZeroConfirmReadsOneAndIsWrittenBackOne)
{
    Stored().setValue("Settings/RemoveConfirmNeed", 5);
    theApp.LoadSettings();
    EXPECT_EQ(theApp.m_bRemoveConfirmNeed, 1);
    theApp.SaveSettings();
    EXPECT_EQ(Stored().value("Settings/RemoveConfirmNeed").toString(), "1");
}

TEST_F(SettingsTest, AnAddressStoredByThePageIsNotPutBackOlderBySaving)
{
    theApp.LoadSettings();
    theApp.StoreLastIPAddress(0xC0000201);
    theApp.SaveSettings();
    EXPECT_EQ(Stored().value("Settings/LastIPAddress").toUInt(), 0xC0000201u);
}

TEST_F(SettingsTest, OkWritesAutostartApplyRemovesItAndCancelKeepsWhatApplySaved)
{
    theApp.LoadSettings();
    CSettingsDlg ticking(theApp.m_bAutoStart, theApp.m_bRemoveConfirmNeed);
    Run(ticking, [&] {
        ticking.StartupBox()->click();
        EXPECT_TRUE(ticking.ApplyButton()->isEnabled());
        ticking.OkButton()->click();
    });
    EXPECT_EQ(ticking.Result(), IDOK);
    ASSERT_TRUE(Autostart::Exists(ProductName));
    QFile entry(Autostart::EntryPath(ProductName));
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    EXPECT_TRUE(entry.readAll().contains("\nExec=\"/opt/halvex/Vorlen\"\n"));
    EXPECT_EQ(Stored().value("Settings/GUILanguage").toString(), "English");

    CSettingsDlg unticking(theApp.m_bAutoStart, theApp.m_bRemoveConfirmNeed);
    Run(unticking, [&] {
        EXPECT_TRUE(unticking.StartupBox()->isChecked());
        unticking.StartupBox()->click();
        unticking.ConfirmBox()->click();
        unticking.ApplyButton()->click();
        EXPECT_FALSE(unticking.ApplyButton()->isEnabled());
        unticking.CancelButton()->click();
    });
    EXPECT_EQ(unticking.Result(), IDCANCEL);
    EXPECT_FALSE(Autostart::Exists(ProductName));
    EXPECT_EQ(Stored().value("Settings/RemoveConfirmNeed").toUInt(), 0u);
    theApp.LoadSettings();
    EXPECT_EQ(theApp.m_bAutoStart, 0);
    EXPECT_EQ(theApp.m_bRemoveConfirmNeed, 0);
}

TEST_F(SettingsTest, OkSavesEvenWhenNothingChanged)
{
    CSettingsDlg dialog(0, 1);
    Run(dialog, [&] { dialog.OkButton()->click(); });
    EXPECT_EQ(Stored().value("Settings/LastPortNumber").toUInt(), 9260u);
}

// The Exec line of odd program paths, by the Desktop Entry rules: inside the quotes the quote,
// backtick, dollar and backslash take a backslash and % is doubled; the string rule then doubles
// every backslash.
TEST_F(SettingsTest, AutostartExecIsEscapedForOddPaths)
{
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/opt/my programs/Vorlen", R"("/opt/my programs/Vorlen")"},
        {R"(/opt/a"b/Vorlen)", R"("/opt/a\\"b/Vorlen")"},
        {"/opt/$HOME/Vorlen", R"("/opt/\\$HOME/Vorlen")"},
        {"/opt/`id`/Vorlen", R"("/opt/\\`id\\`/Vorlen")"},
        {R"(/opt/a\b/Vorlen)", R"("/opt/a\\\\b/Vorlen")"},
        {"/opt/100%/Vorlen", R"("/opt/100%%/Vorlen")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        theApp.m_strModulePath = c.path;
        theApp.m_bAutoStart = 1;
        theApp.SaveSettings();
        QFile entry(Autostart::EntryPath(ProductName));
        ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
        EXPECT_TRUE(entry.readAll().contains(QByteArray("\nExec=") + c.exec + "\n"));
    }
}

TEST_F(SettingsTest, AboutBoxShowsItsVersionAndLinks)
{
    CAboutDlg about;
    Run(about, [&] {
        EXPECT_EQ(about.VersionLabel()->text(), QString("Version ") + VersionText);
        EXPECT_EQ(about.WebLink().GetURL(), "https://halvex.example");
        EXPECT_EQ(about.MailLink().GetURL(), "mailto:support@halvex.example");
        about.accept();
    });
    // A second opening formats the same texts, not "mailto:mailto:".
    Run(about, [&] {
        EXPECT_EQ(about.MailLink().GetURL(), "mailto:support@halvex.example");
        about.accept();
    });
}

}
