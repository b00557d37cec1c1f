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

#include <memory>
#include <termios.h>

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

bool writeAll(SerialLink &link, const QByteArray &frame)
{
    for (const char byte : frame)
        if (!link.writeByte(std::uint8_t(byte)))
            return false;
    return true;
}

} // namespace

Q_DECLARE_METATYPE(Server)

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
    void serverKilledAndBack_data();
    void serverKilledAndBack();
    void lostWhileOpen_data();
    void lostWhileOpen();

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
    QVERIFY(link.startFailureReason().isEmpty());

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
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason"); // %1: HOST:PORT

    QTest::newRow("connection refused") << u"refused"_s << u"串口服务器 %1 拒绝连接（服务没有运行？）"_s;
    QTest::newRow("name not found") << u"no such name"_s << u"找不到主机 %1"_s;
    QTest::newRow("never negotiates") << u"silent"_s << u"串口服务器 %1 没有完成 RFC 2217 协商"_s;
    QTest::newRow("refuses the COM port option")
        << u"no com port"_s << u"串口服务器 %1 不支持 RFC 2217 的串口设置"_s;
    QTest::newRow("will not send BINARY")
        << u"sends no binary"_s
        << u"串口服务器 %1 不接受 Telnet 二进制传输（BINARY），字节无法原样传送"_s;
    QTest::newRow("will not receive BINARY")
        << u"takes no binary"_s
        << u"串口服务器 %1 不接受 Telnet 二进制传输（BINARY），字节无法原样传送"_s;
    QTest::newRow("another client holds it, rfc2217")
        << u"busy rfc2217"_s << u"串口服务器 %1 正被另一个客户端占用"_s;
    QTest::newRow("another client holds it, raw")
        << u"busy raw"_s << u"串口服务器 %1 正被另一个客户端占用"_s;
    QTest::newRow("no device behind ser2net, rfc2217")
        << u"no device rfc2217"_s
        << u"串口服务器 %1 打不开它的串口设备（Device open failure: Value or file not found）"_s;
    QTest::newRow("no device behind ser2net, raw")
        << u"no device raw"_s
        << u"串口服务器 %1 打不开它的串口设备（Device open failure: Value or file not found）"_s;
    QTest::newRow("closes at once with other words")
        << u"closes"_s << u"串口服务器 %1 没有开始服务就断开了连接（Too many connections）"_s;
    QTest::newRow("not an address") << u"bad url"_s
                                    << u"%1 不是串口服务器的地址（应为 rfc2217://主机:端口 或 tcp://主机:端口）"_s;
}

void TestSerialServers::startFailures()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    // Telnet servers no real one plays on demand, by their first words.
    const QHash<QString, QByteArray> scriptedGreetings{
        {u"silent"_s, {}},                           // accepted, never a word
        {u"no com port"_s, hex("fffe2c")},           // DONT to our COM port offer
        {u"sends no binary"_s, hex("fffd2cfffc00")}, // COM port yes, WONT BINARY
        {u"takes no binary"_s, hex("fffe00fffd2c")}, // DONT BINARY, COM port yes
    };
    PseudoTerminal device;
    QVERIFY(device.isValid());
    std::unique_ptr<Ser2netServer> server;
    std::unique_ptr<ScriptedServer> scripted;
    SerialLink holder;
    QString url;
    QString named;
    if (kind == u"refused") {
        const quint16 port = Ser2netServer::freePort();
        url = u"rfc2217://127.0.0.1:%1"_s.arg(port);
        named = u"127.0.0.1:%1"_s.arg(port);
    } else if (kind == u"no such name") {
        url = u"rfc2217://motor485-no-such-host.invalid:2000"_s;
        named = u"motor485-no-such-host.invalid"_s;
    } else if (scriptedGreetings.contains(kind)) {
        scripted = std::make_unique<ScriptedServer>(scriptedGreetings.value(kind));
        QVERIFY(scripted->port() != 0);
        url = u"rfc2217://127.0.0.1:%1"_s.arg(scripted->port());
        named = u"127.0.0.1:%1"_s.arg(scripted->port());
    } else if (kind == u"closes") {
        scripted = std::make_unique<ScriptedServer>("Too many connections\r\n", QByteArray(),
                                                    QByteArray(), true);
        QVERIFY(scripted->port() != 0);
        url = u"tcp://127.0.0.1:%1"_s.arg(scripted->port());
        named = u"127.0.0.1:%1"_s.arg(scripted->port());
    } else if (kind.startsWith(u"no device")) {
        server = std::make_unique<Ser2netServer>(kind.endsWith(u"raw") ? Mode::Raw : Mode::Rfc2217,
                                                 device.slavePath() + u"-gone"_s);
        QVERIFY2(server->start(), qPrintable(server->output()));
        url = server->url();
        named = u"127.0.0.1:%1"_s.arg(server->port());
    } else if (kind.startsWith(u"busy")) {
        server = std::make_unique<Ser2netServer>(kind.endsWith(u"raw") ? Mode::Raw : Mode::Rfc2217,
                                                 device.slavePath());
        QVERIFY2(server->start(), qPrintable(server->output()));
        holder.setDevice(server->url());
        QCOMPARE(holder.start(), 1);
        url = server->url();
        named = u"127.0.0.1:%1"_s.arg(server->port());
    } else {
        url = u"rfc2217://127.0.0.1"_s;
        named = url;
    }

    SerialLink link;
    link.setDevice(url);
    QElapsedTimer took;
    took.start();
    const int opened = link.start();
    const qint64 elapsed = took.elapsed();
    QCOMPARE(opened, 0);
    QVERIFY(!link.isOpen());
    QCOMPARE(link.startFailureReason(), reason.arg(named));
    QVERIFY2(elapsed < SerialLink::kStartLimitMs + 500, qPrintable(u"%1 ms"_s.arg(elapsed)));
    qInfo("%s: %lld ms", qPrintable(kind), elapsed);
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
    QCOMPARE(lost.first().first().toString(), u"与串口服务器 127.0.0.1:%1 的连接已断开"_s.arg(port));
    QVERIFY(!link.writeByte(0x11));

    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(1000);
    const double busy = (cpuSeconds() - cpuBefore) / (double(wall.elapsed()) / 1000.0);
    QVERIFY2(busy < 0.2, qPrintable(u"CPU use with the server gone: %1"_s.arg(busy)));

    QCOMPARE(link.start(), 0);
    QCOMPARE(link.startFailureReason(), u"串口服务器 127.0.0.1:%1 拒绝连接（服务没有运行？）"_s.arg(port));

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
    QTest::addColumn<QString>("reason"); // %1: HOST:PORT

    // BINARY, COM port and every setting agreed at once, then BINARY off.
    const QByteArray agreed = hex("fffd00 fffb00 fffd2c"
                                  "fffa2c6500002580fff0 fffa2c6608fff0 fffa2c6701fff0"
                                  "fffa2c6801fff0 fffa2c6901fff0 fffa2c690bfff0");
    QTest::newRow("BINARY turned off under the first frame")
        << u"rfc2217"_s << agreed << hex("fffc00") << false
        << u"串口服务器 %1 不接受 Telnet 二进制传输（BINARY），字节无法原样传送"_s;
    QTest::newRow("a raw server closes at the first byte")
        << u"tcp"_s << QByteArray() << QByteArray() << true << u"与串口服务器 %1 的连接已断开"_s;
}

// A line that goes while open is lost with its reason, once.
void TestSerialServers::lostWhileOpen()
{
    QFETCH(QString, scheme);
    QFETCH(QByteArray, greeting);
    QFETCH(QByteArray, answer);
    QFETCH(bool, hangUp);
    QFETCH(QString, reason);

    const QByteArray frame = hex("03020100010209");
    ScriptedServer scripted(greeting, frame.left(1), answer, hangUp);
    QVERIFY(scripted.port() != 0);
    SerialLink link;
    QSignalSpy lost(&link, &SerialLink::lost);
    link.setDevice(u"%1://127.0.0.1:%2"_s.arg(scheme).arg(scripted.port()));
    QCOMPARE(link.start(), 1);
    writeAll(link, frame); // a write after the loss fails
    QTRY_COMPARE(lost.size(), 1);
    QCOMPARE(lost.first().first().toString(), reason.arg(u"127.0.0.1:%1"_s.arg(scripted.port())));
    QVERIFY(!link.isOpen());
}

QTEST_GUILESS_MAIN(TestSerialServers)
#include "test_serial_servers.moc"
