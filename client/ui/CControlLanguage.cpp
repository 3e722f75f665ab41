#include "CControlLanguage.h"

#include "CQuenfarApp.h"
#include "LanguageRegistry.h"
#include "MenuTrace.h"

#include <QIcon>
#include <QMenu>

QMenu* CControlLanguage::AddTo(QMenu& trayMenu)
{
    QMenu* submenu = trayMenu.addMenu(QIcon(":/res/menu-language.png"), GetPhrase("ID_TRAY_LANGUAGE"));
    Fill(*submenu);
    return submenu;
}

void CControlLanguage::Fill(QMenu& submenu)
{
    QStringList names;
    GetLanguageNames(names);
    if (names.isEmpty())
        submenu.addAction(GetPhrase("IDS_EMPTY"))->setEnabled(false);
    for (const QString& name : names) {
        QAction* item = submenu.addAction(name);
        item->setCheckable(true);
        item->setChecked(name == theApp.m_strCurrentLanguage);
        QObject::connect(item, &QAction::triggered, [name] { Choose(name); });
    }
    TraceMenu("Language menu", submenu);
}

void CControlLanguage::Choose(const QString& name)
{
    theApp.m_strCurrentLanguage = name;
    SelectLanguage(name);
    theApp.WriteProfileString("Settings", "DefaultLanguage", name);
}
