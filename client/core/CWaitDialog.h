#pragma once

#include "CDialog.h"
#include "CPictureEx.h"

#include <QString>
#include <mutex>

class QLabel;
class QPushButton;

constexpr unsigned COPYDATA_WAIT_TEXT = 2993;
constexpr unsigned WaitTextBufferSize = 520;
constexpr unsigned WM_WAIT_CANCEL = 0x400 + 101;

// The text update that the controller hands to its dialog.
struct CopyDataRecord {
    unsigned dwData;
    unsigned cbData;
    const char* lpData;
};

// "Please wait": the animation, a line of text, and a Cancel button that only says
// "Canceling..." and tells the parent; the controller ends it.
class CWaitDialog : public CDialog {
public:
    CWaitDialog(const QString& title, const QString& text, bool showCancel, QWidget* parent, std::mutex* textLock);

    // Shows the dialog above its parent's window, once that shows.
    void CreateOverParent();
    bool OnInitDialog() override;
    int OnCopyData(const CopyDataRecord* record);
    void SetStop();
    // Esc then does nothing at all: for a wait whose work cannot be stopped.
    void RefuseCancel() { m_cancelRefused = true; }

    QString Text() const;
    bool IsCanceling() const;
    CPictureEx& Picture() { return m_picture; }

protected:
    void OnCancel() override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CentreOverParent();
    void ComeForward();

    QString m_title;
    QString m_text;
    bool m_showCancel;
    QWidget* m_parent;
    std::mutex* m_textLock;
    CPictureEx m_picture;
    QLabel* m_textLabel;
    QLabel* m_canceling;
    QPushButton* m_cancel;
    std::mutex m_stopLock;
    bool m_stop = false;
    bool m_cancelRefused = false;
    bool m_waitingForParent = false;
};
