#pragma once

#include "ModalLoop.h"

#include <QDialog>

// The dialog base: OnInitDialog before the window shows, DoModal in a nested loop, EndDialog
// from anywhere (also from OnInitDialog, which then ends the dialog before it shows).
class CDialog : public QDialog {
public:
    explicit CDialog(QWidget* parent = nullptr);

    int DoModal();
    // Shows the dialog without a loop of its own (the window modality is the caller's choice).
    bool Create();
    void EndDialog(int result);
    bool IsEnded() const { return m_ended; }
    int Result() const { return m_result; }

    virtual bool OnInitDialog();

    // Enter and Esc.
    void accept() override;
    void reject() override;

protected:
    virtual void OnOK();
    virtual void OnCancel();
    virtual void OnPrivateMessage(unsigned message);

    void closeEvent(QCloseEvent* event) override;
    bool event(QEvent* event) override;

private:
    bool Initialise();
    void KeepSize();

    CModalLoop m_loop;
    bool m_ended = false;
    int m_result = 0;
};
