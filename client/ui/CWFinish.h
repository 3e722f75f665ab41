#pragma once

#include "CPropertyPage.h"
#include "CWaitController.h"
#include "DeviceOperations.h"
#include "WinIds.h"
#include "WorkerThread.h"

#include <QPixmap>
#include <QTimer>

class CPSQuenfar;
class QLabel;
class QPlainTextEdit;

constexpr int IDD_FINISH = 107;
constexpr int IDT_UPDATE_DEVICE_NAME = 1;
constexpr int UpdateDeviceNameMs = 1000;
constexpr unsigned WM_OPERATION_DONE = WM_USER + 10;

// The side pictures of the outcomes.
enum : int {
    IDB_FINISH_MOUNT_FAILED = 142,
    IDB_FINISH_MOUNTED = 143,
    IDB_FINISH_ALREADY_MOUNTED = 144,
    IDB_FINISH_REMOVE_FAILED = 145,
    IDB_FINISH_REMOVED = 146,
};

// The last page of both wizards: mounts or removes the chosen device on a worker, behind the wait
// dialog, and shows the outcome; after a mount it refreshes the details every second until the
// letter and label are known.
class CWFinish : public CPropertyPage {
public:
    CWFinish();

    bool OnInitDialog() override;
    bool OnSetActive() override;

    MountResult MountRemoteISCSI(DeviceResultTexts& texts);
    bool RemoveDevice(DeviceResultTexts& texts);
    void UpdateDeviceName();

    int TargetId() const { return m_nTargetId; }
    int SidePicture() const { return m_picture; }
    bool IsUpdating() const { return m_timer.isActive(); }
    QString DetailsText() const { return m_strDetails; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void OnPrivateMessage(unsigned message) override;

private:
    friend void FinishOperationThread(CWFinish* page);

    CPSQuenfar* Sheet() const;
    void OnOperationDone();
    void ShowOutcome(const char* headline, const DeviceResultTexts& texts, bool details, int picture);
    void OnTimer();

    QFont m_titleFont;
    QLabel* m_title;
    QLabel* m_headline;
    QPlainTextEdit* m_details;
    QLabel* m_result;
    QPixmap m_sidePicture;
    int m_picture = 0;
    QString m_strDetails;
    int m_nTargetId = -1;
    QTimer m_timer;
    std::unique_ptr<CWaitController> m_wait;
    // What the worker found, read once it has said it is done.
    int m_nMode = 0;
    DeviceResultTexts m_operationTexts;
    MountResult m_mountResult = MOUNT_FAILED;
    bool m_removed = false;

    // Last, so that it ends first, while what it writes still exists.
    CWorkerThread m_worker {this};
};

// Mounts or removes the sheet's device and tells the page WM_OPERATION_DONE.
void FinishOperationThread(CWFinish* page);
