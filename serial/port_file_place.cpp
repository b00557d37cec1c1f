/*
 * Tests whether the running program's folder is the install folder fixed at build time, and picks
 * the port file's folder from the answer. portFileFolder works only on its arguments and the file
 * system; portFilePath hands it the real folders and environment. Nothing is cached, and no folder
 * is created here.
 */
#include "serial/port_file_place.h"

#include "serial/port_file.h"

#include <QCoreApplication>
#include <QDir>

namespace {

bool sameFolder(const QString &a, const QString &b)
{
    // Through links too: /bin is a link to /usr/bin on a merged-/usr system.
    const QString canonicalA = QDir(a).canonicalPath();
    // canonicalPath() is empty for a missing folder; without the first test two missing folders
    // would count as the same.
    return !canonicalA.isEmpty() && canonicalA == QDir(b).canonicalPath();
}

} // namespace

QString installedProgramDir()
{
    return QStringLiteral(MOTOR485_INSTALL_BINDIR);
}

QString portFileFolder(const QString &programDir, const QString &installedDir,
                       const QString &xdgConfigHome, const QString &homeDir)
{
    if (!sameFolder(programDir, installedDir))
        return programDir;
    // Unset or relative values fall back: with home /home/u, "conf" gives
    // /home/u/.config/motor485.
    const QString configHome =
        QDir::isAbsolutePath(xdgConfigHome) ? xdgConfigHome : homeDir + QStringLiteral("/.config");
    return QDir::cleanPath(configHome + QStringLiteral("/motor485"));
}

QString portFilePath()
{
    const QString folder =
        portFileFolder(QCoreApplication::applicationDirPath(), installedProgramDir(),
                       qEnvironmentVariable("XDG_CONFIG_HOME"), QDir::homePath());
    return folder + u'/' + kPortFileName;
}

bool isInstalledCopy()
{
    return sameFolder(QCoreApplication::applicationDirPath(), installedProgramDir());
}

QString userConfigFolder()
{
#ifdef Q_OS_WIN
    return QDir::fromNativeSeparators(qEnvironmentVariable("APPDATA")) + QStringLiteral("/motor485");
#else
    const QString xdgConfigHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // Must match the rule in portFileFolder, or an installed copy's settings split over two
    // folders.
    const QString configHome = QDir::isAbsolutePath(xdgConfigHome)
                                   ? xdgConfigHome
                                   : QDir::homePath() + QStringLiteral("/.config");
    return QDir::cleanPath(configHome + QStringLiteral("/motor485"));
#endif
}
