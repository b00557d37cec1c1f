// The real window (offscreen) on a port pinned to a bus behind the real
// motor485-gateway, while motor485ctl polls read-position on the same bus
// through the same gateway: every command the window sends reaches the
// simulator and its reply comes back to the window's own receiver, and every
// poll of motor485ctl is answered. A window pinned to a bus the gateway
// does not serve says why in the status line's tooltip; so does one whose
// gateway stops under it, and a port step after the gateway is back works
// again.
#include "tests/gateway/gateway_fixture.h"
#include "tests/gui/window_fixture.h"
#include "tests/sim/sim_process.h"

#include <QApplication>
#include <QProcess>

#include <algorithm>
#include <csignal>

using namespace gateway_fixture;

namespace {

// The simulator's motor 010203 on its port 1, served as bus "a" by a
// gateway on a broker of the test's own.
struct BusA
{
    Broker broker;
    SimFixture sim{QString::fromUtf8(MOTOR485_SIM_PATH),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s}};
    GatewayProcess gateway{broker.port(), u"[a]\nline=%1\n"_s.arg(sim.port(1))};
};

} // namespace

class TestWindowGateway : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void windowAndCtlShareTheBus();
    void busOfflineInTheTooltip();
    void gatewayBackAfterAStep_data();
    void gatewayBackAfterAStep();
};

void TestWindowGateway::initTestCase()
{
    for (const char *program : {MOSQUITTO_BROKER, MOSQUITTO_SUB})
        if (!QFileInfo(QString::fromUtf8(program)).isExecutable())
            QSKIP("Debian's mosquitto and mosquitto-clients are not both installed");
}

void TestWindowGateway::windowAndCtlShareTheBus()
{
    BusA bus;
    QVERIFY2(bus.broker.isReady(), bus.broker.output().constData());
    QVERIFY2(bus.sim.isReady(), bus.sim.monitor().constData());
    QVERIFY(waitForRetained(bus.broker.port(), u"motor485/a/state"_s, R"("state":"online")"));
    const QString url = u"mqtt://127.0.0.1:%1/a"_s.arg(bus.broker.port());

    WindowFixture f;
    writeFile(f.portDir.filePath(u"com3"_s), (url + u"\n"_s).toUtf8());
    f.writePortFile("3");
    f.start();
    // The broker is reached off the window's thread: the status line tells once it has.
    QTRY_COMPARE_WITH_TIMEOUT(f.child<QLabel>(u"标签_端口选择"_s)->text(), u"串口 3 启动成功！"_s, kWaitMs);

    QProcess ctl;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"MOTOR485_PORT_DIR"_s, f.portDir.path());
    ctl.setProcessEnvironment(env);
    ctl.start(QString::fromUtf8(MOTOR485_CTL_PATH),
              {u"--device"_s, url, u"--address"_s, u"010203"_s, u"--repeat"_s, u"100000"_s,
               u"--interval"_s, u"10"_s, u"read-position"_s});
    QByteArray polls;
    QDeadlineTimer first(kWaitMs);
    while (!polls.contains("-> 03 02 01 00") && !first.hasExpired() &&
           ctl.state() != QProcess::NotRunning) {
        ctl.waitForReadyRead(50);
        polls += ctl.readAllStandardOutput();
    }
    QVERIFY2(polls.contains("-> 03 02 01 00"), polls.constData());

    const QStringList buttons{u"按钮_开"_s, u"按钮_停"_s, u"按钮_关"_s, u"按钮_全速开"_s,
                              u"按钮_全速关"_s};
    for (const QString &name : buttons) {
        // The copy of the address that only a valid reply writes.
        f.field(u"编辑框_通读地址"_s)->clear();
        QVERIFY2(ctl.state() == QProcess::Running, "motor485ctl ended before the window was done");
        QTest::mouseClick(f.button(name), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(f.field(u"编辑框_通读地址"_s)->text(), u"010203"_s, kWaitMs);
    }
    // Its polls ran all along; stopped as Ctrl-C stops it.
    QVERIFY(ctl.state() == QProcess::Running);
    ::kill(pid_t(ctl.processId()), SIGINT);
    QVERIFY(ctl.waitForFinished(kWaitMs));
    polls += ctl.readAllStandardOutput();
    const qsizetype answered = polls.count("-> 03 02 01 00");
    QVERIFY2(answered > 0, polls.right(2000).constData());

    // Every frame of both, each once, as their writers built them.
    const QStringList frames = bus.sim.framesReceived();
    const auto sentWith = [&](const char *code) {
        return int(std::count_if(frames.begin(), frames.end(), [&](const QString &frame) {
            return frame.startsWith(u"03 02 01"_s + QLatin1String(code));
        }));
    };
    // Each poll answered: the last may have been cut short by the Ctrl-C.
    QVERIFY2(sentWith(" 00 ") - answered <= 1, polls.right(2000).constData());
    for (const char *code : {" 11 ", " 55 ", " 33 ", " 1E ", " 3C "})
        QCOMPARE(sentWith(code), 1);
    QCOMPARE(frames.size(), sentWith(" 00 ") + int(buttons.size()));
}

void TestWindowGateway::busOfflineInTheTooltip()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    QTemporaryDir nowhere;
    GatewayProcess gateway(broker.port(),
                           u"[b]\nline=%1\n"_s.arg(nowhere.filePath(u"no-such-device"_s)));
    QVERIFY(waitForRetained(broker.port(), u"motor485/b/state"_s, R"("state":"offline")"));

    WindowFixture f;
    writeFile(f.portDir.filePath(u"com3"_s),
              u"mqtt://127.0.0.1:%1/b\n"_s.arg(broker.port()).toUtf8());
    f.writePortFile("3");
    f.start();
    const QLabel *status = f.child<QLabel>(u"标签_端口选择"_s);
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), u"串口 3 启动失败，请重新选择！"_s, kWaitMs);
    QVERIFY2(status->toolTip().startsWith(u"网关的总线 b 已离线：device "_s),
             qPrintable(status->toolTip()));
}

void TestWindowGateway::gatewayBackAfterAStep_data()
{
    QTest::addColumn<int>("stopSignal");
    // A clean stop closes the bus itself and then says the bridge is offline;
    // a killed gateway leaves the bus's state as it was, and the broker
    // publishes its last will. The window tells both the same way.
    QTest::newRow("stopped (SIGTERM)") << int(SIGTERM);
    QTest::newRow("killed (SIGKILL), its last will") << int(SIGKILL);
}

void TestWindowGateway::gatewayBackAfterAStep()
{
    QFETCH(int, stopSignal);
    BusA bus;
    QVERIFY2(bus.broker.isReady(), bus.broker.output().constData());
    QVERIFY2(bus.sim.isReady(), bus.sim.monitor().constData());
    // The bridge first: after a kill the bus's retained state still says online.
    const auto online = [&] {
        return waitForRetained(bus.broker.port(), u"motor485/bridge/state"_s,
                               R"("state":"online")") &&
               waitForRetained(bus.broker.port(), u"motor485/a/state"_s, R"("state":"online")");
    };
    QVERIFY(online());

    WindowFixture f;
    writeFile(f.portDir.filePath(u"com3"_s),
              u"mqtt://127.0.0.1:%1/a\n"_s.arg(bus.broker.port()).toUtf8());
    f.writePortFile("3");
    MainWindow &w = f.start();
    const QLabel *status = f.child<QLabel>(u"标签_端口选择"_s);
    QLineEdit *readBack = f.field(u"编辑框_通读地址"_s); // only a valid reply writes it
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), u"串口 3 启动成功！"_s, kWaitMs);
    readBack->clear();
    QTest::mouseClick(f.button(u"按钮_停"_s), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(readBack->text(), u"010203"_s, kWaitMs);

    QVERIFY(::kill(pid_t(bus.gateway.processId()), stopSignal) == 0);
    QVERIFY(bus.gateway.waitForFinished(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!w.serialLink().isOpen(), kWaitMs);
    QCOMPARE(
        status->toolTip(),
        u"MQTT 服务器 127.0.0.1:%1 上没有在线的网关（主题 motor485/#）"_s.arg(bus.broker.port()));
    QCOMPARE(status->text(), u"串口 3 启动成功！"_s); // the status line waits for a step

    bus.gateway.start(); // the same program on the same configuration
    QVERIFY(online());
    QTest::mouseClick(f.button(u"按钮_COM加"_s), Qt::LeftButton);
    QCOMPARE(status->text(), u"串口 4 启动失败，请重新选择！"_s); // no such port: told at once
    QTest::mouseClick(f.button(u"按钮_COM减"_s), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(status->text(), u"串口 3 启动成功！"_s, kWaitMs);
    QCOMPARE(status->toolTip(), QString());

    for (const QString &name : {u"按钮_开"_s, u"按钮_停"_s, u"按钮_关"_s}) {
        readBack->clear();
        QTest::mouseClick(f.button(name), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(readBack->text(), u"010203"_s, kWaitMs);
    }
    // The one command before the stop and the three after it, each once.
    QStringList codes;
    for (const QString &frame : bus.sim.framesReceived())
        codes << frame.section(u' ', 3, 3);
    QCOMPARE(codes, (QStringList{u"55"_s, u"11"_s, u"55"_s, u"33"_s}));
}

QTEST_MAIN(TestWindowGateway)
#include "test_window_gateway.moc"
