// The real window (offscreen) on a port pinned to a bus behind the real
// motor485-gateway, while motor485ctl polls read-position on the same bus
// through the same gateway: every command the window sends reaches the
// simulator and its reply comes back to the window's own receiver, and every
// poll of motor485ctl is answered. And a window pinned to a bus the gateway
// does not serve says why in the status line's tooltip.
#include "tests/gateway/gateway_fixture.h"
#include "tests/gui/window_fixture.h"
#include "tests/sim/sim_process.h"

#include <QApplication>
#include <QProcess>

#include <algorithm>
#include <csignal>

using namespace gateway_fixture;

namespace {

// Until the retained message on `topic` holds `text`; false on the time limit.
bool waitForRetained(int port, const QString &topic, const QByteArray &text)
{
    QDeadlineTimer deadline(kWaitMs);
    while (!deadline.hasExpired()) {
        QProcess sub;
        sub.start(QString::fromUtf8(MOSQUITTO_SUB),
                  {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(port), u"-t"_s, topic, u"-C"_s,
                   u"1"_s, u"-W"_s, u"1"_s, u"--retained-only"_s});
        if (sub.waitForFinished(kWaitMs) && sub.readAllStandardOutput().contains(text))
            return true;
        QThread::msleep(50);
    }
    return false;
}

} // namespace

class TestWindowGateway : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void windowAndCtlShareTheBus();
    void busOfflineInTheTooltip();
};

void TestWindowGateway::initTestCase()
{
    for (const char *program : {MOSQUITTO_BROKER, MOSQUITTO_SUB})
        if (!QFileInfo(QString::fromUtf8(program)).isExecutable())
            QSKIP("Debian's mosquitto and mosquitto-clients are not both installed");
}

void TestWindowGateway::windowAndCtlShareTheBus()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(QString::fromUtf8(MOTOR485_SIM_PATH),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), u"[a]\nline=%1\n"_s.arg(sim.port(1)));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")"));
    const QString url = u"mqtt://127.0.0.1:%1/a"_s.arg(broker.port());

    WindowFixture f;
    writeFile(f.portDir.filePath(u"com3"_s), (url + u"\n"_s).toUtf8());
    f.writePortFile("3");
    f.start();
    QCOMPARE(f.child<QLabel>(u"标签_端口选择"_s)->text(), u"串口 3 启动成功！"_s);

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
    const QStringList frames = sim.framesReceived();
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
    QCOMPARE(status->text(), u"串口 3 启动失败，请重新选择！"_s);
    QVERIFY2(status->toolTip().startsWith(u"网关的总线 b 已离线：device "_s),
             qPrintable(status->toolTip()));
}

QTEST_MAIN(TestWindowGateway)
#include "test_window_gateway.moc"
