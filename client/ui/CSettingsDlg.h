#pragma once

#include "CDialog.h"

#include <cstdint>

class QCheckBox;
class QPushButton;

// The two options: confirm before removing a drive, start with the desktop session. Apply and
// OK hand them to the application, which saves them.
class CSettingsDlg : public CDialog {
public:
    CSettingsDlg(uint8_t autoStart, uint8_t removeConfirmNeed, QWidget* parent = nullptr);

    bool OnInitDialog() override;

    QCheckBox* ConfirmBox() const { return m_confirm; }
    QCheckBox* StartupBox() const { return m_startup; }
    QPushButton* ApplyButton() const { return m_apply; }
    QPushButton* OkButton() const { return m_ok; }
    QPushButton* CancelButton() const { return m_cancel; }

protected:
    void OnOK() override;

private:
    void OnCheckBoxClicked();
    void OnApplyClicked();

    uint8_t m_bAutoStart;
    uint8_t m_bRemoveConfirmNeed;
    QCheckBox* m_confirm;
    QCheckBox* m_startup;
    QPushButton* m_ok;
    QPushButton* m_cancel;
    QPushButton* m_apply;
};
