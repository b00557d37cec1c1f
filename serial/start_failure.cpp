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

QString missingDeviceReason(const QString &device)
{
    return QStringLiteral("找不到设备 %1").arg(device);
}

// `pid` 0: the holder is not known.
QString inUseReason(const QString &device, qint64 pid, const QString &program)
{
    const QString text = QStringLiteral("%1 正被另一个程序占用").arg(device);
    if (pid <= 0)
        return text;
    if (program.isEmpty())
        return text + QStringLiteral("（进程号 %1）").arg(pid);
    return text + QStringLiteral("（%1，进程号 %2）").arg(program).arg(pid);
}

#ifndef Q_OS_WIN
QString notSerialReason(const QString &device)
{
    return QStringLiteral("%1 不是串口设备").arg(device);
}

QString otherReason(const QString &device, const QString &errorText)
{
    return QStringLiteral("无法打开 %1：%2").arg(device, errorText);
}
#endif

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
QString permissionReason(const QString &device, const struct stat &info)
{
    const QString user = userName(::getuid());
    const mode_t groupReadWrite = S_IRGRP | S_IWGRP;
    if (info.st_gid != 0 && (info.st_mode & groupReadWrite) == groupReadWrite)
        return QStringLiteral("没有权限使用 %1。请把用户 %2 加入 %3 组：sudo usermod -aG %3 "
                              "%2，然后重新登录")
            .arg(device, user, groupName(info.st_gid));
    return QStringLiteral("没有权限使用 %1：只有 %2 能读写它").arg(device, userName(info.st_uid));
}

// The test QSerialPort made before it opened the device: another live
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

QString noDeviceReason()
{
    return QStringLiteral("没有与此编号对应的串口设备");
}

QString deviceLostReason(const QString &device)
{
    return QStringLiteral("串口设备 %1 已断开").arg(device);
}

QString missingTargetReason(const QString &entry)
{
    // Follows a chain of links (comN -> /dev/serial/by-id/... -> gone) to the
    // first name that is missing; a loop ends after a few steps.
    QString path = entry;
    for (int step = 0; step < 16; ++step) {
        const QString target = QFileInfo(path).symLinkTarget();
        if (target.isEmpty() || !QFileInfo(target).isSymLink())
            return missingDeviceReason(target.isEmpty() ? path : target);
        path = target;
    }
    return missingDeviceReason(path);
}

#ifdef Q_OS_WIN
QString comOpenFailureReason(const QString &device, unsigned long error)
{
    switch (error) {
    case 2: // ERROR_FILE_NOT_FOUND
    case 3: // ERROR_PATH_NOT_FOUND
        return noDeviceReason();
    case 5:  // ERROR_ACCESS_DENIED
    case 32: // ERROR_SHARING_VIOLATION
        return inUseReason(device, 0, {});
    default:
        return QStringLiteral("无法打开 %1（Windows 错误 %2）").arg(device).arg(error);
    }
}

QString comSettingsRefusedReason(const QString &device, unsigned long error)
{
    return QStringLiteral("%1 不接受 9600 8N1 的设置（Windows 错误 %2）").arg(device).arg(error);
}
#else
QString openFailureReason(const QString &device, QSerialPort::SerialPortError error,
                          const QString &errorText)
{
#ifdef Q_OS_UNIX
    // QSerialPort takes the lock file before it opens the device, and reports a
    // lock held elsewhere as a permission error.
    if (error == QSerialPort::PermissionError) {
        qint64 pid = 0;
        QString program;
        if (lockHeldElsewhere(device, pid, program))
            return inUseReason(device, pid, program);
    }
    const QByteArray path = QFile::encodeName(device);
    struct stat info;
    if (::stat(path.constData(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? missingDeviceReason(device)
                                                   : otherReason(device, systemErrorText(errno));
    if (!S_ISCHR(info.st_mode))
        return notSerialReason(device);
    // The same open as QSerialPort's, to hear what the kernel says.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        switch (errno) {
        case EACCES:
        case EPERM:
            return permissionReason(device, info);
        case EBUSY: // held with TIOCEXCL by a program that takes no lock file
            return inUseReason(device, 0, {});
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return missingDeviceReason(device);
        default:
            return otherReason(device, systemErrorText(errno));
        }
    }
    termios settings;
    const bool terminal = ::tcgetattr(fd, &settings) == 0;
    const int tcgetattrError = errno;
    ::close(fd);
    if (!terminal && tcgetattrError == ENOTTY) // /dev/null, /dev/zero, ...
        return notSerialReason(device);
#else
    Q_UNUSED(error);
#endif
    return otherReason(device, errorText);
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

QString badUrlReason(const QString &text)
{
    return QStringLiteral("%1 不是串口服务器的地址（应为 rfc2217://主机:端口 或 tcp://主机:端口）")
        .arg(text);
}

QString hostNotFoundReason(const QString &host)
{
    return QStringLiteral("找不到主机 %1").arg(host);
}

QString lookupTimeoutReason(const QString &host)
{
    return QStringLiteral("查找主机 %1 超时").arg(host);
}

QString connectionRefusedReason(const QString &server)
{
    return QStringLiteral("串口服务器 %1 拒绝连接（服务没有运行？）").arg(server);
}

QString connectTimeoutReason(const QString &server)
{
    return QStringLiteral("连接串口服务器 %1 超时").arg(server);
}

QString networkErrorReason(const QString &server, const QString &errorText)
{
    return QStringLiteral("无法连接串口服务器 %1：%2").arg(server, errorText);
}

QString serverClosedReason(const QString &server, const QByteArray &said)
{
    if (said.contains("Port already in use"))
        return QStringLiteral("串口服务器 %1 正被另一个客户端占用").arg(server);
    const qsizetype failure = said.indexOf("Device open failure");
    if (failure >= 0)
        return QStringLiteral("串口服务器 %1 打不开它的串口设备（%2）")
            .arg(server, serverWords(said.mid(failure)));
    const QString words = serverWords(said);
    if (words.isEmpty())
        return QStringLiteral("串口服务器 %1 没有开始服务就断开了连接").arg(server);
    return QStringLiteral("串口服务器 %1 没有开始服务就断开了连接（%2）").arg(server, words);
}

QString noNegotiationReason(const QString &server)
{
    return QStringLiteral("串口服务器 %1 没有完成 RFC 2217 协商").arg(server);
}

QString notComPortServerReason(const QString &server)
{
    return QStringLiteral("串口服务器 %1 不支持 RFC 2217 的串口设置").arg(server);
}

QString binaryRefusedReason(const QString &server)
{
    return QStringLiteral("串口服务器 %1 不接受 Telnet 二进制传输（BINARY），字节无法原样传送")
        .arg(server);
}

QString settingRefusedReason(const QString &server, const QString &setting, const QString &asked,
                             const QString &applied)
{
    return QStringLiteral("串口服务器 %1 把%2设为 %3，而不是 %4").arg(server, setting, applied, asked);
}

QString connectionLostReason(const QString &server)
{
    return QStringLiteral("与串口服务器 %1 的连接已断开").arg(server);
}

PortProblem portProblem(const QString &reason)
{
    if (reason.contains(QStringLiteral("正被另一个")))
        return PortProblem::InUse;
    if (reason.contains(QStringLiteral("打不开它的串口设备")))
        return PortProblem::NoServerDevice;
    if (reason.startsWith(QStringLiteral("没有权限")))
        return PortProblem::NoPermission;
    return PortProblem::NoDevice;
}
