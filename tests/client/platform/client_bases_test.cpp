#include "CDialog.h"
#include "CIPAddressCtrl.h"
#include "CListCtrl.h"
#include "CPropertyPage.h"
#include "CPropertySheet.h"
#include "CTrayIcon.h"
#include "MessageBox.h"
#include "PrivateMessage.h"
#include "QtTestApp.h"
#include "WinIds.h"

#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

class Page : public CPropertyPage {
public:
    Page(int templateId, unsigned buttons) : CPropertyPage(templateId), m_buttons(buttons) {}

    bool OnSetActive() override
    {
        ++activations;
        GetSheet()->SetWizardButtons(m_buttons);
        return true;
    }
    int OnWizardNext() override { return next; }
    int OnWizardBack() override { return back; }
    bool OnWizardFinish() override { return finish; }
    void OnPrivateMessage(unsigned message) override { messages.push_back(message); }

    int next = 0;
    int back = 0;
    bool finish = true;
    int activations = 0;
    std::vector<unsigned> messages;

private:
    unsigned m_buttons;
};

class Sheet : public CPropertySheet {
public:
    explicit Sheet(int start) : CPropertySheet("Wizard", start)
    {
        for (Page* page : {&first, &second, &summary, &finish})
            AddPage(page);
    }

    Page first{104, PSWIZB_NEXT};
    Page second{106, PSWIZB_BACK | PSWIZB_NEXT};
    Page summary{180, PSWIZB_NEXT};
    Page finish{107, PSWIZB_FINISH};
};

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override { testApplication(); }
};

bool enabled(const Sheet& sheet, int id)
{
    QPushButton* button = sheet.GetDlgItem(id);
    return button->isEnabled() && !button->isHidden();
}

TEST_F(PlatformTest, ButtonMasksShowAndEnableTheWizardButtons)
{
    struct Case {
        unsigned mask;
        bool back, next, finish;
    };
    const Case cases[] = {
        {0, false, false, false},
        {PSWIZB_NEXT, false, true, false},
        {PSWIZB_BACK | PSWIZB_NEXT, true, true, false},
        {PSWIZB_FINISH, false, false, true},
    };
    Sheet sheet(0);
    for (const Case& c : cases) {
        sheet.SetWizardButtons(c.mask);
        EXPECT_EQ(enabled(sheet, ID_WIZBACK), c.back) << c.mask;
        EXPECT_EQ(enabled(sheet, ID_WIZNEXT), c.next) << c.mask;
        EXPECT_EQ(enabled(sheet, ID_WIZFINISH), c.finish) << c.mask;
        EXPECT_EQ(sheet.GetWizardButtons(), c.mask);
    }
}

TEST_F(PlatformTest, NextAndBackFollowTheTemplateIdsThePagesReturn)
{
    Sheet sheet(0);
    sheet.OnInitDialog();
    EXPECT_EQ(sheet.GetActiveIndex(), 0);
    EXPECT_EQ(sheet.first.activations, 1);

    sheet.first.next = 107;
    sheet.PressButton(ID_WIZNEXT);
    EXPECT_EQ(sheet.GetActivePage(), &sheet.finish);
    EXPECT_TRUE(enabled(sheet, ID_WIZFINISH));

    sheet.SetActivePage(1);
    sheet.second.back = -1;
    sheet.PressButton(ID_WIZBACK);
    EXPECT_EQ(sheet.GetActiveIndex(), 1) << "-1 stays";
    sheet.second.back = 0;
    sheet.PressButton(ID_WIZBACK);
    EXPECT_EQ(sheet.GetActiveIndex(), 0) << "0 goes to the page before";
    sheet.PressButton(ID_WIZBACK);
    EXPECT_EQ(sheet.GetActiveIndex(), 0) << "a disabled button does nothing";
}

TEST_F(PlatformTest, RemoveWizardStartsOnItsPageAndEndsWithFinish)
{
    Sheet sheet(2);
    QTimer::singleShot(0, &sheet, [&sheet] {
        sheet.PressButton(ID_WIZNEXT);
        sheet.finish.finish = false;
        sheet.PressButton(ID_WIZFINISH);
        EXPECT_FALSE(sheet.IsEnded()) << "the page refused";
        sheet.finish.finish = true;
        sheet.PressButton(ID_WIZFINISH);
    });
    EXPECT_EQ(sheet.DoModal(), ID_WIZFINISH);
    EXPECT_EQ(sheet.summary.activations, 1);
    EXPECT_EQ(sheet.first.activations, 0);
}

TEST_F(PlatformTest, BusyPageRefusesCancelEscAndTheCloseBox)
{
    Sheet sheet(0);
    QTimer::singleShot(0, &sheet, [&sheet] {
        sheet.first.EnterBusy();
        EXPECT_TRUE(sheet.first.IsBusy());
        EXPECT_EQ(sheet.GetWizardButtons(), 0u);
        EXPECT_FALSE(sheet.GetDlgItem(IDCANCEL)->isEnabled());
        sheet.PressButton(IDCANCEL);
        sheet.reject();
        sheet.close();
        QTimer::singleShot(0, &sheet, [&sheet] {
            EXPECT_FALSE(sheet.IsEnded());
            EXPECT_TRUE(sheet.isVisible());
            sheet.first.LeaveBusy(PSWIZB_NEXT);
            EXPECT_TRUE(enabled(sheet, ID_WIZNEXT));
            sheet.close();
        });
    });
    EXPECT_EQ(sheet.DoModal(), IDCANCEL);
}

// The size of the laid-out controls, also when a page hides the header: no resize, no maximise.
TEST_F(PlatformTest, DialogsKeepTheirSize)
{
    Sheet sheet(0);
    sheet.finish.SetHideHeader(true);
    ASSERT_TRUE(sheet.Create());
    QSize size = sheet.size();
    EXPECT_EQ(sheet.minimumSize(), size);
    EXPECT_EQ(sheet.maximumSize(), size);
    EXPECT_FALSE(sheet.windowFlags() & Qt::WindowMaximizeButtonHint);
    sheet.SetActivePage(3);
    QCoreApplication::processEvents();
    EXPECT_EQ(sheet.minimumSize(), size) << "the header hidden";
    EXPECT_EQ(sheet.maximumSize(), size);
    sheet.EndDialog(IDCANCEL);
}

TEST_F(PlatformTest, DialogEndedInOnInitDialogNeverShows)
{
    class Ending : public CDialog {
    public:
        bool OnInitDialog() override
        {
            EndDialog(3);
            return true;
        }
    } dialog;
    EXPECT_EQ(dialog.DoModal(), 3);
    EXPECT_FALSE(dialog.isVisible());
}

TEST_F(PlatformTest, PrivateMessagesArriveOnThePageThreadQueuedOrWaitedFor)
{
    Page page(104, 0);
    SendMessage(&page, WM_USER + 8);
    EXPECT_EQ(page.messages, std::vector<unsigned>{WM_USER + 8}) << "same thread: at once";

    SendNotifyMessage(&page, WM_USER + 7);
    EXPECT_EQ(page.messages.size(), 1u) << "queued";
    QCoreApplication::processEvents();
    EXPECT_EQ(page.messages.back(), WM_USER + 7);

    bool handedOver = false;
    std::thread worker([&page, &handedOver] {
        SendMessage(&page, WM_USER + 9);
        handedOver = true;
    });
    while (page.messages.size() < 3)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    worker.join();
    EXPECT_TRUE(handedOver);
    EXPECT_EQ(page.messages.back(), WM_USER + 9);
}

TEST_F(PlatformTest, ReportListKeepsRowsColumnsAndSelection)
{
    CListCtrl list;
    list.InsertColumn(0, "PC Name", 100);
    list.InsertColumn(1, "Device Name", 100);
    EXPECT_EQ(list.InsertItem(5, "PC1"), 0) << "clamped to the end";
    EXPECT_EQ(list.InsertItem(0, "PC0"), 0);
    EXPECT_TRUE(list.SetItemText(1, 1, "(E:) Opical Drive"));
    EXPECT_FALSE(list.SetItemText(1, 2, "x"));
    EXPECT_TRUE(list.SetItemData(1, 42));
    EXPECT_EQ(list.GetItemText(1, 0), "PC1");
    EXPECT_EQ(list.GetItemData(1), 42u);
    EXPECT_EQ(list.GetSelectionMark(), -1);
    list.SetSelectionMark(1);
    EXPECT_EQ(list.GetSelectionMark(), 1);
    list.DeleteAllItems();
    EXPECT_EQ(list.GetItemCount(), 0);
}

TEST_F(PlatformTest, AddressFieldCountsFilledFieldsAndRefusesOutOfRange)
{
    CIPAddressCtrl field;
    EXPECT_TRUE(field.IsBlank());
    field.SetAddress(0xC0000201);
    uint32_t address = 0;
    EXPECT_EQ(field.GetAddress(address), 4);
    EXPECT_EQ(address, 0xC0000201u);
    field.Field(3)->clear();
    EXPECT_EQ(field.GetAddress(address), 3);
    EXPECT_EQ(address, 0xC0000200u);
    int position = 0;
    QString text = "256";
    EXPECT_NE(field.Field(0)->validator()->validate(text, position), QValidator::Acceptable);
    field.ClearAddress();
    EXPECT_TRUE(field.IsBlank());
}

// Keys go where the focus is, as a person's do; "\b" stands for Backspace.
void typeInto(CIPAddressCtrl& field, const QString& keys)
{
    for (QChar key : keys) {
        QWidget* focus = field.focusWidget();
        ASSERT_NE(focus, nullptr);
        if (key == u'\b')
            QTest::keyClick(focus, Qt::Key_Backspace);
        else
            QTest::keyClick(focus, key.toLatin1());
    }
}

QString shown(const CIPAddressCtrl& field)
{
    QStringList texts;
    for (int i = 0; i < 4; ++i)
        texts << field.Field(i)->text();
    return texts.join('.');
}

TEST_F(PlatformTest, AddressFieldTakesKeysAsTheWindowsControl)
{
    struct Case {
        const char* name;
        uint32_t start;
        const char* keys;
        const char* shown;
    };
    const Case cases[] = {
        {"dots over a field of 0", 0, "198.18.91.77", "198.18.91.77"},
        {"a full field moves on, its dot is not a second move", 0, "192.168.1.2", "192.168.1.2"},
        {"typing replaces the old address", 0xC0000201, "10.20.30.40", "10.20.30.40"},
        {"a dot in an empty field stays", 0, "..7", "7.0.0.0"},
        {"backspace at a field's start goes back", 0, "10.1.2.3\b\b4.9", "10.1.24.9"},
        {"backspace through every field", 0, "1.2.3.4\b\b\b\b\b\b\b5", "5..."},
        {"past the last field nothing moves", 0, "1.2.3.4.5", "1.2.3.45"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CIPAddressCtrl field;
        field.SetAddress(c.start);
        field.show();
        field.Field(0)->setFocus();
        field.Field(0)->selectAll();
        typeInto(field, QString::fromLatin1(c.keys));
        EXPECT_EQ(shown(field).toStdString(), c.shown);
    }
}

TEST_F(PlatformTest, MessageBoxAnswersWithTheButtonPressed)
{
    struct Case {
        unsigned type;
        QMessageBox::StandardButton press;
        int result;
    };
    const Case cases[] = {
        {MB_OK | MB_ICONERROR, QMessageBox::Ok, IDOK},
        {MB_YESNO | MB_ICONQUESTION, QMessageBox::No, IDNO},
        {MB_YESNO, QMessageBox::Yes, IDYES},
        {MB_OKCANCEL, QMessageBox::Cancel, IDCANCEL},
    };
    for (const Case& c : cases) {
        QTimer::singleShot(0, [&c] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (auto* box = qobject_cast<QMessageBox*>(window); box && box->isVisible())
                    box->button(c.press)->click();
            }
        });
        EXPECT_EQ(MessageBox(nullptr, "text", "caption", c.type), c.result) << c.type;
    }
}

TEST_F(PlatformTest, TrayRebuildsItsMenuOnOpenAndOpensOnlyOnDoubleClick)
{
    CTrayIcon tray;
    int builds = 0;
    int opens = 0;
    tray.SetMenuBuilder([&builds](QMenu& menu) {
        ++builds;
        menu.addAction("Exit");
    });
    tray.SetDoubleClickHandler([&opens] { ++opens; });
    tray.RebuildMenu();
    tray.RebuildMenu();
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(tray.Menu()->actions().size(), 1);
    tray.HandleActivation(QSystemTrayIcon::Trigger);
    tray.HandleActivation(QSystemTrayIcon::DoubleClick);
    EXPECT_EQ(opens, 1);
}

}
