#include "HelpFile.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

QString HelpFilePath()
{
    return QCoreApplication::applicationDirPath() + "/help.html";
}

bool OpenHelpFile()
{
    QString path = HelpFilePath();
    if (!QFileInfo::exists(path))
        return false;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}
