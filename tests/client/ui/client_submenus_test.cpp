#include "CControlLanguage.h"
#include "CControlRemove.h"
#include "CQuenfarApp.h"
#include "DeviceOperations.h"
#include "FakeInitiator.h"
#include "LanguageRegistry.h"
#include "QtTestApp.h"
#include "TestProfile.h"

#include <QMenu>
#include <QSettings>
#include <gtest/gtest.h>

namespace {

class SubmenuTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testApplication();
        ASSERT_TRUE(m_profile.IsValid());
        LoadStartupLanguages();
        SelectLanguage("English");
        theApp.m_strCurrentLanguage = "English";
    }

    // The Remove submenu as it is first shown; the chosen records land in started.
    std::unique_ptr<QMenu> ShownRemoveMenu()
    {
        auto menu = std::make_unique<QMenu>();
        QMenu* submenu = CControlRemove::AddTo(*menu, m_initiator, m_operations,
                                               [this](const DeviceEntry& device) { m_started.push_back(device); });
        emit submenu->aboutToShow();
        m_submenu = submenu;
        return menu;
    }

    TestProfile m_profile;
    FakeInitiator m_initiator;
    CDeviceOperations m_operations{m_initiator};
    std::vector<DeviceEntry> m_started;
    QMenu* m_submenu = nullptr;
};

TEST_F(SubmenuTest, LanguagesInOrderWithTheCurrentOneChecked)
{
    QMenu tray;
    QMenu* submenu = CControlLanguage::AddTo(tray);
    EXPECT_EQ(submenu->title(), "Language");
    ASSERT_EQ(MenuCaptions(*submenu), QStringList({"English", "Russian"}));
    EXPECT_TRUE(submenu->actions()[0]->isChecked());
    EXPECT_FALSE(submenu->actions()[1]->isChecked());
}

TEST_F(SubmenuTest, ChoosingALanguageMakesItCurrentAndSavesIt)
{
    QMenu tray;
    CControlLanguage::AddTo(tray)->actions()[1]->trigger();
    EXPECT_EQ(theApp.m_strCurrentLanguage, "Russian");
    EXPECT_EQ(GetPhrase("ID_TRAY_LANGUAGE"), "Язык");
    QSettings stored(theApp.ProfilePath(), QSettings::IniFormat);
    EXPECT_EQ(stored.value("Settings/DefaultLanguage").toString(), "Russian");

    QMenu next;
    QMenu* submenu = CControlLanguage::AddTo(next);
    EXPECT_EQ(submenu->title(), "Язык");
    EXPECT_TRUE(submenu->actions()[1]->isChecked());
    EXPECT_FALSE(submenu->actions()[0]->isChecked());
}

TEST_F(SubmenuTest, RemoveListIsQueriedWhenFirstShownOnly)
{
    QMenu tray;
    QMenu* submenu = CControlRemove::AddTo(tray, m_initiator, m_operations, [](const DeviceEntry&) {});
    EXPECT_EQ(submenu->title(), "Remove optical drive");
    EXPECT_EQ(m_initiator.localQueries, 0);
    emit submenu->aboutToShow();
    emit submenu->aboutToShow();
    EXPECT_EQ(m_initiator.localQueries, 1);
}

TEST_F(SubmenuTest, RemoveCaptionsByLetterAndLabel)
{
    m_initiator.local = {MakeDeviceEntry(0, 3, "TargetName=a"), MakeDeviceEntry(0, 4, "TargetName=b"),
                         MakeDeviceEntry(0, 5, "TargetName=c")};
    m_initiator.letters = {{3, 'E'}, {4, 'F'}};
    m_initiator.labels = {{3, "DATA"}};
    auto tray = ShownRemoveMenu();
    EXPECT_EQ(MenuCaptions(*m_submenu),
              QStringList({"(E:\\) DATA", "(F:\\) ", "(No description) No description"}));
    for (const QAction* item : m_submenu->actions())
        EXPECT_TRUE(item->isEnabled());

    m_submenu->actions()[1]->trigger();
    ASSERT_EQ(m_started.size(), 1u);
    EXPECT_EQ(m_started[0].targetId, 4u);
    EXPECT_STREQ(m_started[0].name, "TargetName=b");
}

TEST_F(SubmenuTest, NoDriveOrAFailedQueryGivesOneDisabledEmptyItem)
{
    for (bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        m_initiator.localFails = fails;
        auto tray = ShownRemoveMenu();
        ASSERT_EQ(MenuCaptions(*m_submenu), QStringList({"Empty"}));
        EXPECT_FALSE(m_submenu->actions()[0]->isEnabled());
    }
}

TEST_F(SubmenuTest, AtMost31DrivesAreListed)
{
    for (uint32_t id = 0; id < 40; ++id)
        m_initiator.local.push_back(MakeDeviceEntry(0, id, "TargetName=x"));
    auto tray = ShownRemoveMenu();
    EXPECT_EQ(m_submenu->actions().size(), 31);
}

}
