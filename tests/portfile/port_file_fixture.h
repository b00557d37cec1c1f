// Helpers shared by the port file tests: plain file access, a lock held as a
// second copy of the program would hold it, and odd things at the file's path.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

#ifdef Q_OS_WIN
#include <cstddef>
#include <cstring>
#include <qt_windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace portfile_test {

// What may sit at the port file's path before the program looks at it. There
// are no FIFOs on Windows.
enum class PathKind { File, Missing, Directory, Fifo, LockedByOtherCopy };

inline QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArrayLiteral("<unreadable>");
    return file.readAll();
}

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

inline bool isFifo(const QString &path)
{
#ifdef Q_OS_WIN
    Q_UNUSED(path);
    return false;
#else
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISFIFO(info.st_mode);
#endif
}

// Everything in a folder, hidden entries and leftovers of a save included.
inline QStringList entriesOf(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System |
                                  QDir::NoDotAndDotDot);
}

#ifdef Q_OS_WIN
// Every open handle of this process: a file left open shows up here. Counted
// in the system's handle table, since Wine's GetProcessHandleCount() always
// says 0.
inline int openDescriptorCount()
{
    struct HandleEntry // SYSTEM_HANDLE_TABLE_ENTRY_INFO
    {
        ULONG processId;
        UCHAR objectType;
        UCHAR flags;
        USHORT handle;
        PVOID object;
        ACCESS_MASK access;
    };
    struct HandleTable
    {
        ULONG count;
        HandleEntry entries[1];
    };
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = LONG(0xC0000004);
    using Query = LONG(WINAPI *)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(reinterpret_cast<void *>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query)
        return -1;
    QByteArray table(1 << 20, Qt::Uninitialized);
    ULONG needed = 0;
    LONG status;
    while ((status = query(kSystemHandleInformation, table.data(), ULONG(table.size()), &needed)) ==
           kInfoLengthMismatch)
        table.resize(table.size() * 2);
    if (status != 0)
        return -1;
    ULONG entries = 0;
    std::memcpy(&entries, table.constData(), sizeof entries);
    const char *first = table.constData() + offsetof(HandleTable, entries);
    const ULONG self = ::GetCurrentProcessId();
    int count = 0;
    for (ULONG i = 0; i < entries; ++i) {
        HandleEntry entry;
        std::memcpy(&entry, first + i * sizeof entry, sizeof entry);
        count += entry.processId == self ? 1 : 0;
    }
    return count;
}

// Another program with the file open. Share modes count per open, so a second
// open in this same process meets them exactly as another process would. It
// even lets others read and write: the program's exclusive open must fail all
// the same.
class OtherCopyLock
{
public:
    explicit OtherCopyLock(const QString &path)
        : m_handle(::CreateFileW(reinterpret_cast<LPCWSTR>(QDir::toNativeSeparators(path).utf16()),
                                 GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr))
    {
    }
    ~OtherCopyLock()
    {
        if (m_handle != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_handle);
    }
    OtherCopyLock(const OtherCopyLock &) = delete;
    OtherCopyLock &operator=(const OtherCopyLock &) = delete;

    bool isHeld() const { return m_handle != INVALID_HANDLE_VALUE; }

private:
    HANDLE m_handle;
};
#else
// Every open descriptor of this process: a file left open shows up here.
inline int openDescriptorCount()
{
    return int(entriesOf(QStringLiteral("/proc/self/fd")).size());
}

// The lock of another copy of the program. flock() locks belong to an open
// file description, so a second open() in this same process competes for it
// exactly as another process would, and root is held off as well.
class OtherCopyLock
{
public:
    explicit OtherCopyLock(const QString &path)
        : m_fd(::open(QFile::encodeName(path).constData(), O_RDWR | O_CLOEXEC))
    {
        m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~OtherCopyLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    OtherCopyLock(const OtherCopyLock &) = delete;
    OtherCopyLock &operator=(const OtherCopyLock &) = delete;

    bool isHeld() const { return m_held; }

private:
    int m_fd;
    bool m_held = false;
};
#endif

// Whether a new open of the path could take the lock right now.
inline bool lockIsFree(const QString &path)
{
    return OtherCopyLock(path).isHeld();
}

// Puts the given kind of thing at `path`; false when that failed.
inline bool preparePath(PathKind kind, const QString &path, const QByteArray &content)
{
    switch (kind) {
    case PathKind::File:
    case PathKind::LockedByOtherCopy:
        return writeBytes(path, content);
    case PathKind::Missing:
        return !QFile::exists(path);
    case PathKind::Directory:
        return QDir().mkdir(path);
    case PathKind::Fifo:
#ifdef Q_OS_WIN
        return false;
#else
        return ::mkfifo(QFile::encodeName(path).constData(), 0666) == 0;
#endif
    }
    return false;
}

} // namespace portfile_test

Q_DECLARE_METATYPE(portfile_test::PathKind)
