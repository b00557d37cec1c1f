/*
 * Tests a file's mode bits through stat, which follows symbolic links.
 */
#include "netlines/secret_file.h"

#include <QFile>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

QString modeOpenToOthers(const QString &path)
{
#ifdef Q_OS_UNIX
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) == 0 &&
        (info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0)
        return QStringLiteral("%1").arg(uint(info.st_mode & 07777), 4, 8, QLatin1Char('0'));
#else
    Q_UNUSED(path);
#endif
    // Also reached when stat fails, so empty does not prove the file exists.
    return {};
}
