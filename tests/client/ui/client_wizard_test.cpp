#include "CIPAddressCtrl.h"
#include "CListCtrl.h"
#include "CPSQuenfar.h"
#include "CQuenfarApp.h"
#include "CWaitDialog.h"
#include "FakeInitiator.h"
#include "LanguageRegistry.h"
#include "PortTexts.h"
#include "QtTestApp.h"
#include "WinIds.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWindow>
#include <arpa/inet.h>
#include <atomic>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

const std::string Prefix = std::string("TargetName=") + TargetNamePrefix;
constexpr int WaitMs = 20000;

DeviceEntry record(const std::string& rest, uint32_t targetId = 0)
{
    return MakeDeviceEntry(0, targetId, (Prefix + rest).c_str());
}

uint32_t loopback(int last)
{
    return htonl(0x7F000000u | static_cast<uint32_t>(last));
}

// Answers each scan request on 127.0.0.2 with one reply per service, each from its own address.
class FakeResponder {
public:
    struct Service {
        int lastByte;
        uint16_t port;
    };

    explicit FakeResponder(std::vector<Service> services) : m_services(std::move(services))
    {
        m_listen = bound(2, 0);
        sockaddr_in address {};
        socklen_t length = sizeof address;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Run(); });
    }
    ~FakeResponder()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    uint16_t Port() const { return m_port; }

private:
    static int bound(int lastByte, uint16_t port)
    {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = loopback(lastByte);
        address.sin_port = htons(port);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    }

    void Run()
    {
        for (int turn = 0; turn < 600 && !m_stop; ++turn) {
            pollfd wait {m_listen, POLLIN, 0};
            if (::poll(&wait, 1, 50) <= 0)
                continue;
            char request[64];
            sockaddr_in from {};
            socklen_t length = sizeof from;
            if (::recvfrom(m_listen, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&from), &length) < 0)
                continue;
            for (const Service& service : m_services) {
                unsigned char reply[12] = {'H', 'v', 'B', 'C', 'R', 'e', 's', 'p'};
                reply[8] = service.port & 0xFF;
                reply[9] = service.port >> 8;
                int fd = bound(service.lastByte, 0);
                ::sendto(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), sizeof from);
                ::close(fd);
            }
        }
    }

    std::vector<Service> m_services;
    int m_listen;
    uint16_t m_port;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

// Closes every message box that shows and keeps its text.
class MessageBoxCatcher {
public:
    MessageBoxCatcher()
    {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(widget);
                if (!box || !box->isVisible())
                    continue;
                texts.push_back(box->text());
                box->done(QMessageBox::Ok);
            }
        });
        m_timer.start(10);
    }
    std::vector<QString> texts;

private:
    QTimer m_timer;
};

class WizardTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        testApplication();
        ASSERT_TRUE(LoadBuiltInLanguages());
    }

    void SetUp() override
    {
        ASSERT_TRUE(m_folder.isValid());
        ::setenv("XDG_CONFIG_HOME", m_folder.filePath("config").toUtf8().constData(), 1);
        ::setenv("HALVEX_RUNTIME_DIR", m_folder.path().toUtf8().constData(), 1);
        theApp.SetRegistryKey(CompanyName, ProductName);
        theApp.m_pInitiator = &m_initiator;
        theApp.m_pWizard = nullptr;
        SelectLanguage("English");
        m_initiator.labels = {{5, "TESTDISC"}, {6, "TESTDISC"}};
    }
    void TearDown() override { theApp.m_pInitiator = nullptr; }

    // No scan: the page has no address to send from.
    static void noScan(CPSQuenfar& sheet) { sheet.m_remoteLocation.m_localAddressSource = [] { return std::vector<uint32_t>{}; }; }

    static void scanWith(CPSQuenfar& sheet, const FakeResponder& responder)
    {
        sheet.m_remoteLocation.m_localAddressSource = [] { return std::vector<uint32_t>{loopback(1)}; };
        sheet.m_remoteLocation.m_scanSettings.destination = loopback(2);
        sheet.m_remoteLocation.m_scanSettings.port = responder.Port();
        sheet.m_remoteLocation.m_scanSettings.waitMs = 200;
    }

    static CWaitDialog* visibleWaitDialog()
    {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = dynamic_cast<CWaitDialog*>(widget); dialog && dialog->isVisible())
                return dialog;
        }
        return nullptr;
    }

    // The wait dialog shows once the sheet's window has.
    static CWaitDialog* shownWaitDialog()
    {
        if (!QTest::qWaitFor([] { return visibleWaitDialog() != nullptr; }, WaitMs))
            return nullptr;
        return visibleWaitDialog();
    }

    static bool idle(CPropertyPage& page) { return QTest::qWaitFor([&page] { return !page.IsBusy(); }, WaitMs); }

    // The library's mount or removal keeps its worker until release (or WaitMs), after saying so.
    void holdWorker(std::atomic<bool>& release, std::atomic<bool>& working)
    {
        m_initiator.whileWorking = [&] {
            working = true;
            for (int i = 0; i < WaitMs / 10 && !release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
    }

    // The sheet of the mode made and led to its finish page, whose worker then starts.
    static void openFinish(CPSQuenfar& sheet, int mode)
    {
        sheet.m_nMode = mode;
        sheet.m_device = record("pc1.spti:cddvd.e", 5);
        ASSERT_TRUE(sheet.Create());
        if (mode == WIZARD_MODE_REMOVE)
            sheet.PressButton(ID_WIZNEXT);
    }

    template <typename Widget>
    static Widget* control(QWidget& page, const char* name)
    {
        return page.findChild<Widget*>(name);
    }

    static void typeAddress(CPSQuenfar& sheet, const QString& port)
    {
        auto* box = control<QCheckBox>(sheet.m_remoteLocation, "IDC_CHECK_ENTER_ADDRESS");
        if (!box->isChecked())
            box->click();
        sheet.m_remoteLocation.findChild<CIPAddressCtrl*>("IDC_IPADDRESS")->SetAddress(0xC0000201);
        control<QLineEdit>(sheet.m_remoteLocation, "IDC_EDIT_PORT")->setText(port);
    }

    static QString renderFolder() { return qEnvironmentVariable("VORLEN_RENDER_DIR"); }
    static void render(CPSQuenfar& sheet, const QString& name)
    {
        if (renderFolder().isEmpty())
            return;
        QCoreApplication::processEvents();
        QString language = g_languages.CurrentName() == "Russian" ? "ru" : "en";
        QImage picture = sheet.grab().toImage();
        QPainter painter(&picture);
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* wait = dynamic_cast<CWaitDialog*>(widget);
            if (!wait || !wait->isVisible())
                continue;
            // Offscreen windows have no frame; the render marks the dialog's edge.
            QRect place = wait->geometry().translated(-sheet.geometry().topLeft());
            painter.drawImage(place.topLeft(), wait->grab().toImage());
            painter.setPen(Qt::darkGray);
            painter.drawRect(place.adjusted(-1, -1, 0, 0));
        }
        painter.end();
        picture.save(renderFolder() + "/wizard-" + name + "-" + language + ".png");
    }

    QTemporaryDir m_folder;
    FakeInitiator m_initiator;
};

TEST_F(WizardTest, TheScanListsTheDrivesOfEveryServiceFound)
{
    FakeResponder responder({{2, 9260}, {3, 3260}});
    m_initiator.remote["#iscsi:127.0.0.2:9260"] = {record("pc1.spti:cddvd.e"),
                                                   MakeDeviceEntry(0, 0, "TargetName=iqn.2026-12.example.other:x.d")};
    m_initiator.remote["#iscsi:127.0.0.3:3260"] = {record("pc2.spti:cddvd.f")};
    CPSQuenfar sheet("Quenfar", 0);
    scanWith(sheet, responder);
    ASSERT_TRUE(sheet.Create());
    CWRemoteLocation& page = sheet.m_remoteLocation;
    EXPECT_TRUE(page.IsBusy());
    EXPECT_EQ(sheet.GetWizardButtons(), 0u);
    EXPECT_FALSE(sheet.GetDlgItem(IDCANCEL)->isEnabled());
    QTest::keyClick(&sheet, Qt::Key_Escape);
    sheet.close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(sheet.IsEnded()) << "neither Esc nor the close box ends a busy sheet";

    ASSERT_TRUE(idle(page));
    EXPECT_EQ(sheet.GetWizardButtons(), unsigned(PSWIZB_NEXT));
    EXPECT_TRUE(sheet.GetDlgItem(IDCANCEL)->isEnabled());
    auto* list = control<CListCtrl>(page, "IDC_LIST_REMOTE_DEVICES");
    ASSERT_EQ(list->GetItemCount(), 2);
    ASSERT_EQ(page.Devices().size(), 2u) << "one record per row";
    const char* rows[2][4] = {{"PC1", "127.0.0.2", "9260", "(E:) Opical Drive"},
                              {"PC2", "127.0.0.3", "3260", "(F:) Opical Drive"}};
    for (int row = 0; row < 2; ++row) {
        for (int column = 0; column < 4; ++column)
            EXPECT_EQ(list->GetItemText(row, column), rows[row][column]) << row << " " << column;
    }
    EXPECT_EQ(list->GetSelectionMark(), 0) << "the first row is chosen after a scan";
    list->SetSelectionMark(1);
    sheet.PressButton(ID_WIZNEXT);
    EXPECT_EQ(sheet.GetActivePage(), &sheet.m_finish);
    EXPECT_EQ(sheet.GetIPAddress(), "127.0.0.3");
    EXPECT_EQ(sheet.GetPort(), "3260");
    EXPECT_STREQ(sheet.m_device.name, (Prefix + "pc2.spti:cddvd.f").c_str());
    ASSERT_TRUE(idle(sheet.m_finish));
    ASSERT_EQ(m_initiator.added.size(), 1u);
    EXPECT_EQ(m_initiator.added[0], "#iscsi:127.0.0.3:3260 5 " + Prefix + "pc2.spti:cddvd.f 1");
}

// The port texts that the initiator takes, and only those, leave the page.
TEST_F(WizardTest, OnlyAPortFrom1To65535IsTakenAndAsTyped)
{
    for (const PortText& c : PortTexts) {
        SCOPED_TRACE(c.text);
        CPSQuenfar sheet("Quenfar", 0);
        noScan(sheet);
        ASSERT_TRUE(sheet.Create());
        ASSERT_TRUE(idle(sheet.m_remoteLocation));
        typeAddress(sheet, QString::fromUtf8(c.text));
        MessageBoxCatcher boxes;
        theApp.StoreLastIPAddress(0);
        EXPECT_EQ(sheet.m_remoteLocation.OnWizardNext(), c.accepted ? IDD_DEVICE_LIST : -1);
        if (!c.accepted) {
            EXPECT_EQ(boxes.texts, std::vector<QString>{"Please specify a device port number"});
            EXPECT_EQ(theApp.GetProfileInt("Settings", "LastIPAddress", 0), 0u) << "not stored";
            continue;
        }
        EXPECT_TRUE(boxes.texts.empty());
        EXPECT_EQ(sheet.GetPort(), c.text);
        EXPECT_EQ(sheet.GetIPAddress(), "192.0.2.1");
        EXPECT_EQ(theApp.GetProfileInt("Settings", "LastIPAddress", 0), 0xC0000201u);
        EXPECT_EQ(theApp.m_dwLastIPAddress, 0xC0000201u) << "the copy stays in step";
    }
}

TEST_F(WizardTest, TheAddWizardWalksItsPagesWithTheirButtons)
{
    m_initiator.remote["#iscsi:192.0.2.1:9260"] = {record("pc1.spti:cddvd.e")};
    CPSQuenfar sheet("Quenfar", 0);
    theApp.m_pWizard = &sheet;
    noScan(sheet);
    ASSERT_TRUE(sheet.Create());
    EXPECT_EQ(sheet.GetActivePage(), &sheet.m_remoteLocation);
    ASSERT_TRUE(idle(sheet.m_remoteLocation));
    {
        MessageBoxCatcher boxes;
        sheet.PressButton(ID_WIZNEXT);
        EXPECT_EQ(boxes.texts, std::vector<QString>{"Please select device from the list"});
        EXPECT_EQ(sheet.GetActivePage(), &sheet.m_remoteLocation);
    }
    typeAddress(sheet, "9260");
    sheet.PressButton(ID_WIZNEXT);
    ASSERT_EQ(sheet.GetActivePage(), &sheet.m_deviceList);
    ASSERT_TRUE(idle(sheet.m_deviceList));
    EXPECT_EQ(sheet.GetWizardButtons(), unsigned(PSWIZB_BACK | PSWIZB_NEXT));
    EXPECT_EQ(sheet.m_deviceList.Devices().size(), 1u);
    sheet.PressButton(ID_WIZBACK);
    EXPECT_EQ(sheet.GetActivePage(), &sheet.m_remoteLocation);
    EXPECT_FALSE(sheet.m_remoteLocation.IsBusy()) << "a ticked box starts no scan";
    sheet.PressButton(ID_WIZNEXT);
    ASSERT_TRUE(idle(sheet.m_deviceList));
    EXPECT_EQ(m_initiator.remoteAddresses,
              (std::vector<std::string>{"#iscsi:192.0.2.1:9260", "#iscsi:192.0.2.1:9260"}));

    QWidget* header = sheet.findChild<QWidget*>("header");
    EXPECT_TRUE(header->isVisible());
    sheet.PressButton(ID_WIZNEXT);
    EXPECT_EQ(sheet.GetActivePage(), &sheet.m_finish);
    ASSERT_TRUE(idle(sheet.m_finish));
    EXPECT_FALSE(header->isVisible()) << "the finish page is an exterior page";
    EXPECT_EQ(sheet.GetWizardButtons(), unsigned(PSWIZB_FINISH));
    EXPECT_FALSE(sheet.GetDlgItem(IDCANCEL)->isEnabled());
    QTest::keyClick(&sheet, Qt::Key_Escape);
    sheet.close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(sheet.IsEnded()) << "the finish page ends only by Finish";
    sheet.PressButton(ID_WIZFINISH);
    EXPECT_TRUE(sheet.IsEnded());
    EXPECT_EQ(sheet.Result(), ID_WIZFINISH);
    EXPECT_EQ(theApp.m_pWizard, nullptr);
}

TEST_F(WizardTest, OnlyAMouseClickChoosesADeviceListRow)
{
    m_initiator.remote["#iscsi:192.0.2.1:9260"] = {record("pc1.spti:cddvd.e"), record("pc1.spti:cddvd.f"),
                                                   record("pc1.spti:cddvd.g")};
    CPSQuenfar sheet("Quenfar", 0);
    noScan(sheet);
    ASSERT_TRUE(sheet.Create());
    ASSERT_TRUE(idle(sheet.m_remoteLocation));
    typeAddress(sheet, "9260");
    sheet.PressButton(ID_WIZNEXT);
    CWDeviceList& page = sheet.m_deviceList;
    ASSERT_TRUE(idle(page));
    auto* list = control<CListCtrl>(page, "IDC_LIST_DEVICES");
    ASSERT_EQ(list->GetItemCount(), 3);
    EXPECT_EQ(page.Selected(), 0) << "the first row after a fill";

    list->setFocus();
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(list->GetSelectionMark(), 1);
    EXPECT_EQ(page.Selected(), 0) << "a keyboard move chooses nothing";

    QRect second = list->visualItemRect(list->topLevelItem(2));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.center());
    EXPECT_EQ(page.Selected(), 2);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(5, list->viewport()->height() - 5));
    EXPECT_EQ(page.Selected(), -1) << "a click beside the rows";
    {
        MessageBoxCatcher boxes;
        EXPECT_EQ(page.OnWizardNext(), -1);
        EXPECT_EQ(boxes.texts, std::vector<QString>{"Please select device from the list"});
    }

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second.center());
    m_initiator.remote["#iscsi:192.0.2.1:9260"] = {};
    page.OnRefreshClicked();
    ASSERT_TRUE(idle(page));
    EXPECT_EQ(page.Selected(), 2);
    MessageBoxCatcher boxes;
    EXPECT_EQ(page.OnWizardNext(), -1) << "a row the new list no longer has";
    EXPECT_EQ(boxes.texts, std::vector<QString>{"Please select device from the list"});
}

TEST_F(WizardTest, TheFinishPageShowsEachOutcome)
{
    struct Case {
        const char* name;
        int mode;
        bool localDuplicate;
        bool fails;
        const char* headline;
        const char* result;
        bool details;
        int picture;
        bool updating;
    };
    const Case cases[] = {
        {"mounted", WIZARD_MODE_ADD, false, false, "The following remote device was installed:",
         "Device installation completed successfully!", true, IDB_FINISH_MOUNTED, true},
        {"mount-failed", WIZARD_MODE_ADD, false, true, "Installation of remote device failed!",
         "An error occured during installation of the device!", false, IDB_FINISH_MOUNT_FAILED, false},
        {"already-mounted", WIZARD_MODE_ADD, true, false, "Installation of remote device failed!",
         "This device already exists in the system!", false, IDB_FINISH_ALREADY_MOUNTED, false},
        {"removed", WIZARD_MODE_REMOVE, false, false, "The following device was removed:",
         "The device was removed successfully!", true, IDB_FINISH_REMOVED, false},
        {"remove-failed", WIZARD_MODE_REMOVE, false, true, "Removing device failed!", "The device was not removed!",
         false, IDB_FINISH_REMOVE_FAILED, false},
    };
    for (const char* language : {"English", "Russian"}) {
        SelectLanguage(language);
        for (const Case& c : cases) {
            FakeInitiator initiator;
            theApp.m_pInitiator = &initiator;
            initiator.local = c.localDuplicate ? std::vector<DeviceEntry>{record("pc1.spti:cddvd.e", 3)}
                                               : std::vector<DeviceEntry>{record("pc1.spti:cddvd.e", 4)};
            initiator.letters = {{3, 'E'}, {4, 'E'}};
            initiator.labels = {{3, "TESTDISC"}, {4, "TESTDISC"}};
            initiator.addFails = initiator.removeFails = c.fails;
            initiator.newId = 4;
            CPSQuenfar sheet("Quenfar", c.mode == WIZARD_MODE_ADD ? 3 : 2);
            sheet.m_nMode = c.mode;
            sheet.m_device = record(c.localDuplicate || c.mode == WIZARD_MODE_REMOVE ? "pc1.spti:cddvd.e" : "pc1.spti:cddvd.d", 4);
            ASSERT_TRUE(sheet.Create());
            if (c.mode == WIZARD_MODE_REMOVE)
                sheet.PressButton(ID_WIZNEXT);
            CWFinish& page = sheet.m_finish;
            ASSERT_EQ(sheet.GetActivePage(), &page);
            ASSERT_TRUE(idle(page));
            EXPECT_EQ(page.SidePicture(), c.picture) << c.name;
            EXPECT_EQ(page.IsUpdating(), c.updating) << c.name;
            EXPECT_EQ(control<QPlainTextEdit>(page, "IDC_EDIT_FINISH_DETAILS")->isVisible(), c.details) << c.name;
            if (std::string(language) == "English") {
                EXPECT_EQ(control<QLabel>(page, "IDC_STATIC_FINISH_MESSAGE")->text(), c.headline) << c.name;
                EXPECT_EQ(control<QLabel>(page, "IDC_STATIC_FINISH_RESULT")->text(), c.result) << c.name;
            }
            if (c.details) {
                EXPECT_EQ(page.DetailsText(), QString("%1: 4\r\n%2: %3\r\n%4: E:\\\r\n%5: TESTDISC")
                                                  .arg(GetPhrase("IDS_DEV_ID"), GetPhrase("IDS_DEV_NAME"),
                                                       QString(TargetNamePrefix) + "pc1.spti:cddvd." +
                                                           (c.mode == WIZARD_MODE_ADD ? "d" : "e"),
                                                       GetPhrase("IDS_DEV_LETTER"), GetPhrase("IDS_DEV_LABEL")))
                    << c.name;
            }
            render(sheet, QString("finish-") + c.name);
        }
    }
    theApp.m_pInitiator = &m_initiator;
}

// A service that does not answer holds the initiator, never the program: the wait dialog shows,
// the main loop runs, and the outcome comes when the call returns.
TEST_F(WizardTest, AMountAndARemovalRunBehindTheWaitDialog)
{
    struct Case {
        int mode;
        int startPage;
        const char* waitText;
        const char* headline;
    };
    const Case cases[] = {
        {WIZARD_MODE_ADD, 3, "Mounting the remote device...", "The following remote device was installed:"},
        {WIZARD_MODE_REMOVE, 2, "Removing the device...", "The following device was removed:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.waitText);
        std::atomic<bool> release{false};
        std::atomic<bool> working{false};
        holdWorker(release, working);
        CPSQuenfar sheet("Quenfar", c.startPage);
        ASSERT_NO_FATAL_FAILURE(openFinish(sheet, c.mode));
        CWFinish& page = sheet.m_finish;
        ASSERT_EQ(sheet.GetActivePage(), &page);
        ASSERT_TRUE(QTest::qWaitFor([&] { return working.load(); }, WaitMs));
        EXPECT_TRUE(page.IsBusy());
        CWaitDialog* wait = shownWaitDialog();
        ASSERT_NE(wait, nullptr);
        EXPECT_EQ(wait->Text(), c.waitText);
        QTest::keyClick(wait, Qt::Key_Escape);
        QCoreApplication::processEvents();
        EXPECT_FALSE(wait->IsCanceling()) << "nothing stops the call: Esc offers no cancel";
        EXPECT_FALSE(sheet.GetDlgItem(ID_WIZFINISH)->isEnabled());
        EXPECT_FALSE(sheet.GetDlgItem(IDCANCEL)->isEnabled());
        bool ticked = false;
        QTimer::singleShot(0, [&ticked] { ticked = true; });
        EXPECT_TRUE(QTest::qWaitFor([&ticked] { return ticked; }, WaitMs)) << "the main loop runs meanwhile";
        if (c.mode == WIZARD_MODE_ADD)
            render(sheet, "finish-mounting");
        release = true;
        ASSERT_TRUE(idle(page));
        EXPECT_EQ(control<QLabel>(page, "IDC_STATIC_FINISH_MESSAGE")->text(), c.headline);
        EXPECT_TRUE(sheet.GetDlgItem(ID_WIZFINISH)->isEnabled());
        EXPECT_FALSE(sheet.GetDlgItem(IDCANCEL)->isEnabled()) << "the finish page ends only by Finish";
        EXPECT_TRUE(QTest::qWaitFor([] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (dynamic_cast<CWaitDialog*>(widget) && widget->isVisible())
                    return false;
            }
            return true;
        }, WaitMs));
        sheet.PressButton(ID_WIZFINISH);
    }
    m_initiator.whileWorking = nullptr;
}

// A language file made before the finish page had its two waits: the built-in English text of
// each, not the marker of a missing phrase.
TEST_F(WizardTest, ALanguageWithoutTheWaitPhrasesShowsTheirEnglishText)
{
    QFile english(":/lang/English.xml");
    ASSERT_TRUE(english.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(english.readAll());
    text.replace(QRegularExpression("<Phrase ID=\"IDS_WAITTIME_(MOUNT|REMOVE)_DEVICE\">[^<]*</Phrase>"), "");
    text.replace("<Language name=\"English\">", "<Language name=\"Without waits\">");
    QSet<QString> ids;
    for (auto match = QRegularExpression("<Phrase ID=\"([^\"]*)\">").globalMatch(text); match.hasNext();)
        ids.insert(match.next().captured(1));
    ASSERT_EQ(ids.size(), 73);
    LoadLanguageResource(text.toStdString());
    ASSERT_TRUE(SelectLanguage("Without waits"));
    ASSERT_EQ(GetPhrase("IDS_WAITTIME_MOUNT_DEVICE"), "*IDS_WAITTIME_MOUNT_DEVICE*") << "the lookup keeps its rule";

    const struct {
        int mode;
        int startPage;
        const char* waitText;
    } cases[] = {
        {WIZARD_MODE_ADD, 3, "Mounting the remote device..."},
        {WIZARD_MODE_REMOVE, 2, "Removing the device..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.waitText);
        std::atomic<bool> release{false};
        std::atomic<bool> working{false};
        holdWorker(release, working);
        CPSQuenfar sheet("Quenfar", c.startPage);
        ASSERT_NO_FATAL_FAILURE(openFinish(sheet, c.mode));
        ASSERT_TRUE(QTest::qWaitFor([&] { return working.load(); }, WaitMs));
        CWaitDialog* wait = shownWaitDialog();
        ASSERT_NE(wait, nullptr);
        EXPECT_EQ(wait->Text(), c.waitText);
        render(sheet, c.mode == WIZARD_MODE_ADD ? "finish-mounting-73-phrases" : "finish-removing-73-phrases");
        release = true;
        ASSERT_TRUE(idle(sheet.m_finish));
        sheet.PressButton(ID_WIZFINISH);
    }
    m_initiator.whileWorking = nullptr;
}

TEST_F(WizardTest, AMountShowsTheLetterOnceTheLibraryHasOne)
{
    m_initiator.newId = 6;
    CPSQuenfar sheet("Quenfar", 3);
    sheet.m_device = record("pc1.spti:cddvd.e");
    ASSERT_TRUE(sheet.Create());
    CWFinish& page = sheet.m_finish;
    ASSERT_TRUE(idle(page));
    EXPECT_EQ(page.TargetId(), 6);
    EXPECT_TRUE(page.DetailsText().contains("Drive Letter: No description\r\nDrive Label: No description"));
    m_initiator.local = {record("pc1.spti:cddvd.e", 6)};
    m_initiator.letters[6] = 'E';
    ASSERT_TRUE(QTest::qWaitFor([&page] { return page.DetailsText().contains("E:\\"); }, WaitMs));
    EXPECT_TRUE(page.DetailsText().endsWith("Drive Letter: E:\\\r\nDrive Label: TESTDISC"));
    EXPECT_TRUE(page.IsUpdating());
}

TEST_F(WizardTest, TheRemoveWizardOpensOnTheSummaryAndRemovesTheDevice)
{
    m_initiator.letters[5] = 'E';
    for (const char* language : {"English", "Russian"}) {
        SelectLanguage(language);
        m_initiator.removed.clear();
        CPSQuenfar sheet(GetPhrase("IDS_APP_NAME"), 2);
        sheet.m_nMode = WIZARD_MODE_REMOVE;
        sheet.m_device = record("pc1.spti:cddvd.e", 5);
        ASSERT_TRUE(sheet.Create());
        EXPECT_EQ(sheet.GetActivePage(), &sheet.m_summary);
        EXPECT_EQ(sheet.GetWizardButtons(), unsigned(PSWIZB_NEXT));
        EXPECT_EQ(sheet.m_summary.SummaryText(), QString("%1: E:\\\r\n%2: TESTDISC\r\n%3: %4\r\n")
                                                     .arg(GetPhrase("IDS_DEV_LETTER"), GetPhrase("IDS_DEV_LABEL"),
                                                          GetPhrase("IDS_DEV_TYPE"), GetPhrase("IDS_DRIVE_TYPE")));
        EXPECT_EQ(sheet.GetDlgItem(ID_WIZNEXT)->text(), GetPhrase("IDC_NEXT")) << "the buttons speak the language";
        EXPECT_EQ(sheet.GetDlgItem(IDCANCEL)->text(), GetPhrase("IDC_CANCEL"));
        render(sheet, "summary");
        sheet.PressButton(ID_WIZNEXT);
        EXPECT_EQ(sheet.GetActivePage(), &sheet.m_finish);
        ASSERT_TRUE(idle(sheet.m_finish));
        EXPECT_EQ(m_initiator.removed, std::vector<uint32_t>{5});
    }
    SelectLanguage("English");
    m_initiator.letters.clear();
    CPSQuenfar sheet("Quenfar", 2);
    sheet.m_device = record("pc1.spti:cddvd.e", 5);
    ASSERT_TRUE(sheet.Create());
    EXPECT_TRUE(sheet.m_summary.SummaryText().startsWith("Drive Letter: No description\r\nDrive Label: No description\r\n"));
}

TEST_F(WizardTest, ARemoveWizardLeavesTheOpenAddWizardKnown)
{
    auto add = std::make_unique<CPSQuenfar>("Quenfar", 0);
    theApp.m_pWizard = add.get();
    {
        CPSQuenfar remove("Quenfar", 2);
        remove.m_nMode = WIZARD_MODE_REMOVE;
        ASSERT_TRUE(remove.Create());
        remove.PressButton(IDCANCEL);
        EXPECT_TRUE(remove.IsEnded());
    }
    EXPECT_EQ(theApp.m_pWizard, add.get());
    add.reset();
    EXPECT_EQ(theApp.m_pWizard, nullptr);
}

// What marks an open wizard for anyone who looks for it: a hidden top-level window of its own
// class, whose transient parent is the sheet and whose title is the sheet's window id. The
// sheet's own children stay drawn inside the sheet, none a native window.
TEST_F(WizardTest, AnOpenWizardHasItsHiddenMarkerWindow)
{
    CPSQuenfar sheet("Quenfar", 0);
    noScan(sheet);
    ASSERT_TRUE(sheet.Create());
    QWidget* marker = &sheet.m_wndMarker;
    EXPECT_EQ(marker->objectName(), "{1E59C988-1162-4ace-BD32-1BA31D82C72A}");
    EXPECT_TRUE(marker->isWindow());
    EXPECT_FALSE(marker->isVisible());
    ASSERT_NE(marker->windowHandle(), nullptr) << "a native window, to be found";
    EXPECT_EQ(marker->windowHandle()->transientParent(), sheet.windowHandle()) << "owned by the sheet";
    EXPECT_EQ(marker->windowTitle(), QString::asprintf("{%llX}", static_cast<unsigned long long>(sheet.winId())));
    for (QWidget* child : sheet.findChildren<QWidget*>()) {
        if (child->isWindow())
            continue;
        EXPECT_FALSE(child->testAttribute(Qt::WA_NativeWindow)) << child->metaObject()->className();
    }
}

TEST_F(WizardTest, ASheetEndedWhileItsPageScansWaitsForTheWorker)
{
    FakeResponder responder({{2, 9260}});
    m_initiator.remote["#iscsi:127.0.0.2:9260"] = {record("pc1.spti:cddvd.e")};
    for (int scans = 0; scans < 3; ++scans) {
        auto sheet = std::make_unique<CPSQuenfar>("Quenfar", 0);
        scanWith(*sheet, responder);
        ASSERT_TRUE(sheet->Create());
        ASSERT_TRUE(sheet->m_remoteLocation.IsBusy());
        sheet.reset();
    }
}

TEST_F(WizardTest, RendersEveryPageInBothLanguages)
{
    if (renderFolder().isEmpty())
        GTEST_SKIP() << "VORLEN_RENDER_DIR names the folder for the renders";
    FakeResponder responder({{2, 9260}, {3, 3260}});
    m_initiator.remote["#iscsi:127.0.0.2:9260"] = {record("pc1.spti:cddvd.e")};
    m_initiator.remote["#iscsi:127.0.0.3:3260"] = {record("pc2.spti:cddvd.f")};
    m_initiator.remote["#iscsi:192.0.2.1:9260"] = {record("pc1.spti:cddvd.e"), record("pc1.spti:cddvd.f")};
    for (const char* language : {"English", "Russian"}) {
        SelectLanguage(language);
        CPSQuenfar sheet(GetPhrase("IDS_APP_NAME"), 0);
        scanWith(sheet, responder);
        ASSERT_TRUE(sheet.Create());
        render(sheet, "remote-location-scanning");
        ASSERT_TRUE(idle(sheet.m_remoteLocation));
        render(sheet, "remote-location");
        typeAddress(sheet, "9260");
        render(sheet, "remote-location-typed");
        sheet.PressButton(ID_WIZNEXT);
        ASSERT_TRUE(idle(sheet.m_deviceList));
        render(sheet, "device-list");
    }
}

}
