#include "CHyperLink.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

CHyperLink::CHyperLink(const QString& text, QWidget* parent) : QLabel(text, parent), m_url(text)
{
    setFont(QApplication::font());
    setMouseTracking(true);
}

bool CHyperLink::SetURL(const QString& url)
{
    m_url = url;
    return true;
}

void CHyperLink::SetTextColor(const QColor& colour)
{
    m_textColour = colour;
    update();
}

QRect CHyperLink::GetTextRect() const
{
    QSize size = fontMetrics().size(Qt::TextSingleLine, text());
    return QRect(contentsRect().right() + 1 - size.width(), contentsRect().top(), size.width(), size.height());
}

void CHyperLink::OpenURL(const QString& url)
{
    QDesktopServices::openUrl(QUrl(url));
}

void CHyperLink::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QColor colour = m_textColour.isValid() ? m_textColour : palette().color(foregroundRole());
    painter.setPen(QPen(colour, 0));
    QRect rect = GetTextRect();
    painter.drawText(rect, Qt::TextSingleLine | Qt::AlignLeft | Qt::AlignVCenter, text());
    painter.drawLine(rect.bottomLeft(), rect.bottomRight());
}

void CHyperLink::mousePressEvent(QMouseEvent* event)
{
    QLabel::mousePressEvent(event);
    if (event->button() == Qt::LeftButton && GetTextRect().contains(event->position().toPoint()) && !m_url.isEmpty())
        OpenURL(m_url);
}

void CHyperLink::mouseMoveEvent(QMouseEvent* event)
{
    if (GetTextRect().contains(event->position().toPoint()))
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    QLabel::mouseMoveEvent(event);
}
