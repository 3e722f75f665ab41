#include "CDialog.h"

#include "PrivateMessage.h"
#include "WinIds.h"

#include <QCloseEvent>
#include <QLayout>

CDialog::CDialog(QWidget* parent) : QDialog(parent)
{
}

bool CDialog::Initialise()
{
    m_ended = false;
    OnInitDialog();
    if (m_ended)
        return false;
    KeepSize();
    return true;
}

// A dialog keeps the size its controls were laid out for: a larger one misplaces them.
void CDialog::KeepSize()
{
    adjustSize();
    QSize laidOut = size().expandedTo(minimumSizeHint());
    // A page that hides the sheet's header would otherwise lower the minimum again.
    if (layout())
        layout()->setSizeConstraint(QLayout::SetNoConstraint);
    setFixedSize(laidOut);
    setWindowFlag(Qt::WindowMaximizeButtonHint, false);
}

int CDialog::DoModal()
{
    if (!Initialise())
        return m_result;
    show();
    return m_loop.Run();
}

bool CDialog::Create()
{
    if (!Initialise())
        return false;
    show();
    return true;
}

void CDialog::EndDialog(int result)
{
    m_ended = true;
    m_result = result;
    QDialog::done(result);
    m_loop.End(result);
}

bool CDialog::OnInitDialog()
{
    return true;
}

void CDialog::OnOK()
{
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void CDialog::OnPrivateMessage(unsigned)
{
}

void CDialog::accept()
{
    OnOK();
}

void CDialog::reject()
{
    OnCancel();
}

void CDialog::closeEvent(QCloseEvent* event)
{
    // The close box acts like Cancel, after the close is over; the dialog decides whether it ends.
    event->ignore();
    QMetaObject::invokeMethod(this, [this] {
        if (!m_ended)
            OnCancel();
    }, Qt::QueuedConnection);
}

bool CDialog::event(QEvent* event)
{
    if (DispatchPrivateMessage(event, [this](unsigned message) { OnPrivateMessage(message); }))
        return true;
    return QDialog::event(event);
}
