// motor485ctl on a bus behind the real motor485-gateway (--device
// mqtt://HOST:PORT/BUS), through Debian's mosquitto to the real simulator:
// the frames it writes reach the bus byte for byte and the replies come back
// to its own receiver; and, row by row, why such a bus does not open, with
// the failure's stable name.
#include "tests/ctl/ctl_run.h"
#include "tests/gateway/gateway_fixture.h"
#include "tests/sim/sim_process.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <csignal>

using namespace Qt::StringLiterals;
using namespace gateway_fixture;

namespace {

QString simPath()
{
    return QString::fromUtf8(MOTOR485_SIM_PATH);
}

// Until the retained message on `topic` holds `text`; false on the time limit.
bool waitForRetained(int port, const QString &topic, const QByteArray &text)
{
    QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        QProcess sub;
        sub.start(QString::fromUtf8(MOSQUITTO_SUB),
                  {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(port), u"-t"_s, topic,
                   u"-C"_s, u"1"_s, u"-W"_s, u"1"_s, u"--retained-only"_s});
        if (sub.waitForFinished(kWaitMs) && sub.readAllStandardOutput().contains(text))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// Bus a on the simulator's com1; bus b on a device that is not there.
QString buses(SimFixture &sim)
{
    return QStringLiteral("[a]\nline=%1\n[b]\nline=%2/no-such-device\n")
        .arg(sim.port(1), sim.portDir());
}

QString busUrl(int port, const QString &bus)
{
    return QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(port).arg(bus);
}

} // namespace

class TestMqttLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commands_data();
    void commands();
    void notOpened_data();
    void notOpened();
};

void TestMqttLine::initTestCase()
{
    for (const char *program : {MOSQUITTO_BROKER, MOSQUITTO_SUB})
        if (!QFileInfo(QString::fromUtf8(program)).isExecutable())
            QSKIP("Debian's mosquitto and mosquitto-clients are not both installed");
}

void TestMqttLine::commands_data()
{
    QTest::addColumn<bool>("pinned"); // as port 7, the URL the first line of its pin
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("reply");

    // Motor 010203 at position 0.
    QTest::newRow("read-position")
        << false << QStringList{u"--address"_s, u"010203"_s, u"read-position"_s}
        << u"03 02 01 00 01 02 09"_s << u"03 02 01 00 00 06"_s;
    QTest::newRow("proportional to 100")
        << false
        << QStringList{u"--address"_s, u"010203"_s, u"--count"_s, u"100"_s, u"proportional"_s}
        << u"03 02 01 04 01 64 6F"_s << u"03 02 01 04 64 6E"_s;
    QTest::newRow("the broadcast read-address") << false << QStringList{u"read-address"_s}
                                                << u"00 00 00 20 01 02 23"_s
                                                << u"03 02 01 20 00 26"_s;
    QTest::newRow("read-position on a pinned port")
        << true << QStringList{u"--address"_s, u"010203"_s, u"read-position"_s}
        << u"03 02 01 00 01 02 09"_s << u"03 02 01 00 00 06"_s;
}

// The frame motor485ctl builds is the one frame the simulator receives, and
// the motor's reply is the one motor485ctl prints.
void TestMqttLine::commands()
{
    QFETCH(bool, pinned);
    QFETCH(QStringList, args);
    QFETCH(QString, sent);
    QFETCH(QString, reply);

    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), buses(sim));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")"));

    QStringList line{u"--device"_s, busUrl(broker.port(), u"a"_s)};
    if (pinned) {
        writeFile(sim.port(7), (busUrl(broker.port(), u"a"_s) + u"\n"_s).toUtf8());
        line = QStringList{u"--port"_s, u"7"_s};
    }
    const CtlRun run = runCtl(sim.portDir(), line + args);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(sent + u" -> "_s + reply), qPrintable(run.out));
    QCOMPARE(sim.framesReceived(), QStringList{sent});
}

void TestMqttLine::notOpened_data()
{
    enum Gateway { Running, Stopped, Killed, NoBroker };
    QTest::addColumn<QString>("bus");
    QTest::addColumn<int>("gateway");
    QTest::addColumn<QString>("failure"); // its stable name
    QTest::addColumn<QString>("reason");  // a part of the English text

    QTest::newRow("no broker") << u"a"_s << int(NoBroker) << u"broker-unreachable"_s
                               << u"cannot be reached: cannot connect"_s;
    QTest::newRow("a bus the gateway does not have")
        << u"zz"_s << int(Running) << u"bus-unknown"_s << u"has no bus zz"_s;
    QTest::newRow("a bus whose line does not open")
        << u"b"_s << int(Running) << u"bus-offline"_s
        << u"bus b of the gateway is offline: device "_s;
    QTest::newRow("the gateway stopped")
        << u"a"_s << int(Stopped) << u"gateway-offline"_s << u"no gateway is online"_s;
    QTest::newRow("the gateway killed: its last will")
        << u"a"_s << int(Killed) << u"gateway-offline"_s << u"no gateway is online"_s;
}

// Status 3, the failure by its stable name, and the reason, for a bus
// behind a gateway that cannot serve; nothing reaches the simulator.
void TestMqttLine::notOpened()
{
    enum Gateway { Running, Stopped, Killed, NoBroker };
    QFETCH(QString, bus);
    QFETCH(int, gateway);
    QFETCH(QString, failure);
    QFETCH(QString, reason);

    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess process(broker.port(), buses(sim));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")"));
    QVERIFY(waitForRetained(broker.port(), u"motor485/b/state"_s, R"("state":"offline")"));
    int port = broker.port();
    if (gateway == Stopped) {
        process.terminate();
        QVERIFY(process.waitForFinished(kWaitMs));
    } else if (gateway == Killed) {
        ::kill(pid_t(process.processId()), SIGKILL);
        QVERIFY(process.waitForFinished(kWaitMs));
    } else if (gateway == NoBroker) {
        port = freePort();
    }
    if (gateway == Stopped || gateway == Killed)
        QVERIFY(waitForRetained(broker.port(), u"motor485/bridge/state"_s, R"("state":"offline")"));

    const CtlRun run = runCtl(sim.portDir(), {u"--json"_s, u"--device"_s, busUrl(port, bus),
                                              u"--address"_s, u"010203"_s, u"read-position"_s});
    QCOMPARE(run.status, 3);
    const QJsonObject said = QJsonDocument::fromJson(run.out.toUtf8()).object();
    QCOMPARE(said[u"event"_s].toString(), u"not-opened"_s);
    QCOMPARE(said[u"failure"_s].toString(), failure);
    QVERIFY2(said[u"reason"_s].toString().contains(reason), qPrintable(run.out));
    QVERIFY2(run.err.contains(reason), qPrintable(run.err));
    QCOMPARE(sim.framesReceived(), QStringList());
}

QTEST_GUILESS_MAIN(TestMqttLine)
#include "test_mqtt_line.moc"
