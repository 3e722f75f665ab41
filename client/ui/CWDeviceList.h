#pragma once

#include "CPropertyPage.h"
#include "CWaitController.h"
#include "DeviceRecords.h"
#include "WinIds.h"
#include "WorkerThread.h"

#include <memory>
#include <vector>

class CListCtrl;
class CPSQuenfar;
class QLabel;
class QPushButton;

constexpr int IDD_DEVICE_LIST = 106;
constexpr unsigned WM_DEVICE_LIST_READY = WM_USER + 7;

// The drives of the one service whose address and port were typed.
class CWDeviceList : public CPropertyPage {
public:
    CWDeviceList();

    bool OnInitDialog() override;
    bool OnSetActive() override;
    int OnWizardBack() override;
    int OnWizardNext() override;

    void OnRefreshClicked();
    // The row of a mouse click, -1 beside the rows; only a click chooses a row.
    void OnListClick(int row);

    int Selected() const { return m_nSelected; }
    const std::vector<DeviceEntry>& Devices() const { return m_devices; }

protected:
    void OnPrivateMessage(unsigned message) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    friend void GetDeviceListThread(CWDeviceList* page);

    CPSQuenfar* Sheet() const;
    void StartQuery(const char* textPhrase);
    void OnDeviceListReady();
    void FillDeviceList();

    int m_nSelected = -1;
    std::unique_ptr<CWaitController> m_wait;
    std::vector<DeviceEntry> m_devices;

    QLabel* m_subtitle;
    CListCtrl* m_list;
    QPushButton* m_refresh;

    // Last, so that it ends first, while the vector it writes still exists.
    CWorkerThread m_worker {this};
};

void GetDeviceListThread(CWDeviceList* page);
