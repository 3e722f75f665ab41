#include "CQuenfarDlg.h"

#include "CControlLanguage.h"
#include "CControlRemove.h"
#include "CPSQuenfar.h"
#include "CQuenfarApp.h"
#include "CSettingsDlg.h"
#include "HelpFile.h"
#include "LanguageRegistry.h"
#include "MenuTrace.h"
#include "MessageBox.h"
#include "Trace.h"
#include "WinIds.h"

#include <QCoreApplication>
#include <QDir>
#include <QIcon>
#include <QMenu>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

namespace {

constexpr int StartBalloonMs = 10000;
// The language files have no phrase for it.
const char* const NoTrayText =
    "There is no notification area (system tray) on this desktop: Vorlen runs without its icon.";

// A command that runs a nested loop is started once the menu that chose it has closed: the next
// opening of the tray menu rebuilds it and would free the item whose handler still runs.
void later(std::function<void()> command)
{
    QTimer::singleShot(0, qApp, std::move(command));
}

void bringForward(QWidget& window)
{
    window.setWindowState((window.windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window.show();
    window.raise();
    window.activateWindow();
}

}

CQuenfarDlg::CQuenfarDlg() : m_operations(*theApp.m_pInitiator)
{
    // Never on screen nor in a task bar, though its loop runs.
    setAttribute(Qt::WA_DontShowOnScreen);
    setWindowIcon(QIcon(":/res/vorlen.png"));
}

bool CQuenfarDlg::OnInitDialog()
{
    LoadLanguages();
    if (!StartInitiator()) {
        EndDialog(IDCANCEL);
        return false;
    }
    CreateTray();
    return true;
}

void CQuenfarDlg::LoadLanguages()
{
    theApp.m_strCurrentLanguage = DefaultLanguageName;
    QDir::setCurrent(QCoreApplication::applicationDirPath());
    LoadStartupLanguages();
    const QString chosen = theApp.GetProfileString("Settings", "DefaultLanguage", theApp.m_strCurrentLanguage);
    QStringList names;
    GetLanguageNames(names);
    if (names.contains(chosen))
        theApp.m_strCurrentLanguage = chosen;
    SelectLanguage(theApp.m_strCurrentLanguage);
}

bool CQuenfarDlg::StartInitiator()
{
    CInitiator& initiator = *theApp.m_pInitiator;
    const MorvikStartup startup{sizeof(MorvikStartup), 0};
    if (initiator.UpStartEx(&startup, sizeof startup) != 0)
        return false;
    uint32_t status = 0;
    const uint32_t result = initiator.GetVersion(nullptr, 0, &status);
    if (result != 0) {
        TraceMessage(0, TRACE_ERROR, "Morvik_Pellan_GetVersion(): failed, result %u, status %u", result, status);
        MessageBox(nullptr, GetPhrase("IDS_DRIVER_FAILED"), GetPhrase("IDS_APP_NAME"), MB_ICONERROR | MB_OK);
        return false;
    }
    TraceMessage(0, TRACE_INFO, "Morvik_Pellan_GetVersion(): success");
    return true;
}

// Without a tray the user is told, and the add wizard stands in for the menu.
void CQuenfarDlg::CreateTray()
{
    m_trayIcon.SetMenuBuilder([this](QMenu& menu) { BuildTrayMenu(menu); });
    m_trayIcon.SetDoubleClickHandler([this] { later([this] { OnAddDrive(); }); });
    m_hasTray = m_trayIcon.Create(QIcon(":/res/tray.png"), GetPhrase("IDS_APP_NAME"));
    if (!m_hasTray) {
        TraceMessage(0, TRACE_ERROR, "No system tray available");
        later([this] {
            MessageBox(nullptr, NoTrayText, GetPhrase("IDS_APP_NAME"), MB_ICONWARNING | MB_OK);
            OnAddDrive();
        });
        return;
    }
    m_trayIcon.ShowBalloon(CompanyName, GetPhrase("IDS_APP_START_BALLOON_TEXT"), QSystemTrayIcon::Information,
                           StartBalloonMs);
}

void CQuenfarDlg::AddCommand(QMenu& menu, const char* image, const char* phrase, void (CQuenfarDlg::*command)())
{
    QAction* item = menu.addAction(QIcon(QString(":/res/menu-%1.png").arg(image)), GetPhrase(phrase));
    connect(item, &QAction::triggered, this, [this, command] { later([this, command] { (this->*command)(); }); });
    if (command == &CQuenfarDlg::OnAddDrive)
        menu.setDefaultAction(item);
}

void CQuenfarDlg::BuildTrayMenu(QMenu& menu)
{
    AddCommand(menu, "add", "ID_TRAY_ADD_DRIVE", &CQuenfarDlg::OnAddDrive);
    CControlRemove::AddTo(menu, *theApp.m_pInitiator, m_operations, [this](const DeviceEntry& device) {
        later([this, device] { OnRemoveDrive(device); });
    });
    menu.addSeparator();
    CControlLanguage::AddTo(menu);
    AddCommand(menu, "settings", "ID_TRAY_SETTINGS", &CQuenfarDlg::OnSettings);
    menu.addSeparator();
    AddCommand(menu, "help", "ID_TRAY_HELP", &CQuenfarDlg::OnHelp);
    AddCommand(menu, "about", "ID_TRAY_ABOUT", &CQuenfarDlg::OnAbout);
    // Exit ends the process from inside the menu, so it needs no delay.
    QAction* exit = menu.addAction(QIcon(":/res/menu-exit.png"), GetPhrase("ID_APP_EXIT"));
    connect(exit, &QAction::triggered, this, [this] { OnExit(); });
    TraceMenu("Tray menu", menu);
}

void CQuenfarDlg::OnAddDrive()
{
    if (theApp.m_pWizard) {
        bringForward(*theApp.m_pWizard);
        return;
    }
    CPSQuenfar sheet(GetPhrase("IDS_APP_NAME"), 0);
    theApp.m_pWizard = &sheet;
    sheet.m_nMode = WIZARD_MODE_ADD;
    sheet.DoModal();
}

void CQuenfarDlg::OnRemoveDrive(const DeviceEntry& device)
{
    CPSQuenfar sheet(GetPhrase("IDS_APP_NAME"), 2);
    sheet.m_device = device;
    sheet.m_nMode = WIZARD_MODE_REMOVE;
    sheet.DoModal();
}

void CQuenfarDlg::OnSettings()
{
    CSettingsDlg dialog(theApp.m_bAutoStart, theApp.m_bRemoveConfirmNeed);
    dialog.DoModal();
}

void CQuenfarDlg::OnAbout()
{
    if (m_aboutDlg.isVisible()) {
        bringForward(m_aboutDlg);
        return;
    }
    m_aboutDlg.DoModal();
}

void CQuenfarDlg::OnHelp()
{
    OpenHelpFile();
}

// Nothing is saved or torn down: mounted drives stay with the initiator's daemon.
void CQuenfarDlg::OnExit()
{
    std::fflush(nullptr);
    ::_exit(0);
}

void CQuenfarDlg::OnSecondInstance()
{
    TraceMessage(0, TRACE_INFO, "Second start: %s", theApp.m_pWizard ? "the add wizard comes forward" : "no add wizard");
    if (theApp.m_pWizard) {
        bringForward(*theApp.m_pWizard);
        return;
    }
    if (!m_hasTray)
        later([this] { OnAddDrive(); });
}
