// Which device a port number opens, given the contents of the three places.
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
};

namespace {

// Entries are "folder/name" (an empty file standing in for a device),
// "folder/name>folder/target" (a symbolic link) or "folder/name=text" (a file
// holding text). Folders: dev (devDir), sys (the sysfs tty folder), prog (the
// program's ports folder) and env (MOTOR485_PORT_DIR).
class FakeMachine
{
public:
    explicit FakeMachine(const QStringList &entries)
    {
        QVERIFY(m_root.isValid());
        const QDir top(m_root.path());
        for (const char *folder : {"dev", "sys", "prog", "env"})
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
    QTest::addColumn<QString>("expected"); // "" when the number names no device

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
    QCOMPARE(::deviceForPort(number, machine.places()), machine.real(expected));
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

    // Set but empty still means "only this folder": the current one.
    qputenv("MOTOR485_PORT_DIR", "");
    QVERIFY(portNamingFromEnvironment().portDir.has_value());

    if (wasSet)
        qputenv("MOTOR485_PORT_DIR", saved);
    else
        qunsetenv("MOTOR485_PORT_DIR");
}

QTEST_GUILESS_MAIN(TestPortNaming)
#include "test_port_naming.moc"
