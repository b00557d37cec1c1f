// Starts the real motor485-sim and talks to it through its port link, as the
// tool does.
#include "tests/sim/sim_process.h"

#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Also the limit for the simulator to exit, not just to start.
constexpr int kStartTimeoutMs = kSimStartTimeoutMs;
// An upper limit, not a pause: read returns as soon as its bytes are there.
constexpr int kReplyTimeoutMs = 10'000;

QString simPath()
{
    return QString::fromUtf8(MOTOR485_SIM_PATH);
}

// The test's side of the line: raw, like the tool's serial port.
class Port
{
public:
    // A failed open leaves m_fd at -1; callers check isOpen before using the port.
    explicit Port(const QString &path)
    {
        // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test;
        // O_NONBLOCK keeps read from hanging when nothing has come.
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (m_fd < 0)
            return;
        // Raw mode passes bytes through untouched. In the usual terminal mode 03, the first byte
        // of a reply, would act as the interrupt character, 11 would be taken for flow control,
        // and input would wait for a line end.
        termios tio{};
        ::tcgetattr(m_fd, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(m_fd, TCSANOW, &tio);
    }
    ~Port()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    Port(const Port &) = delete;
    Port &operator=(const Port &) = delete;

    bool isOpen() const { return m_fd >= 0; }

    // A short write counts as failure and is not continued.
    bool write(const QByteArray &bytes)
    {
        return ::write(m_fd, bytes.constData(), size_t(bytes.size())) == bytes.size();
    }

    // Reads until `count` bytes have come or the time is up.
    QByteArray read(int count)
    {
        QByteArray got;
        // One limit for the whole read, however many pieces the bytes come in.
        QDeadlineTimer deadline(kReplyTimeoutMs);
        while (got.size() < count && !deadline.hasExpired()) {
            pollfd pfd{m_fd, POLLIN, 0};
            // Waits in steps of 50 ms, so that the deadline is looked at again even when the line
            // stays quiet. A timeout and an error are both just tried again.
            if (::poll(&pfd, 1, 50) <= 0)
                continue;
            char buffer[64];
            // May take more than count bytes. The surplus is kept, so an unexpected extra byte in
            // the same read makes the caller's comparison fail.
            const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
            if (n > 0)
                got.append(buffer, qsizetype(n));
        }
        return got;
    }

private:
    int m_fd = -1;
};

} // namespace

class TestSimProcess : public QObject
{
    Q_OBJECT

private slots:
    void answersTheWorkedFrame();
    void echoComesBeforeTheReply();
    void badArgumentsExit2_data();
    void badArgumentsExit2();
    void signalRemovesLinks_data();
    void signalRemovesLinks();
    void staleLinkReplacedFileRefused();
    void helpExits0();

private:
    // Without pacing and delay the replies come at once. The folder is passed so that the tests
    // stay out of the default /tmp/motor485-ports.
    QStringList fastArgs(const QString &portDir) const
    {
        return {u"--no-pacing"_s, u"--reply-delay"_s, u"0"_s, u"--port-dir"_s, portDir};
    }
};

void TestSimProcess::answersTheWorkedFrame()
{
    // Declared before the simulator, so that the folder is removed after the simulator object is
    // gone.
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString portDir = tmp.filePath(u"ports"_s);
    SimProcess sim;
    sim.start(simPath(), fastArgs(portDir));
    QByteArray out;
    // The ports are opened only after the ready line. Output read on the way gathers in out, where
    // later checks look for it.
    QVERIFY2(waitForText(sim, out, "# ready\n"), out.constData());

    {
        Port port(portDir + u"/com1"_s);
        QVERIFY(port.isOpen());
        QVERIFY(port.write(QByteArray::fromHex("0302011101021a")));
        QCOMPARE(port.read(6).toHex(' '), QByteArray("03 02 01 11 02 19"));
    }
    // Closing the port must not upset the simulator: the same motor, still
    // at position 2, answers through another link.
    {
        Port port(portDir + u"/com255"_s);
        QVERIFY(port.isOpen());
        // The 02 in the reply is the position left by the first frame.
        QVERIFY(port.write(QByteArray::fromHex("03020100010209")));
        QCOMPARE(port.read(6).toHex(' '), QByteArray("03 02 01 00 02 08"));
    }

    // Waits for the last line expected; the earlier ones are then already in out and need no wait
    // of their own.
    QVERIFY2(waitForText(sim, out, " TX 03 02 01 00 02 08\n"), out.constData());
    QVERIFY2(out.contains(" RX 03 02 01 11 01 02 1A  Open motor 010203: position 0 -> 2\n"),
             out.constData());
    QVERIFY(out.contains(" TX 03 02 01 11 02 19\n"));
    QVERIFY(out.contains(" RX 03 02 01 00 01 02 09  ReadPosition motor 010203: position 2 -> 2\n"));

    ::kill(pid_t(sim.processId()), SIGTERM);
    QVERIFY(sim.waitForFinished(kStartTimeoutMs));
    // Code 0 after SIGTERM shows that the simulator caught the signal and shut down by itself.
    QCOMPARE(sim.exitCode(), 0);
}

// A two-wire adapter's echo on a real terminal: the frame comes back first,
// then the reply, both as bytes to read.
void TestSimProcess::echoComesBeforeTheReply()
{
    SimFixture sim(simPath(), {u"--echo"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    {
        Port port(sim.port(1));
        QVERIFY(port.isOpen());
        QVERIFY(port.write(QByteArray::fromHex("0302011101021a")));
        // 7 bytes of echo and 6 of reply in one read of 13, which also proves their order.
        QCOMPARE(port.read(13).toHex(' '), QByteArray("03 02 01 11 01 02 1a 03 02 01 11 02 19"));
    }
    QVERIFY2(sim.waitFor(" TX 03 02 01 11 02 19\n"), sim.monitor().constData());
    const QByteArray monitor = sim.monitor();
    QVERIFY2(monitor.contains("# line: echo\n"), monitor.constData());
    QVERIFY2(monitor.contains(" EC 03 02 01 11 01 02 1A\n"), monitor.constData());
}

void TestSimProcess::badArgumentsExit2_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("five-digit motor") << QStringList{u"--motor"_s, u"12345"_s} << u"12345"_s;
    QTest::newRow("unknown option") << QStringList{u"--baud"_s, u"9600"_s} << u"--baud"_s;
    QTest::newRow("probability 2") << QStringList{u"--drop"_s, u"2"_s} << u"--drop"_s;
    QTest::newRow("port 0") << QStringList{u"--ports"_s, u"0"_s} << u"--ports"_s;
    QTest::newRow("latency text") << QStringList{u"--latency"_s, u"16ms"_s} << u"--latency"_s;
    QTest::newRow("missing delay") << QStringList{u"--reply-delay"_s} << u"--reply-delay"_s;
}

void TestSimProcess::badArgumentsExit2()
{
    QFETCH(QStringList, args);
    QFETCH(QString, mentions);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString portDir = tmp.filePath(u"ports"_s);

    QProcess sim;
    sim.start(simPath(), QStringList{u"--port-dir"_s, portDir} + args);
    QVERIFY(sim.waitForFinished(kStartTimeoutMs));
    // A crash must not pass for an orderly refusal.
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 2);
    const QString error = QString::fromUtf8(sim.readAllStandardError());
    QVERIFY2(error.startsWith(u"motor485-sim: "_s) && error.contains(mentions), qPrintable(error));
    QVERIFY(!QFileInfo::exists(portDir)); // nothing was set up
}

void TestSimProcess::signalRemovesLinks_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<bool>("folderExisted");
    QTest::newRow("SIGTERM, folder made by the simulator") << int(SIGTERM) << false;
    QTest::newRow("SIGINT, folder made by the simulator") << int(SIGINT) << false;
    QTest::newRow("SIGTERM, folder of the user kept") << int(SIGTERM) << true;
}

void TestSimProcess::signalRemovesLinks()
{
    QFETCH(int, signal);
    QFETCH(bool, folderExisted);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString portDir = tmp.filePath(u"ports"_s);
    if (folderExisted)
        QVERIFY(QDir().mkpath(portDir));

    SimProcess sim;
    sim.start(simPath(), fastArgs(portDir) + QStringList{u"--ports"_s, u"1,7"_s});
    QByteArray out;
    QVERIFY2(waitForText(sim, out, "# ready\n"), out.constData());
    const QDir dir(portDir);
    // QDir::System is needed because the links lead to terminal devices, which an ordinary file
    // listing leaves out.
    QCOMPARE(dir.entryList(QDir::System | QDir::NoDotAndDotDot, QDir::Name),
             (QStringList{u"com1"_s, u"com7"_s}));
    QVERIFY(QFileInfo(portDir + u"/com7"_s).isSymLink());

    ::kill(pid_t(sim.processId()), signal);
    QVERIFY(sim.waitForFinished(kStartTimeoutMs));
    QCOMPARE(sim.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.exitCode(), 0);
    // isSymLink looks at the link itself; exists would follow it and report a dangling link as
    // gone.
    QVERIFY(!QFileInfo(portDir + u"/com1"_s).isSymLink());
    QVERIFY(!QFileInfo(portDir + u"/com7"_s).isSymLink());
    // Only a folder that the simulator made itself is removed again.
    QCOMPARE(QFileInfo::exists(portDir), folderExisted);
    // The closing line is written after the ready text, so the rest is collected once the process
    // has ended.
    out += sim.readAllStandardOutput();
    QVERIFY2(out.contains("# stopped by SIG"), out.constData());
}

void TestSimProcess::staleLinkReplacedFileRefused()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString portDir = tmp.path();
    const QString stale = portDir + u"/com2"_s;
    // A known target, so that a replaced link can be told from an untouched one.
    QVERIFY(QFile::link(u"/dev/null"_s, stale)); // left by a simulator that was killed
    QFile blocker(portDir + u"/com3"_s);
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    // A file in the way: refused, and the stale link is not touched either.
    QProcess refused;
    refused.start(simPath(), fastArgs(portDir) + QStringList{u"--ports"_s, u"1-3"_s});
    QVERIFY(refused.waitForFinished(kStartTimeoutMs));
    // Code 1 for a setup that failed; wrong arguments give 2.
    QCOMPARE(refused.exitCode(), 1);
    QVERIFY(refused.readAllStandardError().contains("com3 exists and is not a link"));
    QCOMPARE(QFileInfo(stale).symLinkTarget(), u"/dev/null"_s);
    // com1 comes before the blocked com3 in the list, so its absence shows that nothing is left
    // half set up.
    QVERIFY(!QFileInfo(portDir + u"/com1"_s).isSymLink());

    SimProcess sim;
    // com3 is left out this time, so the plain file is no longer in the way.
    sim.start(simPath(), fastArgs(portDir) + QStringList{u"--ports"_s, u"1-2"_s});
    QByteArray out;
    QVERIFY2(waitForText(sim, out, "# ready\n"), out.constData());
    QVERIFY(QFileInfo(stale).symLinkTarget() != u"/dev/null"_s);
    Port port(stale);
    QVERIFY(port.isOpen());
    QVERIFY(port.write(QByteArray::fromHex("0302011e010126")));
    // FullSpeedOpen goes to 255 (FF) despite the count of 1: 03+02+01+1E+FF = 123, sent as 23.
    QCOMPARE(port.read(6).toHex(' '), QByteArray("03 02 01 1e ff 23"));
}

void TestSimProcess::helpExits0()
{
    QProcess sim;
    sim.start(simPath(), {u"--help"_s});
    QVERIFY(sim.waitForFinished(kStartTimeoutMs));
    QCOMPARE(sim.exitCode(), 0);
    // Help goes to standard output, whereas refusals go to standard error.
    QVERIFY(sim.readAllStandardOutput().startsWith("Usage: motor485-sim"));
}

QTEST_GUILESS_MAIN(TestSimProcess)
#include "test_sim_process.moc"
