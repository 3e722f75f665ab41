#pragma once

#include "CWinApp.h"

#include <QString>
#include <cstdint>

class CInitiator;
class CPSQuenfar;
class CQuenfarDlg;

constexpr uint32_t DEFAULT_PORT_NUMBER = 9260;

// The application object: the settings copies, the hidden host dialog and the open add wizard.
class CQuenfarApp : public CWinApp {
public:
    // The start-up sequence; false always, the process then ends (the host dialog's loop is the
    // program's main loop).
    bool InitInstance();

    void LoadSettings();
    void SaveSettings();
    // What the remote location page stores, kept in the copy too, so that a later SaveSettings
    // does not put back an older address.
    void StoreLastIPAddress(uint32_t address);

    CQuenfarDlg* m_pHostDlg = nullptr;
    CPSQuenfar* m_pWizard = nullptr;
    QString m_strCurrentLanguage;
    uint32_t m_dwLastIPAddress = 0;
    uint32_t m_dwLastPortNumber = DEFAULT_PORT_NUMBER;
    QString m_strGUILanguage;
    uint8_t m_bAutoStart = 1;
    uint8_t m_bRemoveConfirmNeed = 1;

    // The initiator library behind every device operation; a scripted fake in tests.
    CInitiator* m_pInitiator = nullptr;
    // The program's own path, for the autostart entry.
    QString m_strModulePath;
};

extern CQuenfarApp theApp;

// The maker and product names of the profile path and the start balloon.
extern const char* const CompanyName;
extern const char* const ProductName;
// The current language until the profile names a loaded one.
extern const char* const DefaultLanguageName;
