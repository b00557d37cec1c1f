// Where the session has no D-Bus bus, the program names one that fails at
// once instead of letting libdbus autolaunch a bus daemon; where it has one,
// the program leaves it alone.
#include "app/session_bus.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

// Passes sessionBusStandIn() a bus address and a runtime folder as plain values and checks the
// address it returns, which is empty where the session already has a bus. For each row standIn()
// builds a fresh folder whose entry named bus is a socket, a plain file or absent.
class TestSessionBus : public QObject
{
    Q_OBJECT

private slots:
    void standIn_data();
    void standIn();
};

void TestSessionBus::standIn_data()
{
    QTest::addColumn<QByteArray>("address");
    QTest::addColumn<QString>("busFile"); // what $XDG_RUNTIME_DIR/bus is
    QTest::addColumn<bool>("runtimeDir");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray none;
    // This path exists but is no socket, so connecting to it is refused at once.
    const QByteArray refused("unix:path=/dev/null");
    const QByteArray named("unix:path=/run/user/1000/bus");
    QTest::newRow("address named") << named << u"none"_s << true << none;
    QTest::newRow("address named, no runtime folder") << named << u"none"_s << false << none;
    QTest::newRow("user bus socket") << none << u"socket"_s << true << none;
    QTest::newRow("runtime folder without a bus") << none << u"none"_s << true << refused;
    // Tells a check for a socket from a check that the path merely exists.
    QTest::newRow("a plain file where the bus would be") << none << u"file"_s << true << refused;
    QTest::newRow("no runtime folder") << none << u"none"_s << false << refused;
}

void TestSessionBus::standIn()
{
    QFETCH(QByteArray, address);
    QFETCH(QString, busFile);
    QFETCH(bool, runtimeDir);
    QFETCH(QByteArray, expected);

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QByteArray busPath = QFile::encodeName(folder.filePath(u"bus"_s));
    int listener = -1;
    if (busFile == u"socket") {
        listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(listener >= 0);
        sockaddr_un name = {};
        name.sun_family = AF_UNIX;
        // sun_path is a small fixed array, and the strict comparison leaves room for the
        // terminating zero that qstrcpy() writes. A very long temporary path stops here.
        QVERIFY(size_t(busPath.size()) < sizeof name.sun_path);
        qstrcpy(name.sun_path, busPath.constData());
        // bind() creates the socket file. Nothing listens on it, so the row passes on the kind of
        // file, not on a successful connection.
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr *>(&name), sizeof name), 0);
    } else if (busFile == u"file") {
        QFile plain(QFile::decodeName(busPath));
        QVERIFY(plain.open(QIODevice::WriteOnly));
    }

    QCOMPARE(sessionBusStandIn(address, runtimeDir ? folder.path() : QString()), expected);
    if (listener >= 0)
        ::close(listener);
}

QTEST_GUILESS_MAIN(TestSessionBus)
#include "test_session_bus.moc"
