#include "CPSQuenfar.h"

#include "CQuenfarApp.h"
#include "HelpFile.h"
#include "LanguageRegistry.h"
#include "Trace.h"
#include "WinIds.h"

#include <QIcon>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

CPSQuenfar::CPSQuenfar(const QString& caption, int startPage) : CPropertySheet(caption, startPage)
{
    AddPages();
    connect(this, &QDialog::finished, this, [this] { Detach(); });
}

CPSQuenfar::~CPSQuenfar()
{
    Detach();
}

void CPSQuenfar::Detach()
{
    if (theApp.m_pWizard == this)
        theApp.m_pWizard = nullptr;
}

void CPSQuenfar::AddPages()
{
    for (CPropertyPage* page : {static_cast<CPropertyPage*>(&m_remoteLocation),
                                static_cast<CPropertyPage*>(&m_deviceList), static_cast<CPropertyPage*>(&m_summary),
                                static_cast<CPropertyPage*>(&m_finish)})
        AddPage(page);
    SetHeaderBitmap(QPixmap(":/res/header.png"));
    ClearTraceSinks();
    RegisterDefaultTraceSink();
    setWindowIcon(QIcon(":/res/vorlen.png"));
}

bool CPSQuenfar::OnInitDialog()
{
    // Placed before the first page starts its wait, which centres over the sheet.
    adjustSize();
    if (QScreen* screen = this->screen())
        move(screen->availableGeometry().center() - rect().center());
    CPropertySheet::OnInitDialog();
    setWindowFlag(Qt::WindowMinimizeButtonHint, true);
    // After the flag, which makes the sheet's window anew: the title is the final window's id.
    m_wndMarker.Create(WIZARD_MARKER_CLASS, this);
    LocalizeButtons();
    QIcon icon(":/res/vorlen.png");
    icon.addFile(":/res/vorlen16.png", QSize(16, 16));
    setWindowIcon(icon);
    raise();
    activateWindow();
    return true;
}

void CPSQuenfar::LocalizeButtons()
{
    const struct {
        int id;
        const char* phrase;
    } buttons[] = {
        {IDCANCEL, "IDC_CANCEL"}, {ID_WIZNEXT, "IDC_NEXT"},     {ID_WIZBACK, "IDC_PREV"},
        {IDHELP, "IDC_HELP"},     {ID_WIZFINISH, "IDC_FINISH"},
    };
    for (const auto& button : buttons)
        GetDlgItem(button.id)->setText(GetPhrase(button.phrase));
}

void CPSQuenfar::OnHelp()
{
    OpenHelpFile();
}

CDeviceOperations CPSQuenfar::Operations() const
{
    return CDeviceOperations(*theApp.m_pInitiator);
}

QChar CPSQuenfar::GetDeviceLetter(uint32_t targetId)
{
    return Operations().GetDeviceLetter(targetId);
}

QString CPSQuenfar::GetVolumeLabel(uint32_t targetId)
{
    return Operations().GetVolumeLabel(targetId);
}

uint32_t CPSQuenfar::GetDeviceType(uint32_t targetId)
{
    return Operations().GetDeviceType(targetId);
}
