// The port file itself: GBK decoding of the first line, the lock, and a save
// that cannot destroy the old content.
#include "port_file_fixture.h"
#include "serial/port_file.h"

#include <QTemporaryDir>
#include <QtTest>

#include <optional>

#ifndef Q_OS_WIN
#include <csignal>
#include <sys/resource.h>
#endif

using namespace Qt::StringLiterals;
using namespace portfile_test;

#ifndef Q_OS_WIN
namespace {

// Caps the size of any file this process writes. Unlike permissions this
// holds for root too, so a write fails partway for real. SIGXFSZ would end
// the process; ignored, the write returns EFBIG instead.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_ok = ::getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        m_ok = m_ok && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool isActive() const { return m_ok; }

private:
    rlimit m_saved{};
    bool m_ok = false;
    void (*m_oldHandler)(int) = SIG_DFL;
};

} // namespace
#endif

class TestPortFile : public QObject
{
    Q_OBJECT

private slots:
    void decodeFirstLine_data();
    void decodeFirstLine();
    void lockIsHeldOnlyWhileOpen();
    void writeRefused_data();
    void writeRefused();
#ifndef Q_OS_WIN
    void failedWriteKeepsOldContent();
    void replacementKeepsPermissions();
#endif
};

void TestPortFile::decodeFirstLine_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("line");

    // Code points spelled out: the GBK table, not the source encoding, decides.
    QTest::newRow("full-width digits") << "\xa3\xb1\xa3\xb2"_ba << u"\uFF11\uFF12"_s;
    QTest::newRow("file name") << "\xb6\xcb\xbf\xda\xc1\xd0\xb1\xed"_ba
                               << u"\u7AEF\u53E3\u5217\u8868"_s;
    QTest::newRow("LF after a pair") << "\xa3\xb1\n2"_ba << u"\uFF11"_s;
    QTest::newRow("CR inside kept") << "1\r2\n"_ba << u"1\r2"_s;
    QTest::newRow("one final CR cut") << "12\r\r"_ba << u"12\r"_s;
    QTest::newRow("NUL first") << QByteArray::fromHex("00 31 32") << QString();
    QTest::newRow("Ctrl-Z") << "34\x1a\n"_ba << u"34"_s;
    QTest::newRow("no line end") << "5 6"_ba << u"5 6"_s;
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestPortFile::decodeFirstLine()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, line);

    QCOMPARE(decodePortFileLine(bytes), line);
}

// While the program has the file, a second copy is held off (checked through
// the lock the other copy would meet); afterwards the lock is gone again.
void TestPortFile::lockIsHeldOnlyWhileOpen()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(kPortFileName);
    QVERIFY(writeBytes(path, "42"_ba));

    QCOMPARE(readPortFileFirstLine(path), u"42"_s);
    QVERIFY(lockIsFree(path));

    QVERIFY(writePortFile(path, "43"_ba));
    QVERIFY(lockIsFree(path));
    QCOMPARE(readBytes(path), "43"_ba);

    {
        OtherCopyLock otherCopy(path);
        QVERIFY(otherCopy.isHeld());
        QCOMPARE(readPortFileFirstLine(path), QString());
    }
    QCOMPARE(readPortFileFirstLine(path), u"43"_s);
}

void TestPortFile::writeRefused_data()
{
    QTest::addColumn<PathKind>("kind");

    QTest::newRow("locked by another copy") << PathKind::LockedByOtherCopy;
    QTest::newRow("directory") << PathKind::Directory;
#ifndef Q_OS_WIN
    QTest::newRow("FIFO") << PathKind::Fifo;
#endif
}

void TestPortFile::writeRefused()
{
    QFETCH(PathKind, kind);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(kPortFileName);
    QVERIFY(preparePath(kind, path, "12"_ba));
    std::optional<OtherCopyLock> otherCopy;
    if (kind == PathKind::LockedByOtherCopy) {
        otherCopy.emplace(path);
        QVERIFY(otherCopy->isHeld());
    }
    const int descriptorsBefore = openDescriptorCount();

    QVERIFY(!writePortFile(path, "7"_ba));

    QCOMPARE(openDescriptorCount(), descriptorsBefore);
    QCOMPARE(entriesOf(folder.path()), QStringList{kPortFileName});
    if (kind == PathKind::LockedByOtherCopy)
        QCOMPARE(readBytes(path), "12"_ba);
    else if (kind == PathKind::Directory)
        QVERIFY(entriesOf(path).isEmpty());
    else
        QVERIFY(isFifo(path));
}

#ifndef Q_OS_WIN
void TestPortFile::failedWriteKeepsOldContent()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(kPortFileName);
    QVERIFY(writeBytes(path, "255"_ba));

    {
        FileSizeLimit limit(2);
        QVERIFY(limit.isActive());
        // Within the limit a save goes through, so the refusal below comes
        // from the write itself and not from the file being unusable.
        QVERIFY(writePortFile(path, "12"_ba));
        QCOMPARE(readBytes(path), "12"_ba);
        // Two bytes are written and the third is refused. A save in place
        // would leave "34" behind.
        QVERIFY(!writePortFile(path, "345"_ba));
    }

    QCOMPARE(readBytes(path), "12"_ba);
    QCOMPARE(entriesOf(folder.path()), QStringList{kPortFileName}); // no half-written leftovers
}

void TestPortFile::replacementKeepsPermissions()
{
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(kPortFileName);
    QVERIFY(writeBytes(path, "3"_ba));
    const auto permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup;
    QVERIFY(QFile::setPermissions(path, permissions));

    QVERIFY(writePortFile(path, "4"_ba));

    QCOMPARE(readBytes(path), "4"_ba);
    QCOMPARE(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser | QFile::ExeUser),
             permissions);
}
#endif

QTEST_GUILESS_MAIN(TestPortFile)
#include "test_port_file.moc"
