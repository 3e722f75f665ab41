#pragma once

#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>

class QMenu;

// The tray icon with its balloon and popup menu. The menu is rebuilt each time it opens; only a
// double-click opens the main window (the single activation that comes with it is dropped).
class CTrayIcon : public QObject {
public:
    using MenuBuilder = std::function<void(QMenu&)>;

    CTrayIcon();
    ~CTrayIcon() override;

    // false when no tray is available; the icon is then not shown.
    bool Create(const QIcon& icon, const QString& toolTip);
    void SetToolTip(const QString& text);
    void ShowBalloon(const QString& title, const QString& text, QSystemTrayIcon::MessageIcon icon,
                     int milliseconds);
    void SetMenuBuilder(MenuBuilder builder) { m_builder = std::move(builder); }
    void SetDoubleClickHandler(std::function<void()> handler) { m_doubleClick = std::move(handler); }
    QMenu* Menu() const { return m_menu.get(); }

    void HandleActivation(QSystemTrayIcon::ActivationReason reason);
    void RebuildMenu();

private:
    QSystemTrayIcon m_icon;
    std::unique_ptr<QMenu> m_menu;
    MenuBuilder m_builder;
    std::function<void()> m_doubleClick;
};
