#include "serial/start_failure.h"

#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QStandardPaths>
#include <QStringList>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace {

using Kind = LineFailure::Kind;

// `pid` 0: the holder is not known.
LineFailure inUse(const QString &device, qint64 pid, const QString &program)
{
    LineFailure failure = LineFailure::of(Kind::InUse, device, pid > 0 ? program : QString());
    failure.holderPid = pid > 0 ? pid : 0;
    return failure;
}

#ifdef Q_OS_UNIX
QString userName(uid_t uid)
{
    const passwd *entry = ::getpwuid(uid);
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(uid);
}

QString groupName(gid_t gid)
{
    const group *entry = ::getgrgid(gid);
    return entry ? QString::fromLocal8Bit(entry->gr_name) : QString::number(gid);
}

// Debian's udev rule makes serial devices root:dialout 0660: joining the group
// helps. A node the group may not use (devtmpfs alone makes root:root 0600)
// leaves only its owner.
LineFailure noPermission(const QString &device, const struct stat &info)
{
    LineFailure failure = LineFailure::of(Kind::NoPermission, device);
    failure.user = userName(::getuid());
    failure.owner = userName(info.st_uid);
    const mode_t groupReadWrite = S_IRGRP | S_IWGRP;
    if (info.st_gid != 0 && (info.st_mode & groupReadWrite) == groupReadWrite)
        failure.group = groupName(info.st_gid);
    return failure;
}

// The check QSerialPort made before it opened the device: another live
// process holds the lock file. Its pid and program name come from the file.
bool lockHeldElsewhere(const QString &device, qint64 &pid, QString &program)
{
    const QString path = serialPortLockFile(device);
    if (path.isEmpty())
        return false;
    QLockFile lock(path);
    if (lock.tryLock(0)) {
        lock.unlock();
        return false;
    }
    if (lock.error() != QLockFile::LockFailedError)
        return false;
    QString host;
    if (!lock.getLockInfo(&pid, &host, &program)) {
        pid = 0;
        program.clear();
    }
    return true;
}

QString systemErrorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
#endif

// A server's first line of plain text, to be shown as it said it; empty
// when it said none.
QString serverWords(const QByteArray &said)
{
    constexpr qsizetype kLongest = 120;
    const qsizetype end = said.indexOf('\n');
    const QByteArray line = (end < 0 ? said : said.left(end)).trimmed().left(kLongest);
    for (const char c : line)
        if (const auto byte = static_cast<unsigned char>(c); byte < 0x20 || byte > 0x7e)
            return {};
    return QString::fromLatin1(line);
}

} // namespace

LineFailure missingTarget(const QString &entry)
{
    // Follows a chain of links (comN -> /dev/serial/by-id/... -> gone) to the
    // first name that is missing; a loop ends after a few steps.
    QString path = entry;
    for (int step = 0; step < 16; ++step) {
        const QString target = QFileInfo(path).symLinkTarget();
        if (target.isEmpty() || !QFileInfo(target).isSymLink())
            return LineFailure::of(Kind::DeviceMissing, target.isEmpty() ? path : target);
        path = target;
    }
    return LineFailure::of(Kind::DeviceMissing, path);
}

#ifdef Q_OS_WIN
LineFailure comOpenFailure(const QString &device, unsigned long error)
{
    switch (error) {
    case 2: // ERROR_FILE_NOT_FOUND
    case 3: // ERROR_PATH_NOT_FOUND
        return LineFailure::of(Kind::NoDevice);
    case 5:  // ERROR_ACCESS_DENIED
    case 32: // ERROR_SHARING_VIOLATION
        return inUse(device, 0, {});
    default: {
        LineFailure failure = LineFailure::of(Kind::OpenFailed, device);
        failure.windowsError = error;
        return failure;
    }
    }
}
#else
LineFailure openFailure(const QString &device, QSerialPort::SerialPortError error,
                        const QString &errorText)
{
#ifdef Q_OS_UNIX
    // QSerialPort takes the lock file before it opens the device, and reports a
    // lock held elsewhere as a permission error.
    if (error == QSerialPort::PermissionError) {
        qint64 pid = 0;
        QString program;
        if (lockHeldElsewhere(device, pid, program))
            return inUse(device, pid, program);
    }
    const QByteArray path = QFile::encodeName(device);
    struct stat info;
    if (::stat(path.constData(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR
                   ? LineFailure::of(Kind::DeviceMissing, device)
                   : LineFailure::of(Kind::OpenFailed, device, systemErrorText(errno));
    if (!S_ISCHR(info.st_mode))
        return LineFailure::of(Kind::NotSerialPort, device);
    // The same open as QSerialPort's, to hear what the kernel says.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case EACCES:
        case EPERM:
            return noPermission(device, info);
        case EBUSY: // held with TIOCEXCL by a program that takes no lock file
            return inUse(device, 0, {});
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return LineFailure::of(Kind::DeviceMissing, device);
        default:
            return LineFailure::of(Kind::OpenFailed, device, systemErrorText(errno));
        }
    }
    termios settings;
    const bool terminal = ::tcgetattr(fd, &settings) == 0;
    const int tcgetattrError = errno;
    ::close(fd);
    // /dev/null, /dev/zero, ... say ENOTTY; /dev/random and /dev/urandom EINVAL.
    if (!terminal && (tcgetattrError == ENOTTY || tcgetattrError == EINVAL))
        return LineFailure::of(Kind::NotSerialPort, device);
#else
    Q_UNUSED(error);
#endif
    return LineFailure::of(Kind::OpenFailed, device, errorText);
}

QString serialPortLockFile(const QString &device)
{
    const QStringList folders{QStringLiteral("/var/lock"),
                              QStringLiteral("/etc/locks"),
                              QStringLiteral("/var/spool/locks"),
                              QStringLiteral("/var/spool/uucp"),
                              QStringLiteral("/tmp"),
                              QStringLiteral("/var/tmp"),
                              QStringLiteral("/var/lock/lockdev"),
                              QStringLiteral("/run/lock"),
                              QStandardPaths::writableLocation(QStandardPaths::TempLocation)};
    QString name = device.startsWith(QLatin1String("/dev/")) ? device.mid(5) : device;
    name.replace(u'/', u'_');
    const QString fileName = QStringLiteral("/LCK..") + name;
    for (const QString &folder : folders) {
        const QFileInfo info(folder);
        if (info.isReadable() && (QFile::exists(folder + fileName) || info.isWritable()))
            return folder + fileName;
    }
    return {};
}
#endif

LineFailure serverClosed(const QString &server, const QByteArray &said)
{
    if (said.contains("Port already in use"))
        return LineFailure::of(Kind::ServerInUse, server);
    // Two accepters of one device: the other one's client holds the device.
    const qsizetype deviceHeld = said.indexOf("Port's device already in use");
    if (deviceHeld >= 0)
        return LineFailure::of(Kind::InUse, server, serverWords(said.mid(deviceHeld)));
    const qsizetype failure = said.indexOf("Device open failure");
    if (failure >= 0)
        return LineFailure::of(Kind::ServerNoDevice, server, serverWords(said.mid(failure)));
    return LineFailure::of(Kind::ServerClosed, server, serverWords(said));
}
