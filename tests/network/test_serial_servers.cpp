// SerialLink over serial servers: Debian's ser2net in front of a
// pseudo-terminal, in RFC 2217 and raw TCP modes, and pyserial's RFC 2217
// server. Bytes pass exactly both ways (0xFF included), RFC 2217 sets the
// line itself, every way a server can fail says why within the start limit,
// and a server killed under an open port closes it, leaves the process idle
// and is reached again once back.
#include "../serial/process_cpu.h"
#include "../serial/pseudo_terminal.h"
#include "pyserial_server.h"
#include "scripted_server.h"
#include "ser2net_server.h"
#include "serial/serial_link.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using Mode = Ser2netServer::Mode;

Q_DECLARE_METATYPE(Ser2netServer::Mode)

namespace {

enum class Server { Ser2netRfc2217, Ser2netRaw, Pyserial };

// The real server a row names, in front of `device`.
class RealServer
{
public:
    RealServer(Server kind, const QString &device, const QString &ser2netSettings)
    {
        if (kind == Server::Pyserial)
            m_pyserial = std::make_unique<PyserialServer>(device);
        else
            m_ser2net = std::make_unique<Ser2netServer>(
                kind == Server::Ser2netRaw ? Mode::Raw : Mode::Rfc2217, device, ser2netSettings);
    }
    bool start() { return m_pyserial ? m_pyserial->start() : m_ser2net->start(); }
    QString url() const { return m_pyserial ? m_pyserial->url() : m_ser2net->url(); }
    QString output() { return m_pyserial ? m_pyserial->output() : m_ser2net->output(); }

private:
    std::unique_ptr<Ser2netServer> m_ser2net;
    std::unique_ptr<PyserialServer> m_pyserial;
};

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Collects what the link delivers.
struct Delivered
{
    explicit Delivered(SerialLink &link)
    {
        QObject::connect(&link, &SerialLink::byteReceived, &link,
                         [this](quint8 byte) { bytes.append(char(byte)); });
    }
    QByteArray bytes;
};

// BINARY, COM port and every setting agreed at once, as a server that
// serves says it: the baud rate (9600), data size, parity, stop size, no flow
// control and RTS on.
constexpr const char *kAgreedBeforeSettings = "fffd00 fffb00 fffd2c";
constexpr const char *kBaudAgreed = "fffa2c6500002580fff0";
constexpr const char *kOtherSettingsAgreed = "fffa2c6608fff0 fffa2c6701fff0 fffa2c6801fff0 "
                                             "fffa2c6901fff0";
constexpr const char *kRtsAgreed = "fffa2c690bfff0";

QByteArray agreed(const char *baud = kBaudAgreed, bool rtsAnswered = true)
{
    return hex(kAgreedBeforeSettings) + hex(baud) + hex(kOtherSettingsAgreed) +
           (rtsAnswered ? hex(kRtsAgreed) : QByteArray());
}

// Where a start is to fail: a server in one of the ways servers fail, or an
// address that reaches none. url() is what the link is given, named() the
// HOST:PORT (or host, or text) its failure names.
enum class Failing {
    Refused,         // nothing listens
    NoSuchName,      // the host's name does not resolve
    Scripted,        // a server of a few lines says `greeting` over RFC 2217
    ClosesWithWords, // a raw server says "Too many connections" and closes
    Ser2netNoDevice, // ser2net in front of a device that is not there
    Ser2netBusy,     // ser2net whose one client is another link
    Ser2netDeviceHeld, // ser2net's other accepter of the same device has a client
    NotAnAddress,    // no port in the URL
};

class FailingServer
{
public:
    FailingServer(Failing how, Mode mode, const QByteArray &greeting)
    {
        switch (how) {
        case Failing::Refused:
            onPort(Ser2netServer::freePort(), u"rfc2217"_s);
            break;
        case Failing::NoSuchName:
            m_url = u"rfc2217://motor485-no-such-host.invalid:2000"_s;
            m_named = u"motor485-no-such-host.invalid"_s;
            break;
        case Failing::Scripted:
            m_scripted = std::make_unique<ScriptedServer>(greeting);
            onPort(m_scripted->port(), u"rfc2217"_s);
            break;
        case Failing::ClosesWithWords:
            m_scripted = std::make_unique<ScriptedServer>("Too many connections\r\n", QByteArray(),
                                                          QByteArray(), true);
            onPort(m_scripted->port(), u"tcp"_s);
            break;
        case Failing::Ser2netNoDevice:
        case Failing::Ser2netBusy:
            if (!m_device.isValid())
                return;
            m_ser2net = std::make_unique<Ser2netServer>(
                mode, m_device.slavePath() + (how == Failing::Ser2netNoDevice ? u"-gone"_s : u""_s));
            if (!m_ser2net->start())
                return;
            m_url = m_ser2net->url();
            m_named = u"127.0.0.1:%1"_s.arg(m_ser2net->port());
            if (how == Failing::Ser2netBusy) {
                m_holder.setDevice(m_url);
                if (m_holder.start() != 1)
                    m_url.clear();
            }
            break;
        case Failing::Ser2netDeviceHeld: {
            if (!m_device.isValid())
                return;
            // The holder takes the other mode's accepter; we come on `mode`'s.
            const Mode other = mode == Mode::Raw ? Mode::Rfc2217 : Mode::Raw;
            m_ser2net = std::make_unique<Ser2netServer>(other, m_device.slavePath());
            const quint16 ours = m_ser2net->alsoServe(mode);
            if (!m_ser2net->start())
                return;
            m_holder.setDevice(m_ser2net->url());
            if (m_holder.start() != 1)
                return;
            m_url = m_ser2net->secondUrl();
            m_named = u"127.0.0.1:%1"_s.arg(ours);
            break;
        }
        case Failing::NotAnAddress:
            m_url = m_named = u"rfc2217://127.0.0.1"_s;
            break;
        }
    }
    bool isValid() const { return !m_url.isEmpty(); }
    QString url() const { return m_url; }
    QString named() const { return m_named; }
    QString output() { return m_ser2net ? m_ser2net->output() : QString(); }

private:
    void onPort(quint16 port, const QString &scheme)
    {
        if (port == 0)
            return;
        m_url = u"%1://127.0.0.1:%2"_s.arg(scheme).arg(port);
        m_named = u"127.0.0.1:%1"_s.arg(port);
    }

    PseudoTerminal m_device;
    std::unique_ptr<Ser2netServer> m_ser2net;
    std::unique_ptr<ScriptedServer> m_scripted;
    SerialLink m_holder;
    QString m_url;
    QString m_named;
};

bool writeAll(SerialLink &link, const QByteArray &frame)
{
    for (const char byte : frame)
        if (!link.writeByte(std::uint8_t(byte)))
            return false;
    return true;
}

} // namespace

Q_DECLARE_METATYPE(Server)
Q_DECLARE_METATYPE(Failing)

class TestSerialServers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void bytesBothWays_data();
    void bytesBothWays();
    void rfc2217SetsTheLine_data();
    void rfc2217SetsTheLine();
    void startFailures_data();
    void startFailures();
    void rtsAnswerNeverComes();
    void serverKilledAndBack_data();
    void serverKilledAndBack();
    void lostWhileOpen_data();
    void lostWhileOpen();
    void turnedAwayAfterTheStart_data();
    void turnedAwayAfterTheStart();
    void serverThatDoesNotRead();

private:
    bool m_pyserial = false;
};

void TestSerialServers::initTestCase()
{
    m_pyserial = PyserialServer::available();
    if (qgetenv("CI") == "true" && !m_pyserial)
        QFAIL("pyserial is missing (scripts/lib.sh installs python3-serial)");
    if (Ser2netServer::program().isEmpty()) {
        if (qgetenv("CI") == "true")
            QFAIL("ser2net is missing (scripts/lib.sh installs it)");
        QSKIP("ser2net is missing (scripts/lib.sh installs it)");
    }
}

void TestSerialServers::bytesBothWays_data()
{
    QTest::addColumn<Server>("server");
    QTest::newRow("ser2net rfc2217") << Server::Ser2netRfc2217;
    QTest::newRow("ser2net raw tcp") << Server::Ser2netRaw;
    QTest::newRow("pyserial rfc2217") << Server::Pyserial;
}

// A frame to motor 0000FF and its reply, both with FF bytes, then a frame
// and reply without: byte for byte at the device and at the link.
void TestSerialServers::bytesBothWays()
{
    QFETCH(Server, server);
    if (server == Server::Pyserial && !m_pyserial)
        QSKIP("pyserial is missing (scripts/lib.sh installs python3-serial)");
    PseudoTerminal device;
    QVERIFY(device.isValid());
    RealServer real(server, device.slavePath(), u"9600n81"_s);
    QVERIFY2(real.start(), qPrintable(real.output()));

    SerialLink link;
    Delivered delivered(link);
    link.setDevice(real.url());
    QCOMPARE(link.start(), 1);
    QCOMPARE(link.devicePath(), real.url());
    QVERIFY(!link.startFailure().isFailure());

    const QByteArray toFf = hex("ff0000000102" "02");
    QVERIFY(writeAll(link, toFf));
    QCOMPARE(device.takeReceived(int(toFf.size())).toHex(' '), toFf.toHex(' '));
    const QByteArray fromFf = hex("ff00000000ff");
    QVERIFY(device.send(fromFf));
    QTRY_COMPARE(delivered.bytes.toHex(' '), fromFf.toHex(' '));

    const QByteArray open = hex("0302011101021a");
    QVERIFY(writeAll(link, open));
    QCOMPARE(device.takeReceived(int(open.size())).toHex(' '), open.toHex(' '));
    QVERIFY(device.send(hex("030201110219")));
    QTRY_COMPARE(delivered.bytes.toHex(' '), (fromFf + hex("030201110219")).toHex(' '));
    QVERIFY(device.takeReceived().isEmpty()); // nothing of the negotiation reached the bus
}

void TestSerialServers::rfc2217SetsTheLine_data()
{
    QTest::addColumn<Server>("server");
    QTest::newRow("ser2net") << Server::Ser2netRfc2217;
    QTest::newRow("pyserial") << Server::Pyserial;
}

// The server sets its device up for another line (19200 baud, two stop bits,
// flow control): only the client's negotiation makes it 9600 8N1 without
// flow control. Read from the terminal itself (a pseudo-terminal's master
// reads its slave's settings).
void TestSerialServers::rfc2217SetsTheLine()
{
    QFETCH(Server, server);
    if (server == Server::Pyserial && !m_pyserial)
        QSKIP("pyserial is missing (scripts/lib.sh installs python3-serial)");
    PseudoTerminal device;
    QVERIFY(device.isValid());
    RealServer real(server, device.slavePath(), u"19200e72,rtscts"_s);
    QVERIFY2(real.start(), qPrintable(real.output()));

    SerialLink link;
    link.setDevice(real.url());
    QCOMPARE(link.start(), 1);

    termios line{};
    QCOMPARE(::tcgetattr(device.master(), &line), 0);
    QCOMPARE(int(::cfgetospeed(&line)), int(B9600));
    QCOMPARE(int(::cfgetispeed(&line)), int(B9600));
    QCOMPARE(int(line.c_cflag & CSIZE), int(CS8));
    QCOMPARE(int(line.c_cflag & PARENB), 0);
    QCOMPARE(int(line.c_cflag & CSTOPB), 0);
    QCOMPARE(int(line.c_cflag & CRTSCTS), 0);
    QCOMPARE(int(line.c_iflag & (IXON | IXOFF)), 0);
}

void TestSerialServers::startFailures_data()
{
    using Kind = LineFailure::Kind;
    QTest::addColumn<Failing>("how");
    QTest::addColumn<Mode>("mode");           // ser2net's
    QTest::addColumn<QByteArray>("greeting"); // a scripted server's first words
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<QString>("detail");

    const QByteArray none;
    const QString noDetail;
    const QString noDevice = u"Device open failure: Value or file not found"_s;
    const QString deviceHeld = u"Port's device already in use"_s;
    // clang-format off
    QTest::newRow("connection refused")              << Failing::Refused << Mode::Rfc2217 << none << Kind::ConnectionRefused << noDetail;
    QTest::newRow("name not found")                  << Failing::NoSuchName << Mode::Rfc2217 << none << Kind::HostNotFound << noDetail;
    QTest::newRow("never negotiates")                << Failing::Scripted << Mode::Rfc2217 << none << Kind::NoNegotiation << noDetail;
    QTest::newRow("refuses the COM port option")     << Failing::Scripted << Mode::Rfc2217 << hex("fffe2c") << Kind::NotComPortServer << noDetail;
    QTest::newRow("will not send BINARY")            << Failing::Scripted << Mode::Rfc2217 << hex("fffd2cfffc00") << Kind::BinaryRefused << noDetail;
    QTest::newRow("will not receive BINARY")         << Failing::Scripted << Mode::Rfc2217 << hex("fffe00fffd2c") << Kind::BinaryRefused << noDetail;
    QTest::newRow("applies another baud rate")       << Failing::Scripted << Mode::Rfc2217 << agreed("fffa2c650001c200fff0") << Kind::SettingRefused << noDetail;
    QTest::newRow("another client holds it, rfc2217") << Failing::Ser2netBusy << Mode::Rfc2217 << none << Kind::ServerInUse << noDetail;
    QTest::newRow("another client holds it, raw")    << Failing::Ser2netBusy << Mode::Raw << none << Kind::ServerInUse << noDetail;
    QTest::newRow("the other accepter holds the device, raw") << Failing::Ser2netDeviceHeld << Mode::Raw << none << Kind::InUse << deviceHeld;
    QTest::newRow("the other accepter holds the device, rfc2217") << Failing::Ser2netDeviceHeld << Mode::Rfc2217 << none << Kind::InUse << deviceHeld;
    QTest::newRow("no device behind ser2net, rfc2217") << Failing::Ser2netNoDevice << Mode::Rfc2217 << none << Kind::ServerNoDevice << noDevice;
    QTest::newRow("no device behind ser2net, raw")   << Failing::Ser2netNoDevice << Mode::Raw << none << Kind::ServerNoDevice << noDevice;
    QTest::newRow("closes at once with other words") << Failing::ClosesWithWords << Mode::Raw << none << Kind::ServerClosed << u"Too many connections"_s;
    QTest::newRow("not an address")                  << Failing::NotAnAddress << Mode::Rfc2217 << none << Kind::BadUrl << noDetail;
    // clang-format on
}

// Every way a server fails says which within the start limit.
void TestSerialServers::startFailures()
{
    QFETCH(Failing, how);
    QFETCH(Mode, mode);
    QFETCH(QByteArray, greeting);
    QFETCH(LineFailure::Kind, kind);
    QFETCH(QString, detail);
    FailingServer server(how, mode, greeting);
    QVERIFY2(server.isValid(), qPrintable(server.output()));

    SerialLink link;
    link.setDevice(server.url());
    QElapsedTimer took;
    took.start();
    const int opened = link.start();
    const qint64 elapsed = took.elapsed();
    QCOMPARE(opened, 0);
    QVERIFY(!link.isOpen());
    const LineFailure failure = link.startFailure();
    QCOMPARE(failure.kind, kind);
    QCOMPARE(failure.where, server.named());
    QCOMPARE(failure.detail, detail);
    if (kind == LineFailure::Kind::SettingRefused) {
        QCOMPARE(failure.setting, LineSetting::BaudRate);
        QCOMPARE(failure.asked, u"9600"_s);
        QCOMPARE(failure.applied, u"115200"_s);
    }
    QVERIFY2(elapsed < SerialLink::kStartLimitMs + 500, qPrintable(u"%1 ms"_s.arg(elapsed)));
    qInfo("%s: %lld ms", QTest::currentDataTag(), elapsed);
}

// ser2net leaves RTS on unanswered where its port has no modem lines: the
// line opens once the other settings are agreed and a short wait has passed,
// long before the start limit.
void TestSerialServers::rtsAnswerNeverComes()
{
    ScriptedServer scripted(agreed(kBaudAgreed, false));
    QVERIFY(scripted.port() != 0);
    SerialLink link;
    link.setDevice(u"rfc2217://127.0.0.1:%1"_s.arg(scripted.port()));
    QElapsedTimer took;
    took.start();
    QCOMPARE(link.start(), 1);
    QVERIFY2(took.elapsed() < SerialLink::kStartLimitMs,
             qPrintable(u"%1 ms"_s.arg(took.elapsed())));
}

void TestSerialServers::serverKilledAndBack_data()
{
    QTest::addColumn<Mode>("mode");
    QTest::newRow("rfc2217") << Mode::Rfc2217;
    QTest::newRow("raw tcp") << Mode::Raw;
}

void TestSerialServers::serverKilledAndBack()
{
    QFETCH(Mode, mode);
    PseudoTerminal device;
    QVERIFY(device.isValid());
    auto server = std::make_unique<Ser2netServer>(mode, device.slavePath());
    QVERIFY2(server->start(), qPrintable(server->output()));
    const quint16 port = server->port();

    SerialLink link;
    Delivered delivered(link);
    QSignalSpy lost(&link, &SerialLink::lost);
    link.setDevice(server->url());
    QCOMPARE(link.start(), 1);

    server->kill();
    QTRY_VERIFY(!link.isOpen());
    QCOMPARE(lost.size(), 1);
    const auto gone = lost.first().first().value<LineFailure>();
    QCOMPARE(gone.kind, LineFailure::Kind::ConnectionLost);
    QCOMPARE(gone.where, u"127.0.0.1:%1"_s.arg(port));
    QVERIFY(!link.writeByte(0x11));

    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(1000);
    const double busy = (cpuSeconds() - cpuBefore) / (double(wall.elapsed()) / 1000.0);
    QVERIFY2(busy < 0.2, qPrintable(u"CPU use with the server gone: %1"_s.arg(busy)));

    QCOMPARE(link.start(), 0);
    QCOMPARE(link.startFailure().kind, LineFailure::Kind::ConnectionRefused);

    server = std::make_unique<Ser2netServer>(mode, device.slavePath(), u"9600n81"_s, port);
    QVERIFY2(server->start(), qPrintable(server->output()));
    QCOMPARE(link.start(), 1);
    QVERIFY(writeAll(link, hex("0302010001020" "9")));
    QCOMPARE(device.takeReceived(7).toHex(' '), hex("03020100010209").toHex(' '));
    QVERIFY(device.send(hex("030201000208")));
    QTRY_COMPARE(delivered.bytes.toHex(' '), hex("030201000208").toHex(' '));
}

void TestSerialServers::lostWhileOpen_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QByteArray>("greeting");
    QTest::addColumn<QByteArray>("answer"); // to the frame's first byte
    QTest::addColumn<bool>("hangUp");
    QTest::addColumn<LineFailure::Kind>("kind");

    // Every setting agreed at once, then BINARY off.
    QTest::newRow("BINARY turned off under the first frame")
        << u"rfc2217"_s << agreed() << hex("fffc00") << false << LineFailure::Kind::BinaryRefused;
    QTest::newRow("a raw server closes at the first byte")
        << u"tcp"_s << QByteArray() << QByteArray() << true << LineFailure::Kind::ConnectionLost;
}

// A line that goes while open is lost with its reason, once.
void TestSerialServers::lostWhileOpen()
{
    QFETCH(QString, scheme);
    QFETCH(QByteArray, greeting);
    QFETCH(QByteArray, answer);
    QFETCH(bool, hangUp);
    QFETCH(LineFailure::Kind, kind);

    const QByteArray frame = hex("03020100010209");
    ScriptedServer scripted(greeting, frame.left(1), answer, hangUp);
    QVERIFY(scripted.port() != 0);
    SerialLink link;
    QSignalSpy lost(&link, &SerialLink::lost);
    link.setDevice(u"%1://127.0.0.1:%2"_s.arg(scheme).arg(scripted.port()));
    QCOMPARE(link.start(), 1);
    writeAll(link, frame); // a write after the loss fails
    QTRY_COMPARE(lost.size(), 1);
    const auto failure = lost.first().first().value<LineFailure>();
    QCOMPARE(failure.kind, kind);
    QCOMPARE(failure.where, u"127.0.0.1:%1"_s.arg(scripted.port()));
    QVERIFY(!link.isOpen());
}

// A server that takes the connection and never reads: once the kernel's
// buffers are full, a write waits for it well under a second and the line
// is lost with the reason, instead of every write waiting out its limit.
void TestSerialServers::serverThatDoesNotRead()
{
    // Never accepted, never read; a small receive window fills soon.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(listener >= 0);
    const int window = 4096;
    ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&address), size) == 0);
    QVERIFY(::listen(listener, 1) == 0);
    QVERIFY(::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) == 0);
    const auto closeListener = qScopeGuard([listener] { ::close(listener); });
    const quint16 port = ntohs(address.sin_port);

    SerialLink link;
    QSignalSpy lost(&link, &SerialLink::lost);
    link.setDevice(u"tcp://127.0.0.1:%1"_s.arg(port));
    QCOMPARE(link.start(), 1);
    constexpr int kMostTried = 16 * 1024 * 1024;
    QElapsedTimer run;
    run.start();
    qint64 longest = 0;
    int written = 0;
    for (; written < kMostTried && run.elapsed() < 30000; ++written) {
        QElapsedTimer write;
        write.start();
        const bool sent = link.writeByte(0x55);
        longest = qMax(longest, write.elapsed());
        if (!sent)
            break;
    }
    qInfo("%d bytes written, the longest write %lld ms, %lld ms in all", written, longest,
          run.elapsed());
    QVERIFY2(written < kMostTried && run.elapsed() < 30000, "every write went through");
    QVERIFY2(longest < 1000, qPrintable(u"a write took %1 ms"_s.arg(longest)));
    QTRY_COMPARE(lost.size(), 1);
    const auto failure = lost.first().first().value<LineFailure>();
    // Which comes first depends on the machine's speed: our own bound on a
    // write that does not move, or the kernel giving up bytes the server has
    // not taken for kUnacknowledgedMs (its window stays shut).
    QVERIFY2(failure.kind == LineFailure::Kind::ServerNotReading ||
                 failure.kind == LineFailure::Kind::ServerSilent,
             qPrintable(englishText(failure)));
    QCOMPARE(failure.where, u"127.0.0.1:%1"_s.arg(port));
    QVERIFY(!link.isOpen());
}

void TestSerialServers::turnedAwayAfterTheStart_data()
{
    QTest::addColumn<QByteArray>("said");
    QTest::addColumn<int>("afterMs");
    QTest::addColumn<LineFailure::Kind>("kind");
    QTest::addColumn<QString>("detail");

    // clang-format off
    QTest::newRow("in use")                   << QByteArray("Port already in use\r\n") << 120 << LineFailure::Kind::ServerInUse << QString();
    QTest::newRow("other words")              << QByteArray("Too many connections\r\n") << 120 << LineFailure::Kind::ServerClosed << u"Too many connections"_s;
    QTest::newRow("no word")                  << QByteArray() << 120 << LineFailure::Kind::ConnectionLost << QString();
    QTest::newRow("words long after the start") << QByteArray("Port already in use\r\n") << 400 << LineFailure::Kind::ConnectionLost << QString();
    // clang-format on
}

// A raw server on this machine that turns us away does so at once, and the
// start waits only a little for it. One slower than that is still seen for
// what it is: the line it let open is lost with the reason the start would
// have given. A close long after the start is a dropped connection.
void TestSerialServers::turnedAwayAfterTheStart()
{
    QFETCH(QByteArray, said);
    QFETCH(int, afterMs);
    QFETCH(LineFailure::Kind, kind);
    QFETCH(QString, detail);

    ScriptedServer scripted(said, QByteArray(), QByteArray(), true, afterMs);
    QVERIFY(scripted.port() != 0);
    SerialLink link;
    QSignalSpy lost(&link, &SerialLink::lost);
    link.setDevice(u"tcp://127.0.0.1:%1"_s.arg(scripted.port()));
    QCOMPARE(link.start(), 1);
    QTRY_COMPARE(lost.size(), 1);
    const auto failure = lost.first().first().value<LineFailure>();
    QCOMPARE(failure.kind, kind);
    QCOMPARE(failure.where, u"127.0.0.1:%1"_s.arg(scripted.port()));
    if (!detail.isEmpty())
        QCOMPARE(failure.detail, detail);
}

QTEST_GUILESS_MAIN(TestSerialServers)
#include "test_serial_servers.moc"
