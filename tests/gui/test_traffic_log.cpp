// The window's traffic log: a session against the real simulator matches the
// simulator's own monitor line by line; bytes that make no valid reply are
// marked; a log that cannot be written is reported once and never holds up
// the wire.
#include "app/log_option.h"
#include "app/log_writer.h"
#include "serial/traffic_log.h"
#include "serial/serial_link.h"
#include "tests/sim/sim_process.h"
#include "window_fixture.h"

#include <QLabel>
#include <QRegularExpression>

#include <atomic>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

namespace {

struct FrameLine
{
    QString direction;
    QString bytes;
    QString note;
};

// "1.234 TX 03 02 01 ...  note" lines; "#" lines and anything else left out.
QList<FrameLine> frameLines(const QStringList &lines)
{
    static const QRegularExpression re(
        u"^\\d+\\.\\d{3} (TX|RX) ((?:[0-9A-F]{2})(?: [0-9A-F]{2})*)(?:  (.*))?$"_s);
    QList<FrameLine> frames;
    for (const QString &line : lines)
        if (const auto m = re.match(line); m.hasMatch())
            frames << FrameLine{m.captured(1), m.captured(2), m.captured(3)};
    return frames;
}

QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// Catches what this process writes to stderr while it lives.
class StderrCapture
{
public:
    StderrCapture()
    {
        std::fflush(stderr);
        m_saved = ::dup(2);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), 2);
    }
    ~StderrCapture() { restore(); }
    QString text()
    {
        restore();
        std::rewind(m_file);
        QByteArray all;
        char chunk[512];
        while (const std::size_t n = std::fread(chunk, 1, sizeof chunk, m_file))
            all.append(chunk, qsizetype(n));
        return QString::fromUtf8(all);
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, 2);
        ::close(m_saved);
        m_saved = -1;
    }
    int m_saved = -1;
    std::FILE *m_file = nullptr;
};

} // namespace

class TestTrafficLog : public QObject
{
    Q_OBJECT

private slots:
    void sessionMatchesTheSimulator();
    void bytesWithoutValidReplyAreMarked();
    void unwritableLogReportedOnce_data();
    void unwritableLogReportedOnce();
    void stuckLogNeverHoldsUpTheWire();
    void logOption_data();
    void logOption();
    void programTakesTheOption_data();
    void programTakesTheOption();
    void passwordNeverShown_data();
    void passwordNeverShown();
};

// Every frame the window sent is a frame the simulator received, and every
// reply it sent is a line of the window's log, in the same order, with the
// same bytes.
void TestTrafficLog::sessionMatchesTheSimulator()
{
    SimFixture sim(QString::fromUtf8(MOTOR485_SIM_PATH),
                   {u"--ports"_s, u"1"_s, u"--motor"_s, u"010203"_s, u"--reply-delay"_s, u"5"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath(u"traffic.log"_s);

    {
        // The log outlives the window, whose link reports to it to the end.
        LogWriter writer(logPath);
        QVERIFY(writer.isOpen());
        TrafficLog log(writer);
        WindowFixture f;
        QVERIFY(QFile::link(sim.port(1), f.portDir.filePath(u"com1"_s)));
        f.start();
        // Started again under the log's eye, so that it notes the port.
        f.window->serialLink().setTrafficObserver(&log);
        QCOMPARE(f.window->serialLink().start(), 1);

        int replies = 0;
        // Each reply is in before the next click: the simulator has logged it
        // and its bytes have had time to arrive.
        auto click = [&](const QString &button) {
            QTest::mouseClick(f.button(button), Qt::LeftButton);
            ++replies;
            const bool answered =
                QTest::qWaitFor([&] { return sim.monitor().count(" TX ") == replies; }, 5000);
            QTest::qWait(50);
            return answered;
        };
        QVERIFY(click(u"按钮_开"_s));
        QVERIFY(click(u"按钮_停"_s));
        QVERIFY(click(u"按钮_全速开"_s));
        QVERIFY(click(u"按钮_关"_s));
        f.field(u"编辑框_目标地址"_s)->setText(u"0a0b0c"_s); // no such motor: no reply
        QTest::mouseClick(f.button(u"按钮_全速关"_s), Qt::LeftButton);
        QVERIFY(sim.waitFor("no such motor"));
        QTest::qWait(100);
        f.window.reset(); // closes the port; the log has it all
    }

    const QStringList logLines = readLines(logPath);
    QVERIFY2(logLines.size() >= 2 && logLines[0].startsWith(u"# motor485 traffic log, "_s),
             qPrintable(logLines.join(u'\n')));
    QVERIFY2(logLines.contains(
                 u"# port 1 (%1) opened"_s.arg(QFileInfo(sim.port(1)).canonicalFilePath())),
             qPrintable(logLines.join(u'\n')));

    const QList<FrameLine> window = frameLines(logLines);
    const QList<FrameLine> bus = frameLines(sim.frameLines());
    QStringList windowSide, busSide;
    for (const FrameLine &l : window)
        windowSide << l.direction + u' ' + l.bytes;
    for (const FrameLine &l : bus) // the simulator receives what the window sends
        busSide << (l.direction == u"RX" ? u"TX "_s : u"RX "_s) + l.bytes;
    QCOMPARE(windowSide, busSide);
    QCOMPARE(window.size(), 9); // five commands, four replies

    QCOMPARE(window[0].note, u"Open motor 010203 channel 1 count 2"_s);
    QCOMPARE(window[1].note, u"reply motor 010203 value 2"_s);
    QCOMPARE(window[8].note, u"FullSpeedClose motor 0A0B0C channel 1 count 0"_s);
    for (const FrameLine &l : window)
        if (l.direction == u"RX")
            QVERIFY2(l.note.startsWith(u"reply motor 010203 value "_s), qPrintable(l.note));
}

// The test plays the motor on a pseudo-terminal.
void TestTrafficLog::bytesWithoutValidReplyAreMarked()
{
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath(u"traffic.log"_s);
    PseudoTerminal motor;
    QVERIFY(motor.isValid());
    {
        LogWriter writer(logPath);
        TrafficLog log(writer);
        WindowFixture f;
        f.linkPort(1, motor);
        f.start();
        f.window->serialLink().setTrafficObserver(&log);

        QTest::mouseClick(f.button(u"按钮_开"_s), Qt::LeftButton);
        QCOMPARE(motor.takeReceived(7).size(), 7);
        QVERIFY(motor.send(QByteArray::fromHex("030201110218"))); // checksum one off
        QVERIFY(motor.send(QByteArray::fromHex("030201")));       // then silence
        QTest::qWait(kLogIdleMs + 300);
        QVERIFY(motor.send(QByteArray::fromHex("0302"))); // a command cuts it off
        QTest::qWait(50);
        QTest::mouseClick(f.button(u"按钮_停"_s), Qt::LeftButton);
        QCOMPARE(motor.takeReceived(7).size(), 7);
        QVERIFY(motor.send(QByteArray::fromHex("030201550964"))); // valid
        QTRY_COMPARE(f.field(u"编辑框_实际位置"_s)->text(), u"9"_s);
        f.window->serialLink().stop();
        f.window->serialLink().setTrafficObserver(nullptr);
        QTest::mouseClick(f.button(u"按钮_关"_s), Qt::LeftButton); // port closed
        f.window->serialLink().setTrafficObserver(&log);
        QTest::mouseClick(f.button(u"按钮_关"_s), Qt::LeftButton);
        f.window.reset();
    }
    QStringList got;
    for (const FrameLine &l : frameLines(readLines(logPath)))
        got << l.direction + u' ' + l.bytes + u"  "_s + l.note;
    const QStringList expected = {
        u"TX 03 02 01 11 01 02 1A  Open motor 010203 channel 1 count 2"_s,
        u"RX 03 02 01 11 02 18  no valid reply: bad checksum"_s,
        u"RX 03 02 01  no valid reply: incomplete"_s,
        u"RX 03 02  no valid reply: incomplete"_s,
        u"TX 03 02 01 55 01 02 5E  Stop motor 010203 channel 1 count 2"_s,
        u"RX 03 02 01 55 09 64  reply motor 010203 value 9"_s,
        u"TX 03 02 01 33 01 09 43  Close motor 010203 channel 1 count 9, not sent: the port is closed"_s,
    };
    QCOMPARE(got, expected);
}

void TestTrafficLog::unwritableLogReportedOnce_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("opens");
    QTest::newRow("a full disk") << u"/dev/full"_s << true;
    QTest::newRow("no such folder") << u"/nonexistent-motor485/traffic.log"_s << false;
    QTest::newRow("a pipe whose reader left") << u"fifo"_s << true;
}

// The window goes on sending; the one line on stderr names the file.
void TestTrafficLog::unwritableLogReportedOnce()
{
    QFETCH(QString, path);
    QFETCH(bool, opens);
    PseudoTerminal motor;
    QTemporaryDir dir;
    QVERIFY(motor.isValid() && dir.isValid());
    int reader = -1;
    if (path == u"fifo") {
        path = dir.filePath(u"log.fifo"_s);
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        reader = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reader >= 0);
    }
    QString errors;
    {
        StderrCapture capture;
        {
            auto writer = std::make_unique<LogWriter>(path);
            QCOMPARE(writer->isOpen(), opens);
            if (reader >= 0)
                ::close(reader); // the writer's next write finds nobody to read it
            std::unique_ptr<TrafficLog> log;
            if (writer->isOpen())
                log = std::make_unique<TrafficLog>(*writer);
            WindowFixture f;
            f.linkPort(1, motor);
            f.start();
            f.window->serialLink().setTrafficObserver(log.get());
            for (int i = 0; i < 3; ++i) {
                QTest::mouseClick(f.button(u"按钮_开"_s), Qt::LeftButton);
                QCOMPARE(motor.takeReceived(7), QByteArray::fromHex("0302011101021a"));
                QTest::qWait(20);
            }
            f.window.reset();
        }
        errors = capture.text();
    }
    QCOMPARE(errors.count(u"cannot be written"_s), 1);
    QVERIFY2(errors.startsWith(u"motor485: the traffic log %1 cannot be written ("_s.arg(path)),
             qPrintable(errors));
}

// The writer is stuck on a pipe that nobody reads: commands still go out at
// once, and nothing is lost once the pipe is read again.
void TestTrafficLog::stuckLogNeverHoldsUpTheWire()
{
    QTemporaryDir dir;
    const QString fifo = dir.filePath(u"log.fifo"_s);
    QVERIFY(::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
    const int reader = ::open(QFile::encodeName(fifo).constData(), O_RDONLY | O_NONBLOCK);
    QVERIFY(reader >= 0);
    PseudoTerminal motor;
    QVERIFY(motor.isValid());

    auto writer = std::make_unique<LogWriter>(fifo);
    // Should a check fail, the pipe's reading end goes first: the writer's
    // write() then fails instead of waiting for a reader for ever.
    const std::unique_ptr<void, std::function<void(void *)>> readerEnd(
        &motor, [reader](void *) { ::close(reader); });
    QVERIFY(writer->isOpen());
    // Far more than a pipe holds: the writer thread blocks in write().
    const std::string filler(1000, 'x');
    for (int i = 0; i < 200; ++i)
        writer->append(filler);
    auto log = std::make_unique<TrafficLog>(*writer);
    WindowFixture f;
    f.linkPort(1, motor);
    f.start();
    f.window->serialLink().setTrafficObserver(log.get());

    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 5; ++i) {
        QTest::mouseClick(f.button(u"按钮_开"_s), Qt::LeftButton);
        QCOMPARE(motor.takeReceived(7), QByteArray::fromHex("0302011101021a"));
    }
    // Five frames on a pseudo-terminal take well under a second; a writer that
    // held up the window would take forever here.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));

    // Read the pipe dry while the log is finished and closed.
    std::atomic<bool> done{false};
    QByteArray all;
    std::thread drain([&] {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::read(reader, chunk, sizeof chunk);
            if (n > 0)
                all.append(chunk, n);
            else if (n == 0 && done)
                return;
            else
                ::usleep(1000);
        }
    });
    f.window.reset();
    log.reset();
    writer.reset(); // joins the writer once the pipe has taken everything
    done = true;
    drain.join();
    QCOMPARE(all.count(QByteArray::fromStdString(filler) + '\n'), 200);
    QCOMPARE(all.count(" TX 03 02 01 11 01 02 1A  Open motor 010203"), 5);
}

void TestTrafficLog::logOption_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("environment"); // MOTOR485_LOG
    QTest::addColumn<QString>("path");        // relative to the current folder
    QTest::addColumn<QStringList>("left");    // the arguments that stay
    QTest::addColumn<QString>("error");

    QTest::newRow("none") << QStringList{} << u""_s << u""_s << QStringList{} << u""_s;
    QTest::newRow("environment") << QStringList{} << u"env.log"_s << u"env.log"_s << QStringList{}
                                 << u""_s;
    QTest::newRow("option wins") << QStringList{u"--log"_s, u"a.log"_s} << u"env.log"_s
                                 << u"a.log"_s << QStringList{} << u""_s;
    QTest::newRow("inline, others kept")
        << QStringList{u"-platform"_s, u"offscreen"_s, u"--log=b.log"_s} << u""_s << u"b.log"_s
        << QStringList{u"-platform"_s, u"offscreen"_s} << u""_s;
    QTest::newRow("absolute") << QStringList{u"--log"_s, u"/tmp/c.log"_s} << u""_s
                              << u"/tmp/c.log"_s << QStringList{} << u""_s;
    QTest::newRow("no name") << QStringList{u"--log"_s} << u"env.log"_s << u""_s << QStringList{}
                             << u"--log needs a file name"_s;
    QTest::newRow("empty name") << QStringList{u"--log="_s} << u""_s << u""_s << QStringList{}
                                << u"--log needs a file name"_s;
}

void TestTrafficLog::logOption()
{
    QFETCH(QStringList, args);
    QFETCH(QString, environment);
    QFETCH(QString, path);
    QFETCH(QStringList, left);
    QFETCH(QString, error);
    const LogOption option = takeLogOption(args, environment);
    QCOMPARE(option.error, error);
    if (!error.isEmpty())
        return;
    QCOMPARE(option.path, path.isEmpty() ? QString() : QDir::current().absoluteFilePath(path));
    QCOMPARE(args, left);
}

void TestTrafficLog::programTakesTheOption_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("environment");
    QTest::newRow("--log, relative to where it was started")
        << QStringList{u"--log"_s, u"traffic.log"_s} << u""_s;
    QTest::newRow("MOTOR485_LOG") << QStringList{} << u"traffic.log"_s;
}

// The real program, started from a folder of its own: the log is written
// there, not beside the program, from the first port start on.
void TestTrafficLog::programTakesTheOption()
{
    QFETCH(QStringList, args);
    QFETCH(QString, environment);
    QTemporaryDir workDir, portDir;
    PseudoTerminal motor;
    QVERIFY(workDir.isValid() && portDir.isValid() && motor.isValid());
    QVERIFY(QFile::link(motor.slavePath(), portDir.filePath(u"com1"_s)));

    SimProcess program; // stopped with SIGTERM whatever happens
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"MOTOR485_PORT_DIR"_s, portDir.path());
    if (!environment.isEmpty())
        env.insert(u"MOTOR485_LOG"_s, environment);
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(workDir.path());
    program.start(QString::fromUtf8(MOTOR485_BINARY), args);
    const QString log = workDir.filePath(u"traffic.log"_s);
    QTRY_VERIFY_WITH_TIMEOUT(readLines(log).size() >= 2, kSimStartTimeoutMs);
    const QStringList lines = readLines(log);
    QVERIFY2(lines[0].startsWith(u"# motor485 traffic log, "_s), qPrintable(lines.join(u'\n')));
    QVERIFY2(lines[1].startsWith(u"# port "_s), qPrintable(lines.join(u'\n')));
}

void TestTrafficLog::passwordNeverShown_data()
{
    QTest::addColumn<QByteArray>("pin"); // port 1's
    QTest::addColumn<QString>("shown");
    QTest::newRow("a serial server, a port Qt cannot parse")
        << "rfc2217://op:S3cret@127.0.0.1:99999"_ba << u"rfc2217://op@127.0.0.1:99999"_s;
    QTest::newRow("TLS with a query") << "tcp+tls://op:S3cret@127.0.0.1:1?ca=/etc/m/ca.crt"_ba
                                      << u"tcp+tls://op@127.0.0.1:1?ca=/etc/m/ca.crt"_s;
    QTest::newRow("a bus behind a gateway")
        << "mqtt://op:S3cret@127.0.0.1:1/hall"_ba << u"mqtt://op@127.0.0.1:1/hall"_s;
}

// A password someone pinned into port 1's address: the window's tooltips and
// its traffic log show the address without it.
void TestTrafficLog::passwordNeverShown()
{
    QFETCH(QByteArray, pin);
    QFETCH(QString, shown);
    QTemporaryDir logDir;
    const QString logPath = logDir.filePath(u"traffic.log"_s);
    QString statusTip, portTip;
    {
        LogWriter writer(logPath);
        QVERIFY(writer.isOpen());
        TrafficLog log(writer);
        WindowFixture f;
        QFile file(f.portDir.filePath(u"com1"_s));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(pin + '\n');
        file.close();
        f.writePortFile("1");
        f.start();
        // A server's start runs beside the window's event loop: its end sets the tooltip.
        QTRY_VERIFY(!f.window->serialLink().isStarting());
        statusTip = f.child<QLabel>(u"标签_端口选择"_s)->toolTip();
        portTip = f.child<QLabel>(u"标签_COM"_s)->toolTip();
        f.window->serialLink().setTrafficObserver(&log);
        QCOMPARE(f.window->serialLink().start(), 0);
        f.window->serialLink().setTrafficObserver(nullptr);
    }
    const QString logText = readLines(logPath).join(u'\n');
    QVERIFY2(logText.contains(u"# port 1 (%1) did not open: %1 "_s.arg(shown)),
             qPrintable(logText));
    QVERIFY2(statusTip.startsWith(shown + u' '), qPrintable(statusTip));
    QCOMPARE(portTip, shown);
    for (const QString &text : {logText, statusTip, portTip})
        QVERIFY2(!text.contains(u"S3cret"_s), qPrintable(text));
}

QTEST_MAIN(TestTrafficLog)
#include "test_traffic_log.moc"
