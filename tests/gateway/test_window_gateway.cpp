// The real window (offscreen) on a port pinned to a bus behind the real
// motor485-gateway, while motor485ctl polls read-position on the same bus
// through the same gateway: every command the window sends reaches the
// simulator and its reply comes back to the window's own receiver, and every
// poll of motor485ctl is answered. A window pinned to a bus the gateway
// does not serve says why in the status line's tooltip; so does one whose
// gateway stops under it, and a port step after the gateway is back works
// again.
#include "bus/command_runner.h"
#include "serial/serial_link.h"
#include "tests/gateway/gateway_fixture.h"
#include "tests/gui/window_fixture.h"
#include "tests/sim/sim_process.h"

#include <QApplication>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>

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

// When the simulator received each frame, in ms, from its monitor's "RX" lines.
QList<int> receivedAtMs(SimFixture &sim)
{
    static const QRegularExpression rx(u"^(\\d+)\\.(\\d{3}) RX "_s);
    QList<int> times;
    for (const QString &line : sim.frameLines())
        if (const auto m = rx.match(line); m.hasMatch())
            times << m.captured(1).toInt() * 1000 + m.captured(2).toInt();
    return times;
}

bool writeFrame(SerialLink &link, const QByteArray &frame)
{
    bool sent = true;
    for (const char byte : frame)
        sent = sent && link.writeByte(std::uint8_t(byte));
    return sent;
}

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
    void nextFrame_data();
    void nextFrame();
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

void TestWindowGateway::nextFrame_data()
{
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<bool>("sameClient"); // the next frame from the first's client
    QTest::addColumn<bool>("atOnce");     // it reaches the bus before the quiet is over

    const QByteArray stop = QByteArray::fromHex("0302015501025E");
    QTest::newRow("the same client, after its motor's reply") << stop << true << true;
    QTest::newRow("another client waits for the quiet") << stop << false << false;
    // Every motor may answer it: the quiet is the client's too.
    QTest::newRow("the same client, after the broadcast")
        << QByteArray::fromHex("00000020010223") << true << false;
}

// Two mqtt:// lines on one bus. The first writes its frame and, once its
// receiver has the reply, the next frame goes out at once, from the same
// line or from the other; the simulator's clock tells how long after the
// first frame the next reached the bus. A frame held for the quiet cannot
// come sooner than the quiet, so "waits" holds on any machine; "at once"
// needs one of the tries to beat the quiet by a clear margin.
void TestWindowGateway::nextFrame()
{
    QFETCH(QByteArray, first);
    QFETCH(bool, sameClient);
    QFETCH(bool, atOnce);

    BusA bus;
    QVERIFY2(bus.broker.isReady(), bus.broker.output().constData());
    QVERIFY2(bus.sim.isReady(), bus.sim.monitor().constData());
    QVERIFY(waitForRetained(bus.broker.port(), u"motor485/a/state"_s, R"("state":"online")"));
    const QString url = u"mqtt://127.0.0.1:%1/a"_s.arg(bus.broker.port());
    SerialLink a;
    SerialLink b;
    for (SerialLink *link : {&a, &b}) {
        link->setDevice(url);
        QCOMPARE(link->start(), 1);
    }
    SerialLink &next = sameClient ? a : b;
    const QByteArray readPosition = QByteArray::fromHex("03020100010209");

    constexpr int kTries = 5;
    for (int i = 0; i < kTries; ++i) {
        int heard = 0;
        int heardNext = 0;
        const int awaited = (sameClient ? 2 : 1) * kStatusFrameBytes;
        // An event loop of its own: QTest's waits sleep between their turns.
        QEventLoop loop;
        QTimer::singleShot(kWaitMs, &loop, &QEventLoop::quit);
        const QMetaObject::Connection firstReply =
            connect(&a, &SerialLink::byteReceived, this, [&](quint8) {
                if (++heard == kStatusFrameBytes)
                    QMetaObject::invokeMethod(
                        &next, [&] { writeFrame(next, readPosition); }, Qt::QueuedConnection);
            });
        const QMetaObject::Connection nextReply = connect(
            &next, &SerialLink::byteReceived, this, [&](quint8) {
                if (++heardNext == awaited)
                    loop.quit();
            });
        QVERIFY(writeFrame(a, first));
        loop.exec();
        QCOMPARE(heardNext, awaited);
        disconnect(firstReply);
        disconnect(nextReply);
        QTest::qWait(3 * kReplyQuietMs); // the bus quiet again before the next try
    }

    const QList<int> times = receivedAtMs(bus.sim);
    QCOMPARE(times.size(), 2 * kTries);
    int soonest = INT_MAX;
    for (int i = 0; i < kTries; ++i)
        soonest = std::min(soonest, times[2 * i + 1] - times[2 * i]);
    if (atOnce)
        QVERIFY2(soonest < kReplyQuietMs / 2, qPrintable(u"soonest %1 ms"_s.arg(soonest)));
    else // the simulator's clock is in whole ms
        QVERIFY2(soonest >= kReplyQuietMs - 1, qPrintable(u"soonest %1 ms"_s.arg(soonest)));
}
