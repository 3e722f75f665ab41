#pragma once

#include "CQuenfarApp.h"

#include <QMenu>
#include <QStringList>
#include <QTemporaryDir>
#include <cstdlib>

// A profile and autostart folder of the test's own: XDG_CONFIG_HOME points into a fresh folder,
// where the application's profile opens anew.
class TestProfile {
public:
    TestProfile()
    {
        if (m_home.isValid())
            ::setenv("XDG_CONFIG_HOME", m_home.path().toUtf8().constData(), 1);
        theApp.SetRegistryKey(CompanyName, ProductName);
    }
    bool IsValid() const { return m_home.isValid(); }

private:
    QTemporaryDir m_home;
};

// A menu's captions in order, "-" for a separator.
inline QStringList MenuCaptions(const QMenu& menu)
{
    QStringList captions;
    for (const QAction* item : menu.actions())
        captions << (item->isSeparator() ? "-" : item->text());
    return captions;
}
