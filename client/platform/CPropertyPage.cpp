#include "CPropertyPage.h"

#include "CPropertySheet.h"
#include "PrivateMessage.h"

CPropertyPage::CPropertyPage(int templateId) : m_templateId(templateId)
{
}

void CPropertyPage::SetHeader(const QString& title, const QString& subTitle)
{
    m_headerTitle = title;
    m_headerSubTitle = subTitle;
    if (m_sheet && m_sheet->GetActivePage() == this)
        m_sheet->ShowHeader(this);
}

bool CPropertyPage::OnInitDialog()
{
    return true;
}

bool CPropertyPage::OnSetActive()
{
    return true;
}

bool CPropertyPage::OnKillActive()
{
    return true;
}

int CPropertyPage::OnWizardNext()
{
    return 0;
}

int CPropertyPage::OnWizardBack()
{
    return 0;
}

bool CPropertyPage::OnWizardFinish()
{
    return true;
}

bool CPropertyPage::OnQueryCancel()
{
    return true;
}

void CPropertyPage::EnterBusy()
{
    m_busy = true;
    if (!m_sheet)
        return;
    m_sheet->SetWizardButtons(0);
    m_sheet->EnableCancel(false);
}

void CPropertyPage::LeaveBusy(unsigned buttons)
{
    m_busy = false;
    if (!m_sheet)
        return;
    m_sheet->EnableCancel(true);
    m_sheet->SetWizardButtons(buttons);
}

void CPropertyPage::OnPrivateMessage(unsigned)
{
}

bool CPropertyPage::event(QEvent* event)
{
    if (DispatchPrivateMessage(event, [this](unsigned message) { OnPrivateMessage(message); }))
        return true;
    return QWidget::event(event);
}
