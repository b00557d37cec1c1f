// "端口列表.TXT" beside the program: the port number as decimal digits, no line end.
// Every open is exclusive: on Windows share mode 0, elsewhere an advisory lock
// that a second copy respects.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

inline const QString kPortFileName = QStringLiteral("端口列表.TXT");

// Opens (creating it empty when missing) under an exclusive lock and reads the
// first line: up to LF, NUL or Ctrl-Z, a final CR removed, decoded from GBK.
// A file that cannot be opened, is locked by another copy or is not a regular
// file reads as empty.
QString readPortFileFirstLine(const QString &path);

// Replaces the file's content with `content` under the same lock. The old
// content survives a failed write (a temporary file is renamed over it).
// False when nothing was written.
bool writePortFile(const QString &path, const QByteArray &content);

// The first line of raw file bytes, decoded from GBK.
QString decodePortFileLine(const QByteArray &bytes);

// Where the first line ends: LF, NUL or Ctrl-Z.
bool isPortFileLineEnd(char byte);

// A port file holds a few digits. Reading stops here even without a line end,
// so a stray huge file cannot exhaust memory at start-up.
constexpr qsizetype kMaxPortFileLineBytes = 1024 * 1024;

// What a first line of the port file names: the text the captions show ("1"
// when the line is empty) and the port number read from it (0 opens port 1).
struct RememberedPort
{
    QString text;
    std::uint8_t number = 0;
};
RememberedPort portFromFirstLine(const QString &firstLine);
