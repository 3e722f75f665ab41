#include "CWSummary.h"

#include "CPSQuenfar.h"
#include "LanguageRegistry.h"
#include "WinIds.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

CWSummary::CWSummary()
    : CPropertyPage(IDD_SUMMARY), m_action(new QLabel), m_summary(new QPlainTextEdit), m_nextToAction(new QLabel)
{
    m_action->setObjectName("IDC_STATIC_SUMMARY_ACTION");
    m_summary->setObjectName("IDC_EDIT_SUMMARY");
    m_nextToAction->setObjectName("IDC_STATIC_NEXT_TO_ACTION");
    SetHeader(GetPhrase("IDS_SUMMARY_TITLE"), GetPhrase("IDS_SUMMARY_SUBTITLE"));
    m_summary->setReadOnly(true);
    m_summary->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_action);
    layout->addWidget(m_summary, 1);
    layout->addWidget(m_nextToAction);
}

CPSQuenfar* CWSummary::Sheet() const
{
    return static_cast<CPSQuenfar*>(GetSheet());
}

bool CWSummary::OnInitDialog()
{
    m_action->setText(GetPhrase("IDC_STATIC_SUMMARY_ACTION"));
    m_nextToAction->setText(GetPhrase("IDC_STATIC_NEXT_TO_ACTION"));
    return CPropertyPage::OnInitDialog();
}

bool CWSummary::OnSetActive()
{
    bool answer = CPropertyPage::OnSetActive();
    Sheet()->SetWizardButtons(PSWIZB_NEXT);
    DeviceEntry record = Sheet()->m_device;
    QChar letter = Sheet()->GetDeviceLetter(record.targetId);
    QString drive = GetPhrase("IDS_DEVICE_NO_DESCRIPTION");
    QString label = drive;
    if (!letter.isNull()) {
        drive = QString(letter) + ":\\";
        label = Sheet()->GetVolumeLabel(record.targetId);
    }
    m_strSummary = QString("%1: %2\r\n%3: %4\r\n%5: %6\r\n")
                       .arg(GetPhrase("IDS_DEV_LETTER"), drive, GetPhrase("IDS_DEV_LABEL"), label,
                            GetPhrase("IDS_DEV_TYPE"), GetPhrase("IDS_DRIVE_TYPE"));
    m_summary->setPlainText(QString(m_strSummary).replace("\r\n", "\n"));
    return answer;
}

int CWSummary::OnWizardNext()
{
    return IDD_FINISH;
}
