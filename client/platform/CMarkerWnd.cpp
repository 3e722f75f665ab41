#include "CMarkerWnd.h"

#include <QWindow>

void CMarkerWnd::Create(const QString& className, QWidget* owner)
{
    setObjectName(className);
    setWindowTitle(QString::asprintf("{%llX}", static_cast<unsigned long long>(owner->winId())));
    // A native window of its own, so that others can find it while it stays unmapped. Without a
    // parent widget: a native widget makes its parent's children native too, each one an X window.
    winId();
    windowHandle()->setTransientParent(owner->windowHandle());
}
