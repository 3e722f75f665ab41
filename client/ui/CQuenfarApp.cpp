#include "CQuenfarApp.h"

#include "Autostart.h"
#include "CQuenfarDlg.h"
#include "MessageBox.h"
#include "RuntimeFolder.h"
#include "SingleInstance.h"
#include "Trace.h"

#include <QCoreApplication>
#include <unistd.h>

CQuenfarApp theApp;

const char* const CompanyName = "Halvex";
const char* const ProductName = "Vorlen";
const char* const DefaultLanguageName = "English";

namespace {

const QString Section = "Settings";
const QString InstanceMarker = "{2A6D8AC1-0492-4d31-9502-CFCBC0AF274B}";
// A second start ends within this, whether or not the first answered.
constexpr int SecondInstanceTimeoutMs = 1500;

QString InstanceName()
{
    return InstanceMarker + "-" + QString::number(::getuid());
}

// Said before any language is loaded, so in English.
void RefuseRuntimeFolder()
{
    const QString text = QString("Vorlen cannot start: the folder %1 belongs to another user or is not a folder, "
                                 "and its lock and socket would not be safe there. Remove it, or set "
                                 "XDG_RUNTIME_DIR to a folder of your own.")
                             .arg(FallbackRuntimeFolder());
    TraceMessage(0, TRACE_ERROR, "%s", text.toUtf8().constData());
    MessageBox(nullptr, text, ProductName, MB_ICONERROR | MB_OK);
}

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

bool CQuenfarApp::InitInstance()
{
    const QString folder = RuntimeFolder();
    if (folder.isEmpty()) {
        RefuseRuntimeFolder();
        return false;
    }
    SingleInstance instance(folder, InstanceName());
    if (!instance.Claim([this] {
            if (m_pHostDlg)
                m_pHostDlg->OnSecondInstance();
        })) {
        const bool answered = instance.WakeFirst(SecondInstanceTimeoutMs);
        TraceMessage(0, TRACE_INFO, "Second start: the first instance %s", answered ? "answered" : "did not answer");
        return false;
    }
    SetRegistryKey(CompanyName, ProductName);
    if (m_strModulePath.isEmpty())
        m_strModulePath = QCoreApplication::applicationFilePath();
    LoadSettings();
    CQuenfarDlg host;
    m_pHostDlg = &host;
    host.DoModal();
    m_pHostDlg = nullptr;
    return false;
}
