#include "CPropertySheet.h"

#include "CPropertyPage.h"
#include "WinIds.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

CPropertySheet::CPropertySheet(const QString& caption, int startPage)
    : m_startPage(startPage),
      m_header(new QWidget),
      m_headerLine(new QFrame),
      m_headerTitle(new QLabel),
      m_headerSubTitle(new QLabel),
      m_headerPicture(new QLabel),
      m_stack(new QStackedWidget)
{
    setWindowTitle(caption);
    m_header->setObjectName("header");
    QFont bold = m_headerTitle->font();
    bold.setBold(true);
    m_headerTitle->setFont(bold);

    auto* texts = new QVBoxLayout;
    texts->addWidget(m_headerTitle);
    texts->addWidget(m_headerSubTitle);
    auto* header = new QHBoxLayout(m_header);
    header->setContentsMargins(0, 0, 0, 0);
    header->addLayout(texts, 1);
    header->addWidget(m_headerPicture);
    m_headerLine->setFrameShape(QFrame::HLine);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_back = AddButton(ID_WIZBACK, "< &Back");
    m_next = AddButton(ID_WIZNEXT, "&Next >");
    m_finish = AddButton(ID_WIZFINISH, "&Finish");
    m_cancel = AddButton(IDCANCEL, "Cancel");
    m_help = AddButton(IDHELP, "&Help");
    for (QPushButton* button : {m_back, m_next, m_finish, m_cancel, m_help})
        buttons->addWidget(button);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_header);
    layout->addWidget(m_headerLine);
    layout->addWidget(m_stack, 1);
    layout->addLayout(buttons);
    SetWizardButtons(0);
}

QPushButton* CPropertySheet::AddButton(int id, const QString& text)
{
    auto* button = new QPushButton(text);
    button->setAutoDefault(false);
    connect(button, &QPushButton::clicked, this, [this, id] { PressButton(id); });
    return button;
}

void CPropertySheet::AddPage(CPropertyPage* page)
{
    page->m_sheet = this;
    m_pages.push_back(page);
    m_stack->addWidget(page);
}

CPropertyPage* CPropertySheet::GetPage(int index) const
{
    if (index < 0 || index >= GetPageCount())
        return nullptr;
    return m_pages[static_cast<size_t>(index)];
}

CPropertyPage* CPropertySheet::GetActivePage() const
{
    return GetPage(m_active);
}

int CPropertySheet::IndexOfTemplate(int templateId) const
{
    for (int i = 0; i < GetPageCount(); ++i) {
        if (m_pages[static_cast<size_t>(i)]->GetTemplateId() == templateId)
            return i;
    }
    return -1;
}

bool CPropertySheet::SetActivePage(int index)
{
    CPropertyPage* page = GetPage(index);
    if (!page)
        return false;
    CPropertyPage* old = GetActivePage();
    if (old && old != page && !old->OnKillActive())
        return false;
    m_active = index;
    m_stack->setCurrentWidget(page);
    if (!page->m_initialised) {
        page->m_initialised = true;
        page->OnInitDialog();
    }
    ShowHeader(page);
    page->OnSetActive();
    return true;
}

void CPropertySheet::ShowHeader(CPropertyPage* page)
{
    m_headerTitle->setText(page->HeaderTitle());
    m_headerSubTitle->setText(page->HeaderSubTitle());
    m_header->setVisible(!page->HidesHeader());
    m_headerLine->setVisible(!page->HidesHeader());
}

// Sized for the pages under the header, also when it starts on one that hides it.
QSize CPropertySheet::sizeHint() const
{
    QSize size = CDialog::sizeHint();
    if (m_header->isHidden())
        size.rheight() += m_header->sizeHint().height() + m_headerLine->sizeHint().height() + 2 * layout()->spacing();
    return size;
}

void CPropertySheet::SetHeaderBitmap(const QPixmap& picture)
{
    m_headerPicture->setPixmap(picture);
}

void CPropertySheet::SetWizardButtons(unsigned mask)
{
    m_buttons = mask;
    bool finish = mask & PSWIZB_FINISH;
    m_back->setEnabled(mask & PSWIZB_BACK);
    m_next->setEnabled(mask & PSWIZB_NEXT);
    m_next->setVisible(!finish);
    m_finish->setVisible(finish);
    m_finish->setEnabled(finish);
}

void CPropertySheet::EnableCancel(bool enable)
{
    m_cancel->setEnabled(enable);
}

QPushButton* CPropertySheet::GetDlgItem(int id) const
{
    switch (id) {
    case ID_WIZBACK: return m_back;
    case ID_WIZNEXT: return m_next;
    case ID_WIZFINISH: return m_finish;
    case IDCANCEL: return m_cancel;
    case IDHELP: return m_help;
    default: return nullptr;
    }
}

void CPropertySheet::Move(int result, int step)
{
    if (result == -1)
        return;
    int target = result == 0 ? m_active + step : IndexOfTemplate(result);
    SetActivePage(target);
}

void CPropertySheet::PressButton(int id)
{
    QPushButton* button = GetDlgItem(id);
    CPropertyPage* page = GetActivePage();
    if (!button || !button->isEnabled() || !page)
        return;
    switch (id) {
    case ID_WIZBACK: Move(page->OnWizardBack(), -1); break;
    case ID_WIZNEXT: Move(page->OnWizardNext(), 1); break;
    case ID_WIZFINISH:
        if (page->OnWizardFinish())
            EndDialog(ID_WIZFINISH);
        break;
    case IDCANCEL:
        if (page->OnQueryCancel())
            EndDialog(IDCANCEL);
        break;
    case IDHELP: OnHelp(); break;
    }
}

bool CPropertySheet::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetActivePage(m_startPage);
    return true;
}

void CPropertySheet::OnOK()
{
    PressButton(m_buttons & PSWIZB_FINISH ? ID_WIZFINISH : ID_WIZNEXT);
}

void CPropertySheet::OnCancel()
{
    PressButton(IDCANCEL);
}

void CPropertySheet::OnHelp()
{
}
