#include "RuntimeFolder.h"

#include <QDir>
#include <QFileInfo>
#include <unistd.h>

QString RuntimeFolder()
{
    for (const char* name : {"HALVEX_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
        QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            return value;
    }
    QString uid = QString::number(::getuid());
    QString user = "/run/user/" + uid;
    if (QFileInfo(user).isDir())
        return user;
    return "/tmp/halvex-runtime-" + uid;
}
