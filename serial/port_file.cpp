// The port file's first line, the same on every system; port_file_posix.cpp
// and port_file_win.cpp open, read and replace the file itself.
#include "serial/port_file.h"

#include "protocol/number_text.h"

#include <QByteArrayView>

#include <algorithm>

#ifdef Q_OS_WIN
#include <qt_windows.h>
#else
#include <QStringDecoder>
#endif

namespace {

// GBK is Windows code page 936.
QString decodeGbk(QByteArrayView line)
{
#ifdef Q_OS_WIN
    constexpr UINT kGbkCodePage = 936;
    if (line.isEmpty())
        return {};
    const int size = int(line.size());
    const int length = ::MultiByteToWideChar(kGbkCodePage, 0, line.data(), size, nullptr, 0);
    QString text(length, Qt::Uninitialized);
    ::MultiByteToWideChar(kGbkCodePage, 0, line.data(), size,
                          reinterpret_cast<wchar_t *>(text.data()), length);
    return text;
#else
    // Qt finds GBK through ICU. Without ICU the digits, which GBK shares with
    // ASCII, still read right.
    QStringDecoder gbk("GBK", QStringDecoder::Flag::Stateless);
    if (!gbk.isValid())
        return QString::fromLatin1(line);
    return gbk.decode(line);
#endif
}

} // namespace

bool isPortFileLineEnd(char byte)
{
    return byte == '\n' || byte == '\0' || byte == '\x1a'; // LF, NUL, Ctrl-Z
}

QString decodePortFileLine(const QByteArray &bytes)
{
    // None of the line-ending bytes can be the second byte of a GBK pair
    // (those are 0x40..0xFE), so they are found before decoding.
    qsizetype end = 0;
    while (end < bytes.size() && !isPortFileLineEnd(bytes[end]))
        ++end;
    if (end > 0 && bytes[end - 1] == '\r')
        --end;
    const QByteArrayView line(bytes.constData(), end);

    // GBK keeps ASCII as it is. A line of digits, the one the program writes,
    // needs no converter: opening ICU's GBK table costs the start-up a
    // megabyte of memory.
    if (std::all_of(line.begin(), line.end(), [](char c) { return uchar(c) < 0x80; }))
        return QString::fromLatin1(line);
    return decodeGbk(line);
}

RememberedPort portFromFirstLine(const QString &firstLine)
{
    RememberedPort port{firstLine.isEmpty() ? QStringLiteral("1") : firstLine};
    port.number = toByte(textToNumber(port.text));
    return port;
}
