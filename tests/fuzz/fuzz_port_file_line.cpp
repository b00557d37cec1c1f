// The port file's first line from arbitrary bytes: decoded in memory, and
// read back from a real file holding the same bytes.
#include "fuzz_check.h"
#include "serial/port_file.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

namespace {

bool isLineEnd(char byte)
{
    return byte == '\n' || byte == '\0' || byte == '\x1a';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString line = decodePortFileLine(bytes);

    // Nothing of a line end survives decoding.
    FUZZ_CHECK(!line.contains(u'\n') && !line.contains(QChar(0)) && !line.contains(QChar(0x1a)));

    qsizetype end = 0;
    while (end < bytes.size() && !isLineEnd(bytes[end]))
        ++end;
    const QByteArray raw = bytes.first(end); // the first line, a final CR still on it

    // Later lines are ignored, whatever ends the first one.
    FUZZ_CHECK(decodePortFileLine(raw + '\n' + "99") == line);
    FUZZ_CHECK(decodePortFileLine(raw + '\0') == line);
    FUZZ_CHECK(decodePortFileLine(raw) == line);

    // GBK shares ASCII: a plain ASCII line reads as its bytes, less one final CR.
    bool ascii = true;
    for (char c : raw)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii)
        FUZZ_CHECK(line == QString::fromLatin1(raw.endsWith('\r') ? raw.chopped(1) : raw));

    // The same bytes in a file read the same, and the file is left as it was.
    static QTemporaryDir folder;
    FUZZ_CHECK(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("端口列表.TXT"));
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        FUZZ_CHECK(file.write(bytes) == bytes.size());
    }
    FUZZ_CHECK(readPortFileFirstLine(path) == line);
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly) && file.readAll() == bytes);
    return 0;
}
