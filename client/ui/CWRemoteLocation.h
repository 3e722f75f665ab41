#pragma once

#include "CPropertyPage.h"
#include "CWaitController.h"
#include "DeviceRecords.h"
#include "LanScan.h"
#include "ServerEntry.h"
#include "WinIds.h"
#include "WorkerThread.h"

#include <functional>
#include <memory>
#include <vector>

class CIPAddressCtrl;
class CListCtrl;
class CPSQuenfar;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

constexpr int IDD_REMOTE_LOCATION = 104;
constexpr unsigned WM_LAN_SCAN_DONE = WM_USER + 8;
constexpr unsigned WM_REMOTE_LISTS_READY = WM_USER + 9;

// The add wizard's first page: the drives of every service that the LAN scan finds, or a typed
// address and port.
class CWRemoteLocation : public CPropertyPage {
public:
    CWRemoteLocation();

    bool OnInitDialog() override;
    bool OnSetActive() override;
    int OnWizardNext() override;

    void OnScanClicked();
    void OnEnterAddressClicked();

    int Selected() const { return m_nSelected; }
    const std::vector<DeviceEntry>& Devices() const { return m_devices; }

    // Where the scan looks; tests point it at a responder of their own.
    LanScanSettings m_scanSettings;
    std::function<std::vector<uint32_t>()> m_localAddressSource;

protected:
    void OnPrivateMessage(unsigned message) override;

private:
    friend void ScanLANThread(CWRemoteLocation* page);
    friend void GetRemoteDeviceListThread(CWRemoteLocation* page);

    CPSQuenfar* Sheet() const;
    void StartScan();
    void OnLanScanDone();
    void OnRemoteListsReady();
    void FillDeviceList();
    int TypedAddressNext();
    int ListNext();

    QString m_strIPAddress;
    QString m_strPort;
    std::unique_ptr<CWaitController> m_wait;
    int m_nSelected = -1;
    std::vector<ServerEntry> m_servers;
    std::vector<uint32_t> m_localAddresses;
    std::vector<DeviceEntry> m_devices;

    QLabel* m_description;
    CListCtrl* m_list;
    QPushButton* m_scan;
    QCheckBox* m_enterAddress;
    QLabel* m_ipLabel;
    CIPAddressCtrl* m_ipAddress;
    QLabel* m_portLabel;
    QLineEdit* m_port;

    // Last, so that they end first, while the vectors they write still exist.
    CWorkerThread m_scanWorker {this};
    CWorkerThread m_listWorker {this};
};

void ScanLANThread(CWRemoteLocation* page);
void GetRemoteDeviceListThread(CWRemoteLocation* page);
