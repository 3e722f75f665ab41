#include "CWaitController.h"

#include "Trace.h"

#include <cstring>

CWaitController::CWaitController(const QString& title, const QString& text, bool showCancel, QWidget* parent)
    : m_title(title), m_text(text), m_showCancel(showCancel), m_parent(parent)
{
}

CWaitController::~CWaitController()
{
    delete m_dialog.data();
}

int CWaitController::Start()
{
    if (m_dialog) {
        m_dialog->EndDialog(3);
        delete m_dialog.data();
    }
    m_dialog = new CWaitDialog(m_title, m_text, m_showCancel, m_parent, &m_textLock);
    if (m_closeRequested)
        m_dialog->SetStop();
    if (m_cancelRefused)
        m_dialog->RefuseCancel();
    m_dialog->setWindowModality(Qt::WindowModal);
    QObject::connect(m_dialog.data(), &QDialog::finished, m_dialog.data(), [this] { Ended(); });
    m_dialog->CreateOverParent();
    return 0;
}

void CWaitController::Ended()
{
    CWaitDialog* dialog = m_dialog;
    m_dialog = nullptr;
    if (dialog)
        dialog->deleteLater();
    if (QWidget* window = m_parent ? m_parent->window() : nullptr) {
        if (window->isMinimized())
            window->showNormal();
        window->raise();
        window->activateWindow();
    }
    // From here the page takes keys again; the trace tells when.
    TraceMessage(0, TRACE_INFO, "Wait dialog closed");
}

void CWaitController::FillTextBuffer(const QString& text, std::array<char, WaitTextBufferSize>& buffer)
{
    buffer.fill(0);
    QByteArray bytes = text.toUtf8();
    auto length = std::min<qsizetype>(bytes.size(), WaitTextBufferSize - 1);
    // Back off to the start of a character.
    while (length > 0 && length < bytes.size() && (static_cast<unsigned char>(bytes[length]) & 0xC0) == 0x80)
        --length;
    std::memcpy(buffer.data(), bytes.constData(), static_cast<size_t>(length));
}

int CWaitController::SetText(const QString& text)
{
    {
        std::lock_guard guard(m_textLock);
        FillTextBuffer(text, m_buffer);
        m_record = {COPYDATA_WAIT_TEXT, WaitTextBufferSize, m_buffer.data()};
    }
    if (!m_dialog)
        return 0;
    m_dialog->OnCopyData(&m_record);
    return 1;
}

int CWaitController::Close()
{
    if (!m_dialog) {
        m_closeRequested = true;
        return 0;
    }
    m_dialog->SetStop();
    if (m_dialog->isVisible())
        m_dialog->EndDialog(0);
    return 1;
}
