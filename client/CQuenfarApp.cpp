#include "CQuenfarApp.h"

#include "Autostart.h"

CQuenfarApp theApp;

const char* const CompanyName = "Halvex";
const char* const ProductName = "Vorlen";
const char* const DefaultLanguageName = "English";

namespace {

const QString Section = "Settings";

}

void CQuenfarApp::LoadSettings()
{
    m_dwLastIPAddress = GetProfileInt(Section, "LastIPAddress", 0);
    m_dwLastPortNumber = GetProfileInt(Section, "LastPortNumber", DEFAULT_PORT_NUMBER);
    m_strGUILanguage = GetProfileString(Section, "GUILanguage", DefaultLanguageName);
    m_bRemoveConfirmNeed = GetProfileInt(Section, "RemoveConfirmNeed", 1) != 0;
    m_bAutoStart = Autostart::Exists(ProductName);
}

void CQuenfarApp::SaveSettings()
{
    WriteProfileInt(Section, "LastIPAddress", m_dwLastIPAddress);
    WriteProfileInt(Section, "LastPortNumber", m_dwLastPortNumber);
    WriteProfileInt(Section, "RemoveConfirmNeed", m_bRemoveConfirmNeed ? 1 : 0);
    WriteProfileString(Section, "GUILanguage", m_strGUILanguage);
    if (!m_bAutoStart) {
        Autostart::Remove(ProductName);
        return;
    }
    if (!m_strModulePath.isEmpty())
        Autostart::Write(ProductName, m_strModulePath);
}

void CQuenfarApp::StoreLastIPAddress(uint32_t address)
{
    m_dwLastIPAddress = address;
    WriteProfileInt(Section, "LastIPAddress", address);
}
