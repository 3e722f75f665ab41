#pragma once

#include "CWaitDialog.h"

#include <QPointer>
#include <QString>
#include <array>
#include <mutex>

// Starts, updates and ends one wait dialog for a page. Everything runs on the main thread, so the
// dialog a call reaches is always alive.
class CWaitController {
public:
    CWaitController(const QString& title, const QString& text, bool showCancel, QWidget* parent);
    ~CWaitController();
    CWaitController(const CWaitController&) = delete;
    CWaitController& operator=(const CWaitController&) = delete;

    // Before Start: the dialog's Esc shows no "Canceling..." and tells the parent nothing.
    void RefuseCancel() { m_cancelRefused = true; }
    // 0: the dialog shows (or ended at once after a close asked for before).
    int Start();
    // 1 when the text went to a dialog, 0 without one.
    int SetText(const QString& text);
    // 1 when a dialog existed, 0 otherwise (the close is then kept for Start).
    int Close();

    CWaitDialog* Dialog() const { return m_dialog; }
    const CopyDataRecord& Record() const { return m_record; }

    // The text as the buffer holds it: at most 519 bytes, never half a character.
    static void FillTextBuffer(const QString& text, std::array<char, WaitTextBufferSize>& buffer);

private:
    void Ended();

    QString m_title;
    QString m_text;
    bool m_showCancel;
    QWidget* m_parent;
    QPointer<CWaitDialog> m_dialog;
    bool m_closeRequested = false;
    bool m_cancelRefused = false;
    std::mutex m_textLock;
    CopyDataRecord m_record {};
    std::array<char, WaitTextBufferSize> m_buffer {};
};
