// The port file on Windows. The exclusive open is share mode 0: while this
// program has the file open no other open of it succeeds, and this program's
// open fails while anyone else has it open, for whatever access.
#include "serial/port_file.h"

#include <QDir>
#include <QFileInfo>

#include <qt_windows.h>

namespace {

const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

// Opens the file for reading and writing, exclusively, creating it empty if
// missing; INVALID_HANDLE_VALUE for a folder or a device at the path, and
// while another open holds it.
HANDLE openExclusive(const QString &path)
{
    const HANDLE file =
        ::CreateFileW(wide(QDir::toNativeSeparators(path)), GENERIC_READ | GENERIC_WRITE, 0,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE && ::GetFileType(file) != FILE_TYPE_DISK) {
        ::CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// Bytes from the start of the file up to the first line end (included when
// found), or empty when reading fails.
QByteArray readFirstLineBytes(HANDLE file)
{
    QByteArray bytes;
    char chunk[512];
    while (bytes.size() < kMaxPortFileLineBytes) {
        DWORD got = 0;
        if (!::ReadFile(file, chunk, sizeof chunk, &got, nullptr))
            return {};
        if (got == 0)
            break;
        bytes.append(chunk, qsizetype(got));
        for (DWORD i = 0; i < got; ++i)
            if (isPortFileLineEnd(chunk[i]))
                return bytes;
    }
    return bytes;
}

bool writeAll(HANDLE file, const QByteArray &content)
{
    const char *next = content.constData();
    qsizetype left = content.size();
    while (left > 0) {
        DWORD put = 0;
        if (!::WriteFile(file, next, DWORD(left), &put, nullptr) || put == 0)
            return false;
        next += put;
        left -= put;
    }
    return true;
}

// A new file in `folder` holding `content`, flushed to the disk; its name, or
// empty when it could not be written (nothing is left behind then).
QString writeTemporary(const QString &folder, const QByteArray &content)
{
    wchar_t name[MAX_PATH + 1] = {};
    if (!::GetTempFileNameW(wide(QDir::toNativeSeparators(folder)), L"mtr", 0, name))
        return {};
    const HANDLE file = ::CreateFileW(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool written =
        file != INVALID_HANDLE_VALUE && writeAll(file, content) && ::FlushFileBuffers(file);
    if (file != INVALID_HANDLE_VALUE)
        ::CloseHandle(file);
    if (!written) {
        ::DeleteFileW(name);
        return {};
    }
    return QString::fromWCharArray(name);
}

} // namespace

QString readPortFileFirstLine(const QString &path)
{
    const HANDLE file = openExclusive(path);
    if (file == INVALID_HANDLE_VALUE)
        return {};

    const QByteArray bytes = readFirstLineBytes(file);

    ::CloseHandle(file);
    return decodePortFileLine(bytes);
}

// The new content is written and flushed beside the file while the file is
// held; then the file is let go and the new one takes its place. ReplaceFileW
// keeps the old file's attributes, and needs it free: a copy that opened it in
// between makes the replacement fail, and the old content stays.
bool writePortFile(const QString &path, const QByteArray &content)
{
    const HANDLE file = openExclusive(path);
    if (file == INVALID_HANDLE_VALUE)
        return false;

    const QFileInfo target(path);
    const QString temporary = writeTemporary(target.absolutePath(), content);

    ::CloseHandle(file);
    if (temporary.isEmpty())
        return false;
    if (::ReplaceFileW(wide(QDir::toNativeSeparators(target.absoluteFilePath())), wide(temporary),
                       nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr))
        return true;
    ::DeleteFileW(wide(temporary));
    return false;
}
