#pragma once

class QMenu;
class QString;

// The Language submenu of the tray menu: one item per loaded language, the current one checked;
// choosing one makes it current and saves it as the language of the next start.
class CControlLanguage {
public:
    static QMenu* AddTo(QMenu& trayMenu);
    static void Fill(QMenu& submenu);

private:
    static void Choose(const QString& name);
};
