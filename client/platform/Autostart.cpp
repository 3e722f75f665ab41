#include "Autostart.h"

#include "CWinApp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace Autostart {

QString EntryPath(const QString& name)
{
    return UserConfigFolder() + "/autostart/" + name + ".desktop";
}

bool Exists(const QString& name)
{
    return QFile::exists(EntryPath(name));
}

QString ExecValue(const QString& programPath)
{
    QString quoted;
    for (QChar c : programPath) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        if (c == '%')
            quoted += '%';
        quoted += c;
    }
    QString value = "\"";
    for (QChar c : quoted) {
        if (c == '\\')
            value += '\\';
        value += c;
    }
    return value + "\"";
}

bool Write(const QString& name, const QString& programPath)
{
    if (programPath.isEmpty() || programPath.contains('\n') || programPath.contains('\r'))
        return false;
    const QString path = EntryPath(name);
    if (!QDir().mkpath(QFileInfo(path).path()))
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QString text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + ExecValue(programPath) +
                         "\nX-GNOME-Autostart-enabled=true\n";
    file.write(text.toUtf8());
    return file.commit();
}

bool Remove(const QString& name)
{
    return !Exists(name) || QFile::remove(EntryPath(name));
}

}
