#include "CTrayIcon.h"

#include <QMenu>

CTrayIcon::CTrayIcon() : m_menu(std::make_unique<QMenu>())
{
    m_icon.setContextMenu(m_menu.get());
    connect(m_menu.get(), &QMenu::aboutToShow, this, &CTrayIcon::RebuildMenu);
    connect(&m_icon, &QSystemTrayIcon::activated, this, &CTrayIcon::HandleActivation);
}

CTrayIcon::~CTrayIcon()
{
    m_icon.hide();
    m_icon.setContextMenu(nullptr);
}

bool CTrayIcon::Create(const QIcon& icon, const QString& toolTip)
{
    m_icon.setIcon(icon);
    m_icon.setToolTip(toolTip);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return false;
    m_icon.show();
    return true;
}

void CTrayIcon::SetToolTip(const QString& text)
{
    m_icon.setToolTip(text);
}

void CTrayIcon::ShowBalloon(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                            int milliseconds)
{
    m_icon.showMessage(title, text, icon, milliseconds);
}

void CTrayIcon::HandleActivation(QSystemTrayIcon::ActivationReason reason)
{
    if (reason == QSystemTrayIcon::DoubleClick && m_doubleClick)
        m_doubleClick();
}

void CTrayIcon::RebuildMenu()
{
    m_menu->clear();
    if (m_builder)
        m_builder(*m_menu);
}
