#include "serial/port_file.h"

#include <QByteArrayView>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

// The port file on POSIX systems. The exclusive open is an advisory flock()
// that every copy of this program takes, and it covers the whole time the file
// is open.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// An open, locked, regular port file.
struct LockedFile
{
    int fd = -1;
    mode_t mode = 0; // permission bits, handed on to a replacement
};

// Opens the file for reading and writing, creating it empty if missing. Fails
// (and leaves nothing open) for anything but a regular file and when another
// open holds the lock. O_NONBLOCK keeps a FIFO at the path from blocking the
// open; it does not change reads of a regular file.
LockedFile openLocked(const QByteArray &path)
{
    LockedFile file;
    int fd;
    do {
        fd = ::open(path.constData(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return file;

    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return file;
    }
    file.fd = fd;
    file.mode = info.st_mode & 07777;
    return file;
}

// Closing the descriptor also drops its flock().
void closeLocked(LockedFile &file)
{
    ::close(file.fd);
    file.fd = -1;
}

// Bytes from the start of the file up to the first line end (included when
// found), or empty when reading fails.
QByteArray readFirstLineBytes(int fd)
{
    QByteArray bytes;
    char chunk[512];
    off_t offset = 0;
    while (bytes.size() < kMaxPortFileLineBytes) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return {};
        if (got == 0)
            break;
        const QByteArrayView piece(chunk, got);
        bytes.append(piece);
        offset += got;
        for (const char byte : piece)
            if (isPortFileLineEnd(byte))
                return bytes;
    }
    return bytes;
}

bool writeAll(int fd, const QByteArray &content)
{
    const char *next = content.constData();
    qsizetype left = content.size();
    while (left > 0) {
        const ssize_t put = ::write(fd, next, static_cast<size_t>(left));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        next += put;
        left -= put;
    }
    return true;
}

// So that the rename itself survives a power cut; a failure here does not
// undo a save that has already taken place.
void syncDirectory(const QByteArray &directory)
{
    const int fd = ::open(directory.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes `content` into a new file beside `target` and renames it over the
// target, so a write that fails midway leaves the old content whole. The new
// file is locked before it takes the target's name: a copy that opens the
// name right after the rename finds it still held.
bool replaceContent(const QByteArray &target, mode_t mode, const QByteArray &content)
{
    QByteArray temporary = target + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;

    const bool saved = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fchmod(fd, mode) == 0 &&
                       writeAll(fd, content) && ::fsync(fd) == 0 &&
                       ::rename(temporary.constData(), target.constData()) == 0;
    if (!saved)
        ::unlink(temporary.constData());
    ::close(fd);
    if (saved)
        syncDirectory(QFile::encodeName(QFileInfo(QFile::decodeName(target)).absolutePath()));
    return saved;
}

} // namespace

QString readPortFileFirstLine(const QString &path)
{
    LockedFile file = openLocked(QFile::encodeName(path));
    if (file.fd < 0)
        return {};

    const QByteArray bytes = readFirstLineBytes(file.fd);

    closeLocked(file);
    return decodePortFileLine(bytes);
}

bool writePortFile(const QString &path, const QByteArray &content)
{
    const QByteArray target = QFile::encodeName(path);
    LockedFile file = openLocked(target);
    if (file.fd < 0)
        return false;

    const bool saved = replaceContent(target, file.mode, content);

    closeLocked(file);
    return saved;
}
