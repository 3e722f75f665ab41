#include "CMarkerWnd.h"

void CMarkerWnd::Create(const QString& className, QWidget* owner)
{
    setParent(owner, Qt::Window);
    setObjectName(className);
    setWindowTitle(QString::asprintf("{%llX}", static_cast<unsigned long long>(owner->winId())));
    // A native window of its own, so that others can find it while it stays unmapped.
    winId();
}
