// A port file that is no file, is binary, is huge, or lies in a folder the
// program may not write: the program still starts on the port it can read (or
// port 1), shows the text it read, and exits with status 0.
#include "app/program.h"
#include "serial/serial_link.h"
#include "tests/gui/window_fixture.h"

#include <QRandomGenerator>
#include <QTimer>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr qsizetype kHugeBytes = 10 * 1024 * 1024;

// Root writes into a read-only folder anyway: CAP_DAC_OVERRIDE skips the
// permission bits. For an honest read-only folder this thread (the GUI thread,
// which reads and saves the port file) gives up the effective file-access
// capabilities and takes them back afterwards; they stay in the permitted set.
class WithoutFileAccessOverride
{
public:
    WithoutFileAccessOverride()
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
            reduced[cap / 32].effective &= ~(1u << (cap % 32));
        m_active = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~WithoutFileAccessOverride()
    {
        if (m_active)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutFileAccessOverride(const WithoutFileAccessOverride &) = delete;
    WithoutFileAccessOverride &operator=(const WithoutFileAccessOverride &) = delete;

    // True when the permission bits now bind this thread.
    bool holds() const { return m_active || ::geteuid() != 0; }

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_active = false;
};

// Bytes of any value but the three that end a line.
QByteArray junkWithoutLineEnd(qsizetype size)
{
    QByteArray junk(size, Qt::Uninitialized);
    QRandomGenerator random(485);
    for (char &byte : junk) {
        do
            byte = char(random.bounded(256));
        while (byte == '\n' || byte == '\0' || byte == '\x1a');
    }
    return junk;
}

QByteArray binaryFrom(char first)
{
    QByteArray bytes(4096, Qt::Uninitialized);
    QRandomGenerator random(936);
    for (char &byte : bytes)
        byte = char(random.bounded(256));
    bytes[0] = first;
    return bytes;
}

} // namespace

class TestPortFileFaults : public QObject
{
    Q_OBJECT

private slots:
    void startsAndExits_data();
    void startsAndExits();
};

void TestPortFileFaults::startsAndExits_data()
{
    QTest::addColumn<QString>("place");      // what lies at the port file's path
    QTest::addColumn<QByteArray>("content"); // the file's bytes, when it is a file
    QTest::addColumn<QString>("shownStart"); // 标签_COM starts "COM" and this
    QTest::addColumn<int>("port");           // the port that opens
    QTest::addColumn<QByteArray>("after");   // the file after exit; null: no file

    const QByteArray gbkName = QByteArray::fromHex("b6cbbfda"); // 端口
    QTest::newRow("directory") << u"directory"_s << QByteArray() << u"1"_s << 1 << QByteArray();
    QTest::newRow("GBK text, NUL, binary")
        << u"file"_s << gbkName + '\0' + binaryFrom('\xff') << u"端口"_s << 1 << QByteArray("0");
    // 0xFF starts no GBK character and no number.
    QTest::newRow("binary from the first byte")
        << u"file"_s << binaryFrom('\xff') << QString() << 1 << QByteArray("0");
    QTest::newRow("12 then 10 MB without a line end")
        << u"file"_s << "12" + junkWithoutLineEnd(kHugeBytes) << u"12"_s << 12 << QByteArray("12");
    // Far past the 64-bit range: saturated, its low byte is 255.
    QTest::newRow("10 MB of digits")
        << u"file"_s << QByteArray(kHugeBytes, '7') << u"7777"_s << 255 << QByteArray("255");
    // Saving would leave "12": the blank shows that nothing was written.
    QTest::newRow("read-only folder holding the file")
        << u"read-only folder"_s << QByteArray(" 12") << u" 12"_s << 12 << QByteArray(" 12");
    QTest::newRow("read-only folder without the file")
        << u"read-only folder"_s << QByteArray() << u"1"_s << 1 << QByteArray();
}

void TestPortFileFaults::startsAndExits()
{
    QFETCH(QString, place);
    QFETCH(QByteArray, content);
    QFETCH(QString, shownStart);
    QFETCH(int, port);
    QFETCH(QByteArray, after);

    WindowFixture f;
    PseudoTerminal pty;
    QVERIFY(pty.isValid());
    f.linkPort(port, pty); // the only port that can open
    const QString portFile = f.portFile();
    if (place == u"directory")
        QVERIFY(QDir().mkdir(portFile));
    else if (!content.isNull())
        f.writePortFile(content);

    std::optional<WithoutFileAccessOverride> readOnly;
    if (place == u"read-only folder") {
        QVERIFY(::chmod(QFile::encodeName(f.folder.path()).constData(), 0555) == 0);
        readOnly.emplace();
        QVERIFY2(readOnly->holds(), "cannot give up the file-access override of root");
    }

    Program program(*f.state, [portFile](ProcessState &s) {
        return std::make_unique<MainWindow>(s, portFile);
    });
    QString shown, status;
    QString device;
    QTimer::singleShot(50, [&] {
        MainWindow *w = program.window();
        shown = w->findChild<QLabel *>(u"标签_COM"_s)->text();
        status = w->findChild<QLabel *>(u"标签_端口选择"_s)->text();
        device = w->serialLink().devicePath();
        w->close();
    });
    QCOMPARE(program.run(), 0);
    readOnly.reset();
    ::chmod(QFile::encodeName(f.folder.path()).constData(), 0700);

    QVERIFY2(shown.startsWith(u"COM"_s + shownStart), qPrintable(shown.left(40)));
    const QString portText = shown.mid(3); // what the status line names too
    QCOMPARE(status, u"串口 "_s + portText + u" 启动成功！"_s);
    QCOMPARE(device, pty.slavePath());

    const QFileInfo info(portFile);
    if (after.isNull()) {
        QCOMPARE(info.isDir(), place == u"directory");
        QVERIFY(info.isDir() || !info.exists());
    } else {
        QFile saved(portFile);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), after);
    }
}

QTEST_MAIN(TestPortFileFaults)
#include "test_port_file_faults.moc"
