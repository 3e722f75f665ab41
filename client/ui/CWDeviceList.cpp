#include "CWDeviceList.h"

#include "CListCtrl.h"
#include "CPSQuenfar.h"
#include "CQuenfarApp.h"
#include "LanguageRegistry.h"
#include "MessageBox.h"
#include "PrivateMessage.h"
#include "Trace.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

constexpr int ListWidth = 456;

}

CWDeviceList::CWDeviceList()
    : CPropertyPage(IDD_DEVICE_LIST), m_subtitle(new QLabel), m_list(new CListCtrl), m_refresh(new QPushButton)
{
    m_subtitle->setObjectName("IDC_STATIC_DEVICE_LIST_SUBTITLE");
    m_list->setObjectName("IDC_LIST_DEVICES");
    m_refresh->setObjectName("IDC_BUTTON_REFRESH");
    SetHeader(GetPhrase("IDS_DEVICE_LIST_TITLE"), GetPhrase("IDS_DEVICE_LIST_SUBTITLE"));
    m_list->setFixedWidth(ListWidth);
    m_list->header()->setSectionsClickable(false);
    m_list->viewport()->installEventFilter(this);

    auto* refreshRow = new QHBoxLayout;
    refreshRow->addStretch(1);
    refreshRow->addWidget(m_refresh);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_subtitle);
    layout->addWidget(m_list, 1);
    layout->addLayout(refreshRow);
    connect(m_refresh, &QPushButton::clicked, this, [this] { OnRefreshClicked(); });
}

CPSQuenfar* CWDeviceList::Sheet() const
{
    return static_cast<CPSQuenfar*>(GetSheet());
}

bool CWDeviceList::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    int width = ListWidth - 2 * m_list->frameWidth();
    m_list->InsertColumn(0, GetPhrase("IDS_COL_PCNAME"), width / 4);
    m_list->InsertColumn(1, GetPhrase("IDS_COL_DEVNAME"), width * 3 / 4);
    m_refresh->setText(GetPhrase("IDC_BUTTON_REFRESH"));
    return true;
}

bool CWDeviceList::OnSetActive()
{
    Sheet()->SetWizardButtons(PSWIZB_NEXT);
    m_subtitle->setText(GetPhrase("IDS_DEVICE_LIST_ADD_REMOTE_SUBTITLE"));
    StartQuery("IDS_WAITTIME_GET_REMOTE_DEIVCE_LIST");
    return CPropertyPage::OnSetActive();
}

void CWDeviceList::OnRefreshClicked()
{
    TraceMessage(0, TRACE_INFO, "\n-Update device list \n");
    StartQuery("IDS_WAITTIME_UPDATE_DEIVCE_LIST");
}

void CWDeviceList::StartQuery(const char* textPhrase)
{
    // A second click before the wait dialog shows finds the page busy.
    if (IsBusy())
        return;
    m_wait = std::make_unique<CWaitController>(GetPhrase("IDS_WAITTIME_REFRESH_DEVICE_LIST"), GetPhrase(textPhrase),
                                               false, this);
    EnterBusy();
    m_wait->Start();
    update();
    m_worker.Start([this] { GetDeviceListThread(this); });
}

void CWDeviceList::OnPrivateMessage(unsigned message)
{
    if (message == WM_DEVICE_LIST_READY)
        OnDeviceListReady();
}

void CWDeviceList::OnDeviceListReady()
{
    if (m_wait)
        m_wait->Close();
    LeaveBusy(PSWIZB_BACK | PSWIZB_NEXT);
    update();
    FillDeviceList();
}

void CWDeviceList::FillDeviceList()
{
    m_list->DeleteAllItems();
    for (auto record = m_devices.begin(); record != m_devices.end();) {
        ShownDevice shown;
        if (!ShownForm(*record, shown)) {
            record = m_devices.erase(record);
            continue;
        }
        int row = m_list->InsertItem(m_list->GetItemCount(), shown.host);
        m_list->SetItemText(row, 1, shown.deviceText);
        ++record;
    }
    if (m_list->GetItemCount() > 0 && m_list->GetSelectionMark() < 0)
        m_nSelected = 0;
    m_list->setFocus();
    if (m_nSelected >= 0 && m_nSelected < m_list->GetItemCount()) {
        m_list->SetSelectionMark(m_nSelected);
        m_list->setCurrentItem(m_list->topLevelItem(m_nSelected));
    }
}

bool CWDeviceList::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_list->viewport() && event->type() == QEvent::MouseButtonRelease) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton)
            OnListClick(m_list->indexAt(mouse->position().toPoint()).row());
    }
    return CPropertyPage::eventFilter(watched, event);
}

void CWDeviceList::OnListClick(int row)
{
    m_nSelected = row;
}

int CWDeviceList::OnWizardNext()
{
    if (m_nSelected < 0 || static_cast<size_t>(m_nSelected) >= m_devices.size()) {
        MessageBox(this, GetPhrase("IDS_ERROR_NOTSELECTED"), QString(), MB_OK);
        return -1;
    }
    Sheet()->m_device = m_devices[static_cast<size_t>(m_nSelected)];
    return IDD_FINISH;
}

int CWDeviceList::OnWizardBack()
{
    return IDD_REMOTE_LOCATION;
}

void GetDeviceListThread(CWDeviceList* page)
{
    page->m_devices.clear();
    page->m_devices = page->Sheet()->Operations().GetDeviceList(page->Sheet()->GetIPAddress(), page->Sheet()->GetPort());
    SendNotifyMessage(page, WM_DEVICE_LIST_READY);
}
