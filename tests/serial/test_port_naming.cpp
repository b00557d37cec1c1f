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
    void placesFromEnvironment();
};

// Entries are "folder/name" (an empty file standing in for a device) or
// "folder/name>folder/target" (a symbolic link). Folders: dev (devDir), prog
// (the program's ports folder) and env (MOTOR485_PORT_DIR).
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
    QTest::newRow("series counted to its first gap")
        << QStringList{u"dev/ttyS0"_s, u"dev/ttyS2"_s, u"dev/ttyUSB0"_s} << false << 2
        << u"dev/ttyUSB0"_s;
    QTest::newRow("no ttyS0, no serial series")
        << QStringList{u"dev/ttyS1"_s, u"dev/ttyACM0"_s} << false << 1 << u"dev/ttyACM0"_s;
    QTest::newRow("gap in USB skips to ACM")
        << QStringList{u"dev/ttyUSB1"_s, u"dev/ttyACM0"_s} << false << 1 << u"dev/ttyACM0"_s;
    QTest::newRow("other names not counted")
        << QStringList{u"dev/ttyAMA0"_s, u"dev/ttyUSB"_s, u"dev/ttyUSB0"_s} << false << 1
        << u"dev/ttyUSB0"_s;
    QTest::newRow("device reached through a link resolved")
        << QStringList{u"dev/real"_s, u"dev/ttyS0>dev/real"_s} << false << 1 << u"dev/real"_s;

    QTest::newRow("program link wins over the series")
        << (fourSerial + QStringList{u"dev/ttyUSB0"_s, u"prog/com3>dev/ttyUSB0"_s}) << false << 3
        << u"dev/ttyUSB0"_s;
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

    QTemporaryDir root;
    QVERIFY(root.isValid());
    const QDir top(root.path());
    for (const char *folder : {"dev", "prog", "env"})
        QVERIFY(top.mkdir(QLatin1String(folder)));
    for (const QString &entry : entries) {
        const QStringList parts = entry.split(u'>');
        const QString path = top.filePath(parts[0]);
        if (parts.size() == 2) {
            QVERIFY(QFile::link(top.filePath(parts[1]), path));
        } else {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
    }

    PortNamingPlaces places;
    if (portDirSet)
        places.portDir = top.filePath(u"env"_s);
    places.programPortsDir = top.filePath(u"prog"_s);
    places.devDir = top.filePath(u"dev"_s);

    // The temporary folder may itself lie behind a link (/tmp on some systems).
    const QString want =
        expected.isEmpty() ? QString() : QFileInfo(top.filePath(expected)).canonicalFilePath();
    QCOMPARE(::deviceForPort(number, places), want);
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
