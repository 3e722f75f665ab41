#pragma once

#include "CMarkerWnd.h"
#include "CPropertySheet.h"
#include "CWDeviceList.h"
#include "CWFinish.h"
#include "CWRemoteLocation.h"
#include "CWSummary.h"
#include "DeviceOperations.h"

#include <QString>

enum : int {
    WIZARD_MODE_ADD = 1,
    WIZARD_MODE_REMOVE = 2,
};

constexpr char DEFAULT_ISCSI_PORT[] = "9260";
// The class of the hidden window that marks an open wizard.
constexpr char WIZARD_MARKER_CLASS[] = "{1E59C988-1162-4ace-BD32-1BA31D82C72A}";

// The add and the remove wizard: four pages, which hand their results to one another through the
// mode, the chosen service's address and port and the chosen device.
class CPSQuenfar : public CPropertySheet {
public:
    CPSQuenfar(const QString& caption, int startPage);
    ~CPSQuenfar() override;

    QString GetIPAddress() const { return m_strIPAddress; }
    QString GetPort() const { return m_strPort; }
    void SetIPAddress(const QString& text) { m_strIPAddress = text; }
    void SetPort(const QString& text) { m_strPort = text; }

    QChar GetDeviceLetter(uint32_t targetId);
    QString GetVolumeLabel(uint32_t targetId);
    uint32_t GetDeviceType(uint32_t targetId);
    // The operations on the application's initiator.
    CDeviceOperations Operations() const;

    bool OnInitDialog() override;

    int m_nMode = WIZARD_MODE_ADD;
    DeviceEntry m_device {};
    QString m_strPort = DEFAULT_ISCSI_PORT;
    QString m_strIPAddress = "0.0.0.0";

    CWRemoteLocation m_remoteLocation;
    CWDeviceList m_deviceList;
    CWSummary m_summary;
    CWFinish m_finish;
    CMarkerWnd m_wndMarker;

protected:
    void OnHelp() override;

private:
    void AddPages();
    void LocalizeButtons();
    // The application forgets the wizard when it is this one; a remove wizard leaves an open add
    // wizard known.
    void Detach();
};
