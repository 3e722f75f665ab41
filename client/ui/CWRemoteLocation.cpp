#include "CWRemoteLocation.h"

#include "CIPAddressCtrl.h"
#include "CListCtrl.h"
#include "CPSQuenfar.h"
#include "CQuenfarApp.h"
#include "LanguageRegistry.h"
#include "LocalAddresses.h"
#include "MessageBox.h"
#include "PrivateMessage.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <arpa/inet.h>

namespace {

constexpr int ListWidth = 456;

QString dotted(uint32_t networkAddress)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(&networkAddress);
    return QString("%1.%2.%3.%4").arg(bytes[0]).arg(bytes[1]).arg(bytes[2]).arg(bytes[3]);
}

// The initiator's own rule, so that a port it would refuse never leaves the page: 1 to 5 digits,
// 1 to 65535. A number with blanks or more digits in front reads as a port elsewhere.
bool isPortText(const QString& text)
{
    if (text.isEmpty() || text.size() > 5)
        return false;
    uint port = 0;
    for (QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
        port = port * 10 + static_cast<uint>(c.unicode() - u'0');
    }
    return port >= 1 && port <= 65535;
}

template <typename Widget>
Widget* named(Widget* widget, const char* name)
{
    widget->setObjectName(name);
    return widget;
}

}

CWRemoteLocation::CWRemoteLocation()
    : CPropertyPage(IDD_REMOTE_LOCATION),
      m_localAddressSource(GetLocalIPv4Addresses),
      m_description(named(new QLabel, "IDC_STATIC_REMOTE_LOCATION_DESCRIPTION")),
      m_list(named(new CListCtrl, "IDC_LIST_REMOTE_DEVICES")),
      m_scan(named(new QPushButton, "IDC_BUTTON_SCAN")),
      m_enterAddress(named(new QCheckBox, "IDC_CHECK_ENTER_ADDRESS")),
      m_ipLabel(named(new QLabel, "IDC_STATIC_REMOTE_LOCATION_IP")),
      m_ipAddress(named(new CIPAddressCtrl, "IDC_IPADDRESS")),
      m_portLabel(named(new QLabel, "IDC_STATIC_REMOTE_LOCATION_PORT")),
      m_port(named(new QLineEdit, "IDC_EDIT_PORT"))
{
    SetHeader(GetPhrase("IDS_REMOTE_LOCATION_TITLE"), GetPhrase("IDS_REMOTE_LOCATION_SUBTITLE"));
    m_list->setFixedWidth(ListWidth);
    m_enterAddress->setMinimumWidth(ListWidth);
    m_port->setFixedWidth(m_port->fontMetrics().horizontalAdvance("0000000") + 8);

    auto* scanRow = new QHBoxLayout;
    scanRow->addStretch(1);
    scanRow->addWidget(m_scan);
    auto* addressRow = new QHBoxLayout;
    addressRow->addWidget(m_ipLabel);
    addressRow->addWidget(m_ipAddress);
    addressRow->addSpacing(16);
    addressRow->addWidget(m_portLabel);
    addressRow->addWidget(m_port);
    addressRow->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_description);
    layout->addWidget(m_list, 1);
    layout->addLayout(scanRow);
    layout->addWidget(m_enterAddress);
    layout->addLayout(addressRow);

    connect(m_enterAddress, &QCheckBox::clicked, this, [this] { OnEnterAddressClicked(); });
    connect(m_scan, &QPushButton::clicked, this, [this] { OnScanClicked(); });
}

CPSQuenfar* CWRemoteLocation::Sheet() const
{
    return static_cast<CPSQuenfar*>(GetSheet());
}

bool CWRemoteLocation::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    for (QLabel* label : {m_description, m_ipLabel, m_portLabel})
        label->setText(GetPhrase(label->objectName().toStdString()));
    m_enterAddress->setText(GetPhrase("IDC_CHECK_ENTER_ADDRESS"));
    m_scan->setText(GetPhrase("IDC_BUTTON_SCAN"));
    m_enterAddress->setChecked(false);
    OnEnterAddressClicked();
    m_ipAddress->SetAddress(theApp.GetProfileInt("Settings", "LastIPAddress", 0));
    m_port->setText(QString::number(DEFAULT_PORT_NUMBER));
    int column = (ListWidth - 2 * m_list->frameWidth()) / 4;
    int index = 0;
    for (const char* heading : {"IDS_COL_PCNAME", "IDS_COL_IP", "IDS_COL_PORT", "IDS_COL_DEVNAME"})
        m_list->InsertColumn(index++, GetPhrase(heading), column);
    return true;
}

void CWRemoteLocation::OnEnterAddressClicked()
{
    bool typed = m_enterAddress->isChecked();
    for (QWidget* control : std::initializer_list<QWidget*>{m_ipLabel, m_ipAddress, m_port, m_portLabel})
        control->setEnabled(typed);
    for (QWidget* control : std::initializer_list<QWidget*>{m_description, m_list, m_scan})
        control->setEnabled(!typed);
}

bool CWRemoteLocation::OnSetActive()
{
    Sheet()->SetWizardButtons(PSWIZB_NEXT);
    if (!m_enterAddress->isChecked())
        StartScan();
    return CPropertyPage::OnSetActive();
}

void CWRemoteLocation::OnScanClicked()
{
    Sheet()->SetWizardButtons(PSWIZB_NEXT);
    StartScan();
}

void CWRemoteLocation::StartScan()
{
    // A second click before the wait dialog shows finds the page busy.
    if (IsBusy())
        return;
    m_wait = std::make_unique<CWaitController>(GetPhrase("IDS_APP_NAME"), GetPhrase("IDS_WAITTIME_SCAN_LAN"), false,
                                               this);
    EnterBusy();
    m_wait->Start();
    update();
    m_scanWorker.Start([this] { ScanLANThread(this); });
}

void CWRemoteLocation::OnPrivateMessage(unsigned message)
{
    if (message == WM_LAN_SCAN_DONE)
        OnLanScanDone();
    else if (message == WM_REMOTE_LISTS_READY)
        OnRemoteListsReady();
}

void CWRemoteLocation::OnLanScanDone()
{
    if (m_wait)
        m_wait->SetText(GetPhrase("IDS_WAITTIME_GET_REMOTE_DEIVCE_LIST"));
    m_listWorker.Start([this] { GetRemoteDeviceListThread(this); });
}

void CWRemoteLocation::OnRemoteListsReady()
{
    if (m_wait)
        m_wait->Close();
    LeaveBusy(PSWIZB_NEXT);
    update();
    FillDeviceList();
}

void CWRemoteLocation::FillDeviceList()
{
    m_list->DeleteAllItems();
    for (auto record = m_devices.begin(); record != m_devices.end();) {
        ShownDevice shown;
        if (!ShownForm(*record, shown) || record->index >= m_servers.size()) {
            record = m_devices.erase(record);
            continue;
        }
        const ServerEntry& server = m_servers[record->index];
        int row = m_list->InsertItem(m_list->GetItemCount(), shown.host);
        m_list->SetItemText(row, 1, dotted(server.address));
        m_list->SetItemText(row, 2, QString::number(server.port));
        m_list->SetItemText(row, 3, shown.deviceText);
        ++record;
    }
    if (m_list->GetItemCount() > 0 && m_list->GetSelectionMark() < 0)
        m_nSelected = 0;
    if (m_nSelected >= 0 && m_nSelected < m_list->GetItemCount()) {
        m_list->SetSelectionMark(m_nSelected);
        m_list->setCurrentItem(m_list->topLevelItem(m_nSelected));
    }
    m_list->setFocus();
}

int CWRemoteLocation::OnWizardNext()
{
    m_nSelected = m_list->GetSelectionMark();
    return m_enterAddress->isChecked() ? TypedAddressNext() : ListNext();
}

int CWRemoteLocation::TypedAddressNext()
{
    uint32_t address = 0;
    m_ipAddress->GetAddress(address);
    m_strIPAddress = dotted(htonl(address));
    m_strPort = m_port->text();
    if (!isPortText(m_strPort)) {
        m_port->setFocus();
        MessageBox(this, GetPhrase("IDS_PLEASE_SPECIFY_DEVICE_PORT"), QString(), MB_OK | MB_ICONINFORMATION);
        return -1;
    }
    theApp.StoreLastIPAddress(address);
    Sheet()->SetIPAddress(m_strIPAddress);
    Sheet()->SetPort(m_strPort);
    return IDD_DEVICE_LIST;
}

int CWRemoteLocation::ListNext()
{
    if (m_nSelected < 0 || static_cast<size_t>(m_nSelected) >= m_devices.size()) {
        MessageBox(this, GetPhrase("IDS_ERROR_NOTSELECTED"), QString(), MB_OK);
        return -1;
    }
    const DeviceEntry& record = m_devices[static_cast<size_t>(m_nSelected)];
    const ServerEntry& server = m_servers[record.index];
    Sheet()->m_device = record;
    Sheet()->SetIPAddress(dotted(server.address));
    Sheet()->SetPort(QString::number(server.port));
    return IDD_FINISH;
}

void ScanLANThread(CWRemoteLocation* page)
{
    page->m_localAddresses = page->m_localAddressSource();
    page->m_servers = ScanLAN(page->m_localAddresses, page->m_scanSettings);
    SendMessage(page, WM_LAN_SCAN_DONE);
}

void GetRemoteDeviceListThread(CWRemoteLocation* page)
{
    page->m_devices.clear();
    page->m_devices = CDeviceOperations(*theApp.m_pInitiator).GetRemoteDeviceLists(page->m_servers);
    SendNotifyMessage(page, WM_REMOTE_LISTS_READY);
}
