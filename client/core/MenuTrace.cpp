#include "MenuTrace.h"

#include "Trace.h"

#include <QMenu>
#include <QStringList>

namespace {

QString itemText(const QAction& item)
{
    if (item.isSeparator())
        return "-";
    QString text = item.text();
    if (item.isCheckable())
        text.prepend(item.isChecked() ? "[x] " : "[ ] ");
    if (!item.isEnabled())
        text.prepend("(off) ");
    return text;
}

}

void TraceMenu(const char* name, const QMenu& menu)
{
    QStringList items;
    for (const QAction* item : menu.actions())
        items << itemText(*item);
    TraceMessage(0, TRACE_INFO, "%s: %s", name, items.join(" | ").toUtf8().constData());
}
