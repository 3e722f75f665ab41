#pragma once

#include <QString>
#include <QWidget>

// A window that is never shown: it only tells whoever looks for its class that its owner is open.
// The class is its object name; its title is the owner's window id, "{%X}". A top-level window
// whose transient parent is its owner's; the owner keeps it as a member, so it ends with it.
class CMarkerWnd : public QWidget {
public:
    void Create(const QString& className, QWidget* owner);
};
