#include "CWaitDialog.h"

#include "PrivateMessage.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>

CWaitDialog::CWaitDialog(const QString& title, const QString& text, bool showCancel, QWidget* parent,
                         std::mutex* textLock)
    : CDialog(parent),
      m_title(title),
      m_text(text),
      m_showCancel(showCancel),
      m_parent(parent),
      m_textLock(textLock),
      m_textLabel(new QLabel),
      m_canceling(new QLabel("Canceling...")),
      m_cancel(new QPushButton("Cancel"))
{
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    m_textLabel->setWordWrap(true);
    m_textLabel->setMinimumWidth(260);
    auto* row = new QHBoxLayout;
    row->addWidget(&m_picture, 0, Qt::AlignTop);
    row->addSpacing(8);
    row->addWidget(m_textLabel, 1);
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(m_canceling);
    bottom->addStretch(1);
    bottom->addWidget(m_cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(row);
    layout->addLayout(bottom);
    connect(m_cancel, &QPushButton::clicked, this, [this] { OnCancel(); });
}

void CWaitDialog::CentreOverParent()
{
    if (!m_parent)
        return;
    adjustSize();
    QRect frame = m_parent->window()->frameGeometry();
    move(frame.center() - rect().center());
}

// A window mapped before its parent's lies below it wherever no window manager keeps it above,
// and the parent's own activation would take its keys: the dialog shows after the parent's
// window and comes forward whenever that window is activated.
void CWaitDialog::CreateOverParent()
{
    QWidget* window = m_parent ? m_parent->window() : nullptr;
    if (window)
        window->installEventFilter(this);
    if (window && !window->isVisible()) {
        m_waitingForParent = true;
        return;
    }
    if (Create())
        ComeForward();
}

bool CWaitDialog::eventFilter(QObject* watched, QEvent* event)
{
    if (m_parent && watched == m_parent->window()) {
        if (event->type() == QEvent::Show && m_waitingForParent) {
            m_waitingForParent = false;
            // Queued: the parent's window is made and mapped first.
            QMetaObject::invokeMethod(this, [this] {
                if (Create())
                    ComeForward();
            }, Qt::QueuedConnection);
        } else if (event->type() == QEvent::WindowActivate && isVisible()) {
            QMetaObject::invokeMethod(this, [this] { ComeForward(); }, Qt::QueuedConnection);
        }
    }
    return CDialog::eventFilter(watched, event);
}

void CWaitDialog::ComeForward()
{
    if (!isVisible())
        return;
    raise();
    activateWindow();
}

bool CWaitDialog::OnInitDialog()
{
    CDialog::OnInitDialog();
    CentreOverParent();
    setWindowTitle(m_title);
    if (m_picture.LoadFromResource(":/res/wait.gif"))
        m_picture.Play();
    m_canceling->hide();
    m_cancel->setEnabled(true);
    m_textLabel->setText(m_text);
    m_cancel->setVisible(m_showCancel);
    bool stop;
    {
        std::lock_guard guard(m_stopLock);
        stop = m_stop;
    }
    if (stop)
        EndDialog(0);
    return true;
}

int CWaitDialog::OnCopyData(const CopyDataRecord* record)
{
    char text[WaitTextBufferSize] = {};
    {
        std::lock_guard guard(*m_textLock);
        if (!record || record->dwData != COPYDATA_WAIT_TEXT || record->cbData != WaitTextBufferSize || !record->lpData)
            return 1;
        std::memcpy(text, record->lpData, sizeof text);
    }
    text[sizeof text - 1] = 0;
    m_text = QString::fromUtf8(text);
    m_textLabel->setText(m_text);
    return 1;
}

void CWaitDialog::SetStop()
{
    std::lock_guard guard(m_stopLock);
    m_stop = true;
}

QString CWaitDialog::Text() const
{
    return m_textLabel->text();
}

bool CWaitDialog::IsCanceling() const
{
    return !m_canceling->isHidden();
}

// The dialog asks for no close box; a window manager that draws one anyway closes nothing with
// it, as there is nothing that a close could cancel.
void CWaitDialog::closeEvent(QCloseEvent* event)
{
    event->ignore();
}

void CWaitDialog::OnCancel()
{
    if (m_cancelRefused)
        return;
    m_canceling->show();
    m_cancel->setEnabled(false);
    if (m_parent)
        SendNotifyMessage(m_parent, WM_WAIT_CANCEL);
}
