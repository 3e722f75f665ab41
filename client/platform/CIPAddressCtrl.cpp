#include "CIPAddressCtrl.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>

CIPAddressCtrl::CIPAddressCtrl(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* validator = new QRegularExpressionValidator(
        QRegularExpression("25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9]"), this);
    for (size_t i = 0; i < m_fields.size(); ++i) {
        if (i > 0)
            layout->addWidget(new QLabel("."));
        auto* field = new QLineEdit;
        field->setValidator(validator);
        field->setMaxLength(3);
        field->setAlignment(Qt::AlignCenter);
        field->setFixedWidth(field->fontMetrics().horizontalAdvance("0000") + 8);
        field->installEventFilter(this);
        m_fields[i] = field;
        layout->addWidget(field);
        connect(field, &QLineEdit::textEdited, this, [this, i, field](const QString& text) {
            if (text.size() == 3 && field->cursorPosition() == 3)
                MoveTo(i + 1);
        });
    }
}

void CIPAddressCtrl::MoveTo(size_t index)
{
    if (index >= m_fields.size())
        return;
    m_fields[index]->setFocus(Qt::OtherFocusReason);
    m_fields[index]->selectAll();
}

bool CIPAddressCtrl::OnKey(size_t index, int key)
{
    QLineEdit* field = m_fields[index];
    if (key == Qt::Key_Period) {
        if (!field->text().isEmpty() && !field->hasSelectedText())
            MoveTo(index + 1);
        return true;
    }
    if (key == Qt::Key_Backspace && index > 0 && field->cursorPosition() == 0 && !field->hasSelectedText()) {
        QLineEdit* previous = m_fields[index - 1];
        previous->setFocus(Qt::OtherFocusReason);
        previous->deselect();
        previous->setCursorPosition(static_cast<int>(previous->text().size()));
        return true;
    }
    return false;
}

bool CIPAddressCtrl::eventFilter(QObject* watched, QEvent* event)
{
    // A click places the cursor after the focus came: the selection follows it.
    if (event->type() == QEvent::FocusIn && static_cast<QFocusEvent*>(event)->reason() == Qt::MouseFocusReason)
        QMetaObject::invokeMethod(watched, "selectAll", Qt::QueuedConnection);
    if (event->type() != QEvent::KeyPress)
        return QWidget::eventFilter(watched, event);
    for (size_t i = 0; i < m_fields.size(); ++i) {
        if (watched == m_fields[i])
            return OnKey(i, static_cast<QKeyEvent*>(event)->key());
    }
    return QWidget::eventFilter(watched, event);
}

void CIPAddressCtrl::SetAddress(uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    const uint8_t bytes[] = {b0, b1, b2, b3};
    for (size_t i = 0; i < m_fields.size(); ++i)
        m_fields[i]->setText(QString::number(bytes[i]));
}

void CIPAddressCtrl::SetAddress(uint32_t address)
{
    SetAddress(address >> 24, address >> 16 & 0xFF, address >> 8 & 0xFF, address & 0xFF);
}

int CIPAddressCtrl::GetAddress(uint8_t& b0, uint8_t& b1, uint8_t& b2, uint8_t& b3) const
{
    uint8_t* bytes[] = {&b0, &b1, &b2, &b3};
    int filled = 0;
    for (size_t i = 0; i < m_fields.size(); ++i) {
        QString text = m_fields[i]->text();
        *bytes[i] = static_cast<uint8_t>(text.toUInt());
        filled += text.isEmpty() ? 0 : 1;
    }
    return filled;
}

int CIPAddressCtrl::GetAddress(uint32_t& address) const
{
    uint8_t b0, b1, b2, b3;
    int filled = GetAddress(b0, b1, b2, b3);
    address = uint32_t(b0) << 24 | uint32_t(b1) << 16 | uint32_t(b2) << 8 | b3;
    return filled;
}

bool CIPAddressCtrl::IsBlank() const
{
    for (QLineEdit* field : m_fields) {
        if (!field->text().isEmpty())
            return false;
    }
    return true;
}

void CIPAddressCtrl::ClearAddress()
{
    for (QLineEdit* field : m_fields)
        field->clear();
}
