#pragma once

#include "CAboutDlg.h"
#include "CDialog.h"
#include "CTrayIcon.h"
#include "DeviceOperations.h"

class QMenu;

// The hidden host: its modal loop is the program's main loop. It owns the tray icon and its
// menu and carries out the tray's commands.
class CQuenfarDlg : public CDialog {
public:
    CQuenfarDlg();

    bool OnInitDialog() override;

    void OnAddDrive();
    void OnRemoveDrive(const DeviceEntry& device);
    void OnSettings();
    void OnAbout();
    void OnHelp();
    [[noreturn]] void OnExit();
    void OnSecondInstance();

    void BuildTrayMenu(QMenu& menu);

private:
    void LoadLanguages();
    bool StartInitiator();
    void CreateTray();
    void AddCommand(QMenu& menu, const char* image, const char* phrase, void (CQuenfarDlg::*command)());

    CTrayIcon m_trayIcon;
    CAboutDlg m_aboutDlg;
    CDeviceOperations m_operations;
    bool m_hasTray = false;
};
