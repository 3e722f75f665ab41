#include "RuntimeFolder.h"

#include <QFileInfo>
#include <sys/stat.h>
#include <unistd.h>

QString RuntimeFolder()
{
    for (const char* name : {"HALVEX_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
        QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            return value;
    }
    QString user = "/run/user/" + QString::number(::getuid());
    if (QFileInfo(user).isDir())
        return user;
    QString fallback = FallbackRuntimeFolder();
    return MakePrivateFolder(fallback) ? fallback : QString();
}

QString FallbackRuntimeFolder(const QString& temporaryFolder)
{
    return temporaryFolder + "/halvex-runtime-" + QString::number(::getuid());
}

bool MakePrivateFolder(const QString& path)
{
    const QByteArray name = path.toLocal8Bit();
    ::mkdir(name.constData(), 0700);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    return (st.st_mode & 0777) == 0700 || ::chmod(name.constData(), 0700) == 0;
}
