// Which device or serial server a port number opens, given the contents of
// the places that name ports; and what counts as a serial server's address.
#include "serial/line_failure.h"
#include "serial/line_url.h"
#include "serial/mqtt_url.h"
#include "serial/port_naming.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace Qt::StringLiterals;

class TestPortNaming : public QObject
{
    Q_OBJECT

private slots:
    void deviceForPort_data();
    void deviceForPort();
    void machineNumbering_data();
    void machineNumbering();
    void portEntryBeforeLinks_data();
    void portEntryBeforeLinks();
    void placesFromEnvironment();
    void lineUrl_data();
    void lineUrl();
    void badUrl_data();
    void badUrl();
    void withoutPassword_data();
    void withoutPassword();
    void mqttUrl_data();
    void mqttUrl();
    void pinSettings_data();
    void pinSettings();
    void pinnedDevicePath();
};

namespace {

// Entries are "folder/name" (an empty file standing in for a device),
// "folder/name>folder/target" (a symbolic link) or "folder/name=text" (a file
// holding text). Folders: dev (devDir), sys (the sysfs tty folder), prog (the
// program's ports folder), conf (the user's ports folder) and env
// (MOTOR485_PORT_DIR).
class FakeMachine
{
public:
    explicit FakeMachine(const QStringList &entries)
    {
        QVERIFY(m_root.isValid());
        const QDir top(m_root.path());
        for (const char *folder : {"dev", "sys", "prog", "conf", "env"})
            QVERIFY(top.mkdir(QLatin1String(folder)));
        for (const QString &entry : entries) {
            const qsizetype link = entry.indexOf(u'>');
            const qsizetype text = entry.indexOf(u'=');
            const QString name = entry.left(link >= 0 ? link : text);
            const QString path = top.filePath(name);
            QVERIFY(top.mkpath(QFileInfo(path).path()));
            if (link >= 0) {
                QVERIFY(QFile::link(top.filePath(entry.mid(link + 1)), path));
            } else {
                QFile file(path);
                QVERIFY(file.open(QIODevice::WriteOnly));
                if (text >= 0)
                    file.write(entry.mid(text + 1).toUtf8() + '\n');
            }
        }
        m_places.programPortsDir = top.filePath(u"prog"_s);
        m_places.configPortsDir = top.filePath(u"conf"_s);
        m_places.devDir = top.filePath(u"dev"_s);
        m_places.sysTtyDir = top.filePath(u"sys"_s);
    }

    void setPortDirSet() { m_places.portDir = QDir(m_root.path()).filePath(u"env"_s); }
    const PortNamingPlaces &places() const { return m_places; }

    QString path(const QString &entry) const
    {
        return entry.isEmpty() ? QString() : QDir(m_root.path()).filePath(entry);
    }

    // The temporary folder may itself lie behind a link (/tmp on some systems).
    QString real(const QString &entry) const
    {
        return entry.isEmpty() ? QString()
                               : QFileInfo(QDir(m_root.path()).filePath(entry)).canonicalFilePath();
    }

private:
    QTemporaryDir m_root;
    PortNamingPlaces m_places;
};

} // namespace

void TestPortNaming::deviceForPort_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("portDirSet");
    QTest::addColumn<int>("number");
    // "" when the number names no device; a URL as it is
    QTest::addColumn<QString>("expected");

    const QStringList fourSerial{u"dev/ttyS0"_s, u"dev/ttyS1"_s, u"dev/ttyS2"_s, u"dev/ttyS3"_s};

    QTest::newRow("first serial") << fourSerial << false << 1 << u"dev/ttyS0"_s;
    QTest::newRow("fourth serial") << fourSerial << false << 4 << u"dev/ttyS3"_s;
    QTest::newRow("past the last device") << fourSerial << false << 5 << u""_s;
    QTest::newRow("zero names nothing") << fourSerial << false << 0 << u""_s;
    QTest::newRow("USB after serial")
        << QStringList{u"dev/ttyS0"_s, u"dev/ttyS1"_s, u"dev/ttyUSB0"_s, u"dev/ttyUSB1"_s} << false
        << 4 << u"dev/ttyUSB1"_s;
    QTest::newRow("ACM after USB")
        << QStringList{u"dev/ttyS0"_s, u"dev/ttyUSB0"_s, u"dev/ttyACM0"_s, u"dev/ttyACM1"_s}
        << false << 4 << u"dev/ttyACM1"_s;
    QTest::newRow("a gap does not end a series")
        << QStringList{u"dev/ttyS0"_s, u"dev/ttyS2"_s, u"dev/ttyUSB0"_s} << false << 2
        << u"dev/ttyS2"_s;
    QTest::newRow("series without its first number")
        << QStringList{u"dev/ttyS1"_s, u"dev/ttyACM0"_s} << false << 1 << u"dev/ttyS1"_s;
    QTest::newRow("gap in USB, then ACM")
        << QStringList{u"dev/ttyUSB1"_s, u"dev/ttyACM0"_s} << false << 2 << u"dev/ttyACM0"_s;
    QTest::newRow("ttyS without a UART skipped")
        << QStringList{u"dev/ttyS0"_s, u"dev/ttyS1"_s, u"sys/ttyS0/type=0"_s, u"dev/ttyUSB0"_s}
        << false << 1 << u"dev/ttyS1"_s;
    QTest::newRow("other names not counted")
        << QStringList{u"dev/ttyAMA0"_s, u"dev/ttyUSB"_s, u"dev/ttyUSB0"_s} << false << 1
        << u"dev/ttyUSB0"_s;
    QTest::newRow("device reached through a link resolved")
        << QStringList{u"dev/real"_s, u"dev/ttyS0>dev/real"_s} << false << 1 << u"dev/real"_s;

    QTest::newRow("program link wins over the series")
        << (fourSerial + QStringList{u"dev/ttyUSB0"_s, u"prog/com3>dev/ttyUSB0"_s}) << false << 3
        << u"dev/ttyUSB0"_s;
    QTest::newRow("program link reaches a ttyS without a UART")
        << QStringList{u"dev/ttyS0"_s, u"sys/ttyS0/type=0"_s, u"prog/com1>dev/ttyS0"_s} << false
        << 1 << u"dev/ttyS0"_s;
    QTest::newRow("program link for another number")
        << (fourSerial + QStringList{u"dev/ttyUSB0"_s, u"prog/com3>dev/ttyUSB0"_s}) << false << 1
        << u"dev/ttyS0"_s;
    QTest::newRow("program link to a link resolved")
        << QStringList{u"dev/ttyUSB0"_s, u"prog/com9>dev/ttyUSB0"_s, u"prog/com1>prog/com9"_s}
        << false << 1 << u"dev/ttyUSB0"_s;
    QTest::newRow("program link dangling names nothing")
        << (fourSerial + QStringList{u"prog/com1>dev/ttyUSB7"_s}) << false << 1 << u""_s;
    QTest::newRow("program link upper case not used")
        << (fourSerial + QStringList{u"dev/ttyUSB0"_s, u"prog/COM1>dev/ttyUSB0"_s}) << false << 1
        << u"dev/ttyS0"_s;
    QTest::newRow("program com1 is not com12")
        << (fourSerial + QStringList{u"dev/ttyUSB0"_s, u"prog/com12>dev/ttyUSB0"_s}) << false << 1
        << u"dev/ttyS0"_s;

    QTest::newRow("port folder wins")
        << (fourSerial + QStringList{u"dev/ttyUSB0"_s, u"dev/ttyUSB1"_s, u"prog/com1>dev/ttyUSB0"_s,
                                     u"env/com1>dev/ttyUSB1"_s})
        << true << 1 << u"dev/ttyUSB1"_s;
    QTest::newRow("port folder, two digits")
        << QStringList{u"dev/ttyUSB0"_s, u"env/com12>dev/ttyUSB0"_s} << true << 12
        << u"dev/ttyUSB0"_s;
    QTest::newRow("port folder only: no fallback to program links")
        << (fourSerial + QStringList{u"dev/ttyUSB0"_s, u"prog/com1>dev/ttyUSB0"_s}) << true << 1
        << u""_s;
    QTest::newRow("port folder only: no fallback to the series")
        << fourSerial << true << 1 << u""_s;
    QTest::newRow("port folder upper case not used")
        << QStringList{u"dev/ttyUSB0"_s, u"env/COM1>dev/ttyUSB0"_s} << true << 1 << u""_s;
    QTest::newRow("port folder dangling link")
        << QStringList{u"env/com1>dev/ttyUSB0"_s} << true << 1 << u""_s;
    QTest::newRow("port folder plain file used as is")
        << QStringList{u"env/com2"_s} << true << 2 << u"env/com2"_s;

    QTest::newRow("user's folder wins over the series")
        << (fourSerial + QStringList{u"dev/ttyUSB0"_s, u"conf/com2>dev/ttyUSB0"_s}) << false << 2
        << u"dev/ttyUSB0"_s;
    QTest::newRow("program folder wins over the user's")
        << QStringList{u"dev/ttyUSB0"_s, u"dev/ttyUSB1"_s, u"prog/com1>dev/ttyUSB0"_s,
                       u"conf/com1>dev/ttyUSB1"_s}
        << false << 1 << u"dev/ttyUSB0"_s;
    QTest::newRow("port folder only: not the user's folder")
        << QStringList{u"dev/ttyUSB0"_s, u"conf/com1>dev/ttyUSB0"_s} << true << 1 << u""_s;

    QTest::newRow("program folder pins a serial server")
        << (fourSerial + QStringList{u"prog/com3=rfc2217://bus-a.example:2000"_s}) << false << 3
        << u"rfc2217://bus-a.example:2000"_s;
    QTest::newRow("port folder pins a raw server")
        << QStringList{u"env/com1=tcp://10.0.0.5:4001"_s} << true << 1 << u"tcp://10.0.0.5:4001"_s;
    QTest::newRow("user's folder pins a server, spaces around")
        << QStringList{u"conf/com7=  rfc2217://[fe80::1]:2217  "_s} << false << 7
        << u"rfc2217://[fe80::1]:2217"_s;
    QTest::newRow("only the first line counts")
        << QStringList{u"env/com1=bus A\ntcp://10.0.0.5:4001"_s} << true << 1 << u"env/com1"_s;
    QTest::newRow("a pinned number hides the device behind it")
        << (fourSerial + QStringList{u"prog/com1=tcp://10.0.0.5:4001"_s}) << false << 1
        << u"tcp://10.0.0.5:4001"_s;
}

void TestPortNaming::deviceForPort()
{
    QFETCH(QStringList, entries);
    QFETCH(bool, portDirSet);
    QFETCH(int, number);
    QFETCH(QString, expected);

    FakeMachine machine(entries);
    if (QTest::currentTestFailed())
        return;
    if (portDirSet)
        machine.setPortDirSet();
    const QString url = expected.contains(u"://"_s) ? expected : QString();
    QCOMPARE(::deviceForPort(number, machine.places()), url.isEmpty() ? machine.real(expected) : url);
}

// Rule 3 on whole machines: the devices that COM1, COM2, ... reach, in order;
// the number after the last names nothing.
void TestPortNaming::machineNumbering_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QStringList>("ports"); // COM1, COM2, ...

    const QStringList debianUarts{
        u"dev/ttyS0"_s,        u"dev/ttyS1"_s,        u"dev/ttyS2"_s,        u"dev/ttyS3"_s,
        u"sys/ttyS0/type=4"_s, u"sys/ttyS1/type=4"_s, u"sys/ttyS2/type=0"_s, u"sys/ttyS3/type=0"_s};
    const QStringList noUarts{u"dev/ttyS0"_s,        u"dev/ttyS1"_s,        u"dev/ttyS2"_s,
                              u"dev/ttyS3"_s,        u"sys/ttyS0/type=0"_s, u"sys/ttyS1/type=0"_s,
                              u"sys/ttyS2/type=0"_s, u"sys/ttyS3/type=0"_s};

    QTest::newRow("two UARTs, two empty ttyS, one adapter")
        << (debianUarts + QStringList{u"dev/ttyUSB0"_s})
        << QStringList{u"dev/ttyS0"_s, u"dev/ttyS1"_s, u"dev/ttyUSB0"_s};
    QTest::newRow("laptop: no UART, the adapter is COM1")
        << (noUarts + QStringList{u"dev/ttyUSB0"_s}) << QStringList{u"dev/ttyUSB0"_s};
    QTest::newRow("replugged adapter came back as ttyUSB1")
        << (noUarts + QStringList{u"dev/ttyUSB1"_s, u"dev/ttyACM0"_s})
        << QStringList{u"dev/ttyUSB1"_s, u"dev/ttyACM0"_s};
    QTest::newRow("a UART above an empty one still counted")
        << QStringList{u"dev/ttyS0"_s,        u"dev/ttyS1"_s,        u"dev/ttyS5"_s,
                       u"sys/ttyS0/type=4"_s, u"sys/ttyS1/type=0"_s, u"sys/ttyS5/type=14"_s}
        << QStringList{u"dev/ttyS0"_s, u"dev/ttyS5"_s};
    QTest::newRow("number order, not name order")
        << QStringList{u"dev/ttyUSB10"_s, u"dev/ttyUSB2"_s, u"dev/ttyUSB0"_s}
        << QStringList{u"dev/ttyUSB0"_s, u"dev/ttyUSB2"_s, u"dev/ttyUSB10"_s};
    QTest::newRow("only the kernel's spelling")
        << QStringList{u"dev/ttyS01"_s, u"dev/ttyS+1"_s, u"dev/ttyusb0"_s, u"dev/ttyUSB0x"_s,
                       u"dev/ttyACM1"_s}
        << QStringList{u"dev/ttyACM1"_s};
    QTest::newRow("a dangling link is no device")
        << QStringList{u"dev/ttyUSB0>dev/gone"_s, u"dev/ttyUSB1"_s}
        << QStringList{u"dev/ttyUSB1"_s};
    QTest::newRow("no serial device at all") << QStringList{u"dev/tty0"_s} << QStringList{};
}

void TestPortNaming::machineNumbering()
{
    QFETCH(QStringList, entries);
    QFETCH(QStringList, ports);

    FakeMachine machine(entries);
    if (QTest::currentTestFailed())
        return;
    for (int number = 1; number <= ports.size(); ++number)
        QCOMPARE(::deviceForPort(number, machine.places()), machine.real(ports[number - 1]));
    QCOMPARE(::deviceForPort(int(ports.size()) + 1, machine.places()), QString());
}

// The entry itself, as a start failure names it when its link leads nowhere.
void TestPortNaming::portEntryBeforeLinks_data()
{
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<bool>("portDirSet");
    QTest::addColumn<QString>("expected");

    QTest::newRow("program link, target gone")
        << QStringList{u"dev/ttyS0"_s, u"prog/com1>dev/gone"_s} << false << u"prog/com1"_s;
    QTest::newRow("port folder link, target gone")
        << QStringList{u"env/com1>dev/gone"_s} << true << u"env/com1"_s;
    QTest::newRow("port folder without the entry") << QStringList{} << true << u""_s;
    QTest::newRow("series entry not resolved")
        << QStringList{u"dev/real"_s, u"dev/ttyS0>dev/real"_s} << false << u"dev/ttyS0"_s;
    QTest::newRow("no device") << QStringList{u"dev/tty0"_s} << false << u""_s;
}

void TestPortNaming::portEntryBeforeLinks()
{
    QFETCH(QStringList, entries);
    QFETCH(bool, portDirSet);
    QFETCH(QString, expected);

    FakeMachine machine(entries);
    if (QTest::currentTestFailed())
        return;
    if (portDirSet)
        machine.setPortDirSet();
    QCOMPARE(::portEntry(1, machine.places()), machine.path(expected));
}

void TestPortNaming::placesFromEnvironment()
{
    const QByteArray saved = qgetenv("MOTOR485_PORT_DIR");
    const bool wasSet = qEnvironmentVariableIsSet("MOTOR485_PORT_DIR");

    qunsetenv("MOTOR485_PORT_DIR");
    PortNamingPlaces places = portNamingFromEnvironment();
    QVERIFY(!places.portDir.has_value());
    QCOMPARE(places.programPortsDir, QCoreApplication::applicationDirPath() + u"/ports"_s);
    QCOMPARE(places.devDir, u"/dev"_s);
    QCOMPARE(places.sysTtyDir, u"/sys/class/tty"_s);

    qputenv("MOTOR485_PORT_DIR", "/srv/motor-ports");
    places = portNamingFromEnvironment();
    QCOMPARE(places.portDir, std::optional<QString>(u"/srv/motor-ports"_s));

    const QByteArray savedConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", "/srv/config");
    QCOMPARE(portNamingFromEnvironment().configPortsDir, u"/srv/config/motor485/ports"_s);
    qputenv("XDG_CONFIG_HOME", "relative/is/ignored");
    QCOMPARE(portNamingFromEnvironment().configPortsDir,
             QDir::homePath() + u"/.config/motor485/ports"_s);
    qputenv("XDG_CONFIG_HOME", savedConfig);

    // Set but empty still means "only this folder": the current one.
    qputenv("MOTOR485_PORT_DIR", "");
    QVERIFY(portNamingFromEnvironment().portDir.has_value());

    if (wasSet)
        qputenv("MOTOR485_PORT_DIR", saved);
    else
        qunsetenv("MOTOR485_PORT_DIR");
}

void TestPortNaming::lineUrl_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("rfc2217");
    QTest::addColumn<QString>("server"); // HOST:PORT as messages show it
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("files"); // ca|cert|key

    QTest::newRow("RFC 2217 by name") << u"rfc2217://bus-a.example:2000"_s << true << true
                                      << u"bus-a.example:2000"_s << false << QString();
    QTest::newRow("raw by address") << u"tcp://10.0.0.5:4001"_s << true << false
                                    << u"10.0.0.5:4001"_s << false << QString();
    QTest::newRow("scheme in capitals") << u"RFC2217://h:1"_s << true << true << u"h:1"_s << false << QString();
    QTest::newRow("IPv6 in brackets") << u"rfc2217://[::1]:2217"_s << true << true
                                      << u"[::1]:2217"_s << false << QString();
    QTest::newRow("a trailing slash") << u"tcp://h:65535/"_s << true << false << u"h:65535"_s << false << QString();
    QTest::newRow("no port") << u"rfc2217://h"_s << false << false << QString() << false << QString();
    QTest::newRow("port 0") << u"tcp://h:0"_s << false << false << QString() << false << QString();
    QTest::newRow("port too large") << u"tcp://h:65536"_s << false << false << QString() << false << QString();
    QTest::newRow("another scheme") << u"telnet://h:23"_s << false << false << QString() << false << QString();
    QTest::newRow("a user") << u"tcp://me@h:23"_s << false << false << QString() << false << QString();
    QTest::newRow("a path") << u"tcp://h:23/dev/ttyS0"_s << false << false << QString() << false << QString();
    QTest::newRow("no host") << u"tcp://:23"_s << false << false << QString() << false << QString();
    QTest::newRow("RFC 2217 in TLS, the system's CAs")
        << u"rfc2217+tls://bus-a.example:3001"_s << true << true << u"bus-a.example:3001"_s << true
        << u"||"_s;
    QTest::newRow("raw in TLS with every file")
        << u"tcp+tls://10.0.0.5:3002?ca=/etc/motor485/ca.crt&cert=/etc/motor485/op.crt&key=/etc/motor485/op.key"_s
        << true << false << u"10.0.0.5:3002"_s << true
        << u"/etc/motor485/ca.crt|/etc/motor485/op.crt|/etc/motor485/op.key"_s;
    QTest::newRow("a file name with a blank, percent-encoded")
        << u"tcp+tls://h:1?ca=/srv/plant%20a/ca.crt"_s << true << false << u"h:1"_s << true
        << u"/srv/plant a/ca.crt||"_s;
    QTest::newRow("a query without TLS") << u"tcp://h:1?ca=/x"_s << false << false << QString() << false << QString();
    QTest::newRow("a certificate without its key") << u"tcp+tls://h:1?cert=/x"_s << false << false << QString() << false << QString();
    QTest::newRow("a key without its certificate") << u"tcp+tls://h:1?key=/x"_s << false << false << QString() << false << QString();
    QTest::newRow("an unknown file") << u"tcp+tls://h:1?crl=/x"_s << false << false << QString() << false << QString();
    QTest::newRow("the CA twice") << u"tcp+tls://h:1?ca=/x&ca=/y"_s << false << false << QString() << false << QString();
    QTest::newRow("an empty file name") << u"tcp+tls://h:1?ca="_s << false << false << QString() << false << QString();
}

void TestPortNaming::lineUrl()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(bool, rfc2217);
    QFETCH(QString, server);
    QFETCH(bool, tls);
    QFETCH(QString, files);

    QVERIFY(LineUrl::looksLikeUrl(text));
    const std::optional<LineUrl> url = LineUrl::parse(text);
    QCOMPARE(url.has_value(), valid);
    QCOMPARE(LineUrl::failureOf(text).isFailure(), !valid);
    if (!url)
        return;
    QCOMPARE(url->kind == LineUrl::Kind::Rfc2217, rfc2217);
    QCOMPARE(url->server(), server);
    QCOMPARE(url->tls, tls);
    if (tls)
        QCOMPARE(QStringList({url->caFile, url->certFile, url->keyFile}).join(u'|'), files);
}

// What is wrong with an address that does not parse: the first faulty part,
// shown without a password, and every form an address may take.
void TestPortNaming::badUrl_data()
{
    using Part = LineFailure::UrlPart;
    QTest::addColumn<QString>("text");
    QTest::addColumn<Part>("part");
    QTest::addColumn<QString>("detail");

    // clang-format off
    QTest::newRow("a password, a port Qt cannot parse") << u"rfc2217://op:S3cret@HOST:99999"_s << Part::Password << u""_s;
    QTest::newRow("a password in a query item")  << u"tcp+tls://h:1?ca=/a&password=S3cret"_s << Part::Password << u""_s;
    QTest::newRow("another scheme")              << u"telnet://h:23"_s << Part::Scheme << u"telnet"_s;
    QTest::newRow("no scheme")                   << u"://h:23"_s << Part::Whole << u""_s;
    QTest::newRow("a user")                      << u"tcp://me@h:23"_s << Part::UserInfo << u"me"_s;
    QTest::newRow("no host")                     << u"tcp://:23"_s << Part::Host << u""_s;
    QTest::newRow("odd characters in the host")  << u"tcp://h<>st:23"_s << Part::Host << u"h<>st"_s;
    QTest::newRow("an unclosed IPv6 bracket")    << u"tcp://[::1:23"_s << Part::Host << u"[::1:23"_s;
    QTest::newRow("no port")                     << u"rfc2217://h"_s << Part::Port << u""_s;
    QTest::newRow("port too large")              << u"tcp://h:99999"_s << Part::Port << u"99999"_s;
    QTest::newRow("port not a number")           << u"tcp://h:2x"_s << Part::Port << u"2x"_s;
    QTest::newRow("a path")                      << u"tcp://h:23/dev/ttyS0"_s << Part::Path << u"/dev/ttyS0"_s;
    QTest::newRow("a fragment")                  << u"tcp://h:23#x"_s << Part::Fragment << u"x"_s;
    QTest::newRow("a query without TLS")         << u"tcp://h:1?ca=/x"_s << Part::PlainQuery << u"ca=/x"_s;
    QTest::newRow("an unknown TLS file")         << u"tcp+tls://h:1?ca=/x&crl=/y"_s << Part::QueryItem << u"crl=/y"_s;
    QTest::newRow("an empty file name")          << u"rfc2217+tls://h:1?ca="_s << Part::QueryItem << u"ca="_s;
    QTest::newRow("the CA twice")                << u"tcp+tls://h:1?ca=/x&ca=/y"_s << Part::QueryTwice << u"ca"_s;
    QTest::newRow("a key without its certificate") << u"tcp+tls://h:1?key=/x"_s << Part::CertWithoutKey << u"key"_s;
    // clang-format on
}

void TestPortNaming::badUrl()
{
    QFETCH(QString, text);
    QFETCH(LineFailure::UrlPart, part);
    QFETCH(QString, detail);
    const LineFailure failure = LineUrl::failureOf(text);
    QCOMPARE(failure.kind, LineFailure::Kind::BadUrl);
    QCOMPARE(failure.urlPart, part);
    QCOMPARE(failure.detail, detail);
    QCOMPARE(failure.where, ::withoutPassword(text));
    for (const QString &shown : {englishText(failure), windowText(failure)}) {
        QVERIFY2(!shown.contains(u"S3cret"_s), qPrintable(shown));
        QVERIFY2(shown.contains(detail), qPrintable(shown));
        for (const char *form : {"rfc2217://", "tcp://", "rfc2217+tls://", "tcp+tls://", "?ca="})
            QVERIFY2(shown.contains(QLatin1String(form)), qPrintable(shown));
    }
}

// Any line text as it may be shown: the password goes, also from text no
// URL parser takes; everything else stays as written.
void TestPortNaming::withoutPassword_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");

    // clang-format off
    QTest::newRow("a port Qt cannot parse")      << u"rfc2217://op:S3cret@HOST:99999"_s << u"rfc2217://op@HOST:99999"_s;
    QTest::newRow("TLS with a query")            << u"tcp+tls://user:pw@h:1?ca=/a&cert=/c&key=/k"_s << u"tcp+tls://user@h:1?ca=/a&cert=/c&key=/k"_s;
    QTest::newRow("a bus behind a gateway")      << u"mqtt://user:pw@host/bus"_s << u"mqtt://user@host/bus"_s;
    QTest::newRow("mqtts with a port and a base") << u"mqtts://u:pw@h:8883/bus?base=plant"_s << u"mqtts://u@h:8883/bus?base=plant"_s;
    QTest::newRow("a password holding '@'")      << u"tcp://op:p@ss@h:1"_s << u"tcp://op@h:1"_s;
    QTest::newRow("a password holding '/'")      << u"tcp://op:pa/ss@h:1"_s << u"tcp://op@h:1"_s;
    QTest::newRow("a password holding '?' '#'")  << u"tcp://op:a?b#c@h:1"_s << u"tcp://op@h:1"_s;
    QTest::newRow("odd characters")              << u"tcp://op:S3 cr\u00e9t%\\@h:1"_s << u"tcp://op@h:1"_s;
    QTest::newRow("percent-encoded")             << u"tcp://op:S3%40cret@h:1"_s << u"tcp://op@h:1"_s;
    QTest::newRow("a password without a user")   << u"tcp://:S3cret@h:1"_s << u"tcp://@h:1"_s;
    QTest::newRow("a password query item")       << u"tcp+tls://h:1?ca=/a&password=S3cret"_s << u"tcp+tls://h:1?ca=/a&password="_s;
    QTest::newRow("a token query item")          << u"mqtt://u@h/bus?Token=S3cret&base=x"_s << u"mqtt://u@h/bus?Token=&base=x"_s;
    QTest::newRow("no scheme")                   << u"op:S3cret@h:2000"_s << u"op@h:2000"_s;
    QTest::newRow("password-file names a file")  << u"mqtt://u@h/bus?password-file=/etc/m/pw"_s << u"mqtt://u@h/bus?password-file=/etc/m/pw"_s;
    QTest::newRow("'@' in a CA's path")          << u"tcp+tls://h:1?ca=/srv/a@b/ca.crt"_s << u"tcp+tls://h:1?ca=/srv/a@b/ca.crt"_s;
    QTest::newRow("a user alone")                << u"mqtt://op@h/bus"_s << u"mqtt://op@h/bus"_s;
    QTest::newRow("a device path")               << u"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"_s << u"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"_s;
    QTest::newRow("a Windows device")            << u"\\\\.\\COM3"_s << u"\\\\.\\COM3"_s;
    QTest::newRow("nothing")                     << u""_s << u""_s;
    // clang-format on
}

void TestPortNaming::withoutPassword()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(::withoutPassword(text), shown);
}

// A bus behind a gateway: the broker, the bus, the base and the files; a
// password in the address, and anything it does not take, refuse it whole.
void TestPortNaming::mqttUrl_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("broker");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("bus");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("files"); // password-file|ca|cert|key

    QTest::newRow("the default port") << u"mqtt://hub/hall"_s << true << u"hub:1883"_s << QString()
                                      << u"hall"_s << u"motor485"_s << u"|||"_s;
    QTest::newRow("TLS, its default port")
        << u"mqtts://hub.example/line-2"_s << true << u"hub.example:8883"_s << QString()
        << u"line-2"_s << u"motor485"_s << u"|||"_s;
    QTest::newRow("user, port, base and every file")
        << u"mqtts://op@10.0.0.5:8884/a?base=plant/hall&password-file=/etc/m/pw&ca=/etc/m/ca.pem&cert=/etc/m/op.crt&key=/etc/m/op.key"_s
        << true << u"10.0.0.5:8884"_s << u"op"_s << u"a"_s << u"plant/hall"_s
        << u"/etc/m/pw|/etc/m/ca.pem|/etc/m/op.crt|/etc/m/op.key"_s;
    QTest::newRow("an IPv6 broker") << u"mqtt://[::1]:1884/a"_s << true << u"[::1]:1884"_s
                                    << QString() << u"a"_s << u"motor485"_s << u"|||"_s;
    QTest::newRow("upper-case scheme") << u"MQTT://hub/a"_s << true << u"hub:1883"_s << QString()
                                       << u"a"_s << u"motor485"_s << u"|||"_s;
    const auto refused = [](const char *name, const QString &text) {
        QTest::newRow(name) << text << false << QString() << QString() << QString() << QString()
                            << QString();
    };
    refused("a password in the address", u"mqtt://op:secret@hub/a"_s);
    refused("no bus", u"mqtt://hub"_s);
    refused("an empty bus", u"mqtt://hub/"_s);
    refused("a bus of two levels", u"mqtt://hub/a/b"_s);
    refused("a wildcard bus", u"mqtt://hub/%2B"_s);
    refused("a TLS file without TLS", u"mqtt://hub/a?ca=/etc/m/ca.pem"_s);
    refused("a certificate without its key", u"mqtts://hub/a?cert=/etc/m/op.crt"_s);
    refused("a password file without a user", u"mqtt://hub/a?password-file=/etc/m/pw"_s);
    refused("a file twice", u"mqtt://op@hub/a?password-file=/a&password-file=/b"_s);
    refused("a base with a wildcard", u"mqtt://hub/a?base=plant/%23"_s);
    refused("an unknown key", u"mqtt://hub/a?password=secret"_s);
    refused("port 0", u"mqtt://hub:0/a"_s);
    refused("a serial server", u"tcp://hub:4001"_s);
}

void TestPortNaming::mqttUrl()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QFETCH(QString, broker);
    QFETCH(QString, user);
    QFETCH(QString, bus);
    QFETCH(QString, base);
    QFETCH(QString, files);

    QVERIFY(LineUrl::looksLikeUrl(text));
    const std::optional<MqttUrl> url = MqttUrl::parse(text);
    QCOMPARE(url.has_value(), valid);
    QCOMPARE(MqttUrl::isMqtt(text), !text.startsWith(u"tcp:"_s));
    if (!url)
        return;
    QCOMPARE(url->broker(), broker);
    QCOMPARE(url->user, user);
    QCOMPARE(url->bus, bus);
    QCOMPARE(url->base, base);
    QCOMPARE(QStringList({url->passwordFile, url->caFile, url->certFile, url->keyFile}).join(u'|'),
             files);
}

// A pin's lines after the first: "echo=auto|on|off"; anything else says
// nothing of the echo.
void TestPortNaming::pinSettings_data()
{
    QTest::addColumn<QString>("pin");
    QTest::addColumn<int>("echo"); // -1: nothing said
    QTest::newRow("echo on") << u"tcp://10.0.0.5:4001\necho=on"_s << int(EchoSetting::On);
    QTest::newRow("echo off") << u"rfc2217://bus-a.example:2000\necho=off"_s << int(EchoSetting::Off);
    QTest::newRow("echo auto") << u"/dev/ttyUSB0\necho=auto"_s << int(EchoSetting::Auto);
    QTest::newRow("after another line") << u"/dev/ttyUSB0\n# bus A\necho=off"_s
                                        << int(EchoSetting::Off);
    QTest::newRow("no such line") << u"tcp://10.0.0.5:4001"_s << -1;
    QTest::newRow("neither auto, on nor off") << u"tcp://10.0.0.5:4001\necho=maybe"_s << -1;
    QTest::newRow("on the first line it is no setting") << u"echo=on"_s << -1;
}

void TestPortNaming::pinSettings()
{
    QFETCH(QString, pin);
    QFETCH(int, echo);
    FakeMachine machine({u"env/com1="_s + pin});
    if (QTest::currentTestFailed())
        return;
    const std::optional<EchoSetting> said = pinnedEchoSetting(machine.path(u"env/com1"_s));
    QCOMPARE(said ? int(*said) : -1, echo);
}

// A pin file may name a local device by its path: the number reaches the
// device through it, links resolved; its settings come from the lines after.
void TestPortNaming::pinnedDevicePath()
{
    FakeMachine machine({u"dev/ttyUSB3"_s, u"dev/by-id>dev/ttyUSB3"_s});
    if (QTest::currentTestFailed())
        return;
    QFile pin(machine.path(u"env/com2"_s));
    QVERIFY(pin.open(QIODevice::WriteOnly));
    pin.write(machine.path(u"dev/by-id"_s).toUtf8() + "\necho=off\n");
    pin.close();
    machine.setPortDirSet();
    QCOMPARE(::deviceForPort(2, machine.places()), machine.real(u"dev/ttyUSB3"_s));
    QCOMPARE(pinnedEchoSetting(machine.path(u"env/com2"_s)), std::optional(EchoSetting::Off));
}

QTEST_GUILESS_MAIN(TestPortNaming)
#include "test_port_naming.moc"
