// The real window (offscreen) steps onto lines that keep a start waiting: a
// serial server and a broker whose host does not answer the connection (a
// veth pair into a network namespace of the test's own, its far end down), a
// broker that takes the connection and never answers, a TLS handshake that
// stalls, a broker without a gateway, and a raw server that serves after its
// settling time. Meanwhile a timer in the window keeps firing on time, the
// status line is empty, and a command key pressed during the start goes out
// once the line has opened, and nowhere when it fails. A window closed during
// a start saves the port it was stepped to.
#include "tests/gateway/gateway_fixture.h"
#include "tests/gui/window_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace gateway_fixture;

namespace {

const QString kDarkAddress = u"10.254.85.1"_s; // the far end of the veth pair, down
const QString kNearAddress = u"10.254.85.2"_s;

bool run(const QStringList &args)
{
    QProcess ip;
    ip.start(u"ip"_s, args);
    return ip.waitForFinished(10'000) && ip.exitStatus() == QProcess::NormalExit &&
           ip.exitCode() == 0;
}

// A listening socket that never accepts: the kernel completes the
// connection, and nothing ever answers what the client says.
class SilentListener
{
public:
    SilentListener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0 &&
            ::listen(m_fd, 4) == 0 &&
            ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~SilentListener() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

struct WrittenBytes final : TrafficObserver
{
    int written = 0;
    void portStarted(int, const QString &, const LineFailure &) override {}
    void portStopped() override {}
    void byteWritten(std::uint8_t, bool) override { ++written; }
    void bytesRead(const QByteArray &) override {}
};

} // namespace

class TestWindowDarkLines : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void windowAnswersWhileAStartWaits_data();
    void windowAnswersWhileAStartWaits();
    void exitDuringAStartSavesThePort();

private:
    QString m_serverNs;
    QString m_clientNs;
    QString m_noDarkHost; // why the rows on the dark host are skipped
};

// The test moves itself into a namespace whose only way out is the veth pair;
// everything it starts later (threads, the broker) is in there with it.
void TestWindowDarkLines::initTestCase()
{
    if (::geteuid() != 0) {
        m_noDarkHost = u"not root: ip netns needs it"_s;
        return;
    }
    const QString tag = QString::number(QCoreApplication::applicationPid());
    m_serverNs = u"m485dsrv"_s + tag;
    m_clientNs = u"m485dcli"_s + tag;
    const bool made =
        run({u"netns"_s, u"add"_s, m_serverNs}) && run({u"netns"_s, u"add"_s, m_clientNs}) &&
        run({u"-n"_s, m_clientNs, u"link"_s, u"set"_s, u"lo"_s, u"up"_s}) &&
        run({u"-n"_s, m_serverNs, u"link"_s, u"add"_s, u"srv0"_s, u"type"_s, u"veth"_s,
             u"peer"_s, u"name"_s, u"cli0"_s, u"netns"_s, m_clientNs}) &&
        run({u"-n"_s, m_serverNs, u"addr"_s, u"add"_s, kDarkAddress + u"/30"_s, u"dev"_s,
             u"srv0"_s}) &&
        run({u"-n"_s, m_clientNs, u"addr"_s, u"add"_s, kNearAddress + u"/30"_s, u"dev"_s,
             u"cli0"_s}) &&
        run({u"-n"_s, m_clientNs, u"link"_s, u"set"_s, u"cli0"_s, u"up"_s});
    // srv0 stays down: what goes to the dark address is never answered.
    const int ns = made ? ::open(qPrintable(u"/run/netns/"_s + m_clientNs), O_RDONLY) : -1;
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0)
        m_noDarkHost = u"ip netns or setns does not work here"_s;
    if (ns >= 0)
        ::close(ns);
}

void TestWindowDarkLines::cleanupTestCase()
{
    for (const QString &ns : {m_serverNs, m_clientNs})
        if (!ns.isEmpty())
            run({u"netns"_s, u"del"_s, ns});
}

void TestWindowDarkLines::windowAnswersWhileAStartWaits_data()
{
    QTest::addColumn<QString>("line"); // %1: a silent listener's port, %2: a broker's, %3: a server's
    QTest::addColumn<bool>("darkHost");
    QTest::addColumn<bool>("opens");
    // clang-format off
    QTest::newRow("serial server, SYN unanswered") << u"rfc2217://%4:2000"_s          << true  << false;
    QTest::newRow("broker, SYN unanswered")        << u"mqtt://%4:1883/a"_s           << true  << false;
    QTest::newRow("broker that never answers")     << u"mqtt://127.0.0.1:%1/a"_s      << false << false;
    QTest::newRow("TLS handshake that stalls")     << u"tcp+tls://127.0.0.1:%1"_s     << false << false;
    QTest::newRow("gateway offline")               << u"mqtt://127.0.0.1:%2/a"_s      << false << false;
    QTest::newRow("raw server, opens")             << u"tcp://127.0.0.1:%3"_s         << false << true;
    // clang-format on
}

void TestWindowDarkLines::windowAnswersWhileAStartWaits()
{
    QFETCH(QString, line);
    QFETCH(bool, darkHost);
    QFETCH(bool, opens);
    if (darkHost && !m_noDarkHost.isEmpty())
        QSKIP(qPrintable(m_noDarkHost));
    const bool needsBroker = line.contains(u"%2"_s);
    if (needsBroker && !QFileInfo(QString::fromUtf8(MOSQUITTO_BROKER)).isExecutable())
        QSKIP("Debian's mosquitto is not installed");

    SilentListener silent;
    std::unique_ptr<Broker> broker;
    if (needsBroker) {
        broker = std::make_unique<Broker>();
        QVERIFY2(broker->isReady(), broker->output().constData());
    }
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const QString url = QString(line)
                            .replace(u"%1"_s, QString::number(silent.port()))
                            .replace(u"%2"_s, QString::number(broker ? broker->port() : 0))
                            .replace(u"%3"_s, QString::number(server.serverPort()))
                            .replace(u"%4"_s, kDarkAddress);

    WrittenBytes traffic; // outlives the window's link
    WindowFixture f;
    writeFile(f.portDir.filePath(u"com3"_s), (url + u"\n"_s).toUtf8());
    f.writePortFile("2"); // no such port: its start fails at once
    MainWindow &w = f.start();
    const QLabel *status = f.child<QLabel>(u"标签_端口选择"_s);
    QCOMPARE(status->text(), u"串口 2 启动失败，请重新选择！"_s);
    w.serialLink().setTrafficObserver(&traffic);

    QTimer tick(&w);
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(10);
    QElapsedTimer sinceTick;
    qint64 longestGap = 0;
    connect(&tick, &QTimer::timeout, &w, [&] {
        longestGap = qMax(longestGap, sinceTick.restart());
    });
    sinceTick.start();
    tick.start();
    QTest::qWait(50); // the timer runs before the step

    QElapsedTimer startTook;
    startTook.start();
    QTest::mouseClick(f.button(u"按钮_COM加"_s), Qt::LeftButton);
    QCOMPARE(f.child<QLabel>(u"标签_COM"_s)->text(), u"COM3"_s);
    QCOMPARE(status->text(), QString()); // no word until the start has ended
    QVERIFY(w.serialLink().isStarting());
    // A key meanwhile (停: "V"): held, never written to a line that is not open.
    QTest::keyClick(f.button(u"按钮_开"_s), Qt::Key_V);
    QCOMPARE(traffic.written, 0);

    const QString ended = opens ? u"串口 3 启动成功！"_s : u"串口 3 启动失败，请重新选择！"_s;
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), ended, SerialLink::kStartLimitMs + 2000);
    const qint64 took = startTook.elapsed();
    QTest::qWait(50);
    tick.stop();
    QVERIFY2(longestGap <= 50, qPrintable(u"the window's timer waited %1 ms"_s.arg(longestGap)));
    QVERIFY2(took <= SerialLink::kStartLimitMs + 500, qPrintable(QString::number(took)));

    if (!opens) {
        QVERIFY(!status->toolTip().isEmpty()); // why, as after any failed start
        QCOMPARE(traffic.written, 0);          // the held command went nowhere
        return;
    }
    // The held command went out once, after the start, as its key built it.
    QTRY_VERIFY_WITH_TIMEOUT(server.hasPendingConnections(), kWaitMs);
    QTcpSocket *peer = server.nextPendingConnection();
    QByteArray frame = peer->readAll();
    for (QDeadlineTimer all(kWaitMs); frame.size() < 7 && !all.hasExpired();)
        if (peer->waitForReadyRead(100))
            frame += peer->readAll();
    QTest::qWait(100);
    frame += peer->readAll();
    QCOMPARE(frame.size(), 7);
    QCOMPARE(quint8(frame[3]), quint8(0x55));
    QCOMPARE(traffic.written, 7);
}

// The window goes while its start still waits: the port stepped to is
// saved, and the start is waited for (within its limit), never left running.
void TestWindowDarkLines::exitDuringAStartSavesThePort()
{
    SilentListener silent;
    WindowFixture f;
    writeFile(f.portDir.filePath(u"com3"_s),
              u"tcp+tls://127.0.0.1:%1\n"_s.arg(silent.port()).toUtf8());
    f.writePortFile("2");
    MainWindow &w = f.start();
    QTest::mouseClick(f.button(u"按钮_COM加"_s), Qt::LeftButton);
    QVERIFY(w.serialLink().isStarting());
    QElapsedTimer closing;
    closing.start();
    f.window.reset();
    QVERIFY2(closing.elapsed() <= SerialLink::kStartLimitMs + 500,
             qPrintable(QString::number(closing.elapsed())));
    QFile saved(f.portFile());
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("3"));
}

QTEST_MAIN(TestWindowDarkLines)
#include "test_window_dark_lines.moc"
