// Runs inside the bed's guest, on Debian's own kernel: the real SerialLink and
// the real window against the 8250 UART (ttyS1) and the FTDI adapter
// (ttyUSB0), each with a simulated motor behind it on the host. The host pulls
// and plugs back the adapter when asked on the console.
#include "protocol/command_frame.h"
#include "serial/port_naming.h"
#include "serial/serial_link.h"
#include "tests/gui/window_fixture.h"
#include "tests/serial/process_cpu.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <cstdio>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kReplyWaitMs = 3000;
constexpr int kNodeWaitMs = 20000;
constexpr int kDialoutGid = 20; // Debian's fixed id of the dialout group
// A link that kept a dead descriptor open would spin on its read notifier.
constexpr double kMaxIdleCpuShare = 0.2;
constexpr int kIdleWatchMs = 1000;

const DeviceAddress kUsbMotor{0x0C, 0x0B, 0x0A}; // 0A0B0C, behind ttyUSB0

// Share of one core this process used while the event loop ran for `ms`.
double cpuShareWhileIdle(int ms)
{
    const double before = cpuSeconds();
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(ms);
    return (cpuSeconds() - before) / (double(clock.elapsed()) / 1000.0);
}

// The host watches the console for these lines.
void askHost(const char *what)
{
    std::printf("HIL-REQUEST %s\n", what);
    std::fflush(stdout);
}

// As udev leaves a serial node: root:dialout, 0660.
bool nodeReady(const QString &path)
{
    struct stat info
    {
    };
    return ::stat(path.toLocal8Bit().constData(), &info) == 0 && info.st_uid == 0 &&
           info.st_gid == kDialoutGid && (info.st_mode & 0777) == 0660;
}

QString firstUsbNode()
{
    const QStringList nodes = QDir(u"/dev"_s).entryList({u"ttyUSB*"_s}, QDir::System);
    return nodes.isEmpty() ? QString() : u"/dev/"_s + nodes.first();
}

QByteArray frameBytes(const CommandFrame &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.bytes.data()), int(frame.bytes.size()));
}

struct Step
{
    CommandCode code;
    std::uint8_t count;
    std::uint8_t position; // the motor's position in its reply
};

// Every command once, in an order whose replies tell each apart.
const Step kSteps[] = {
    {CommandCode::FullSpeedClose, 0, 0},
    {CommandCode::Open, 2, 2},
    {CommandCode::Close, 1, 1},
    {CommandCode::Stop, 9, 1},
    {CommandCode::FullSpeedOpen, 0, 255},
    {CommandCode::Proportional, 7, 7},
    {CommandCode::ReadPosition, 0, 7},
    {CommandCode::ReadAddress, 0, 7},
    {CommandCode::Pair, 3, 7},
};

} // namespace

class TestHilGuest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void numbering();
    void commandsThroughLink_data();
    void commandsThroughLink();
    void window_data();
    void window();
    void diagnose_data();
    void diagnose();
    void unplugWhileOpen();
    void unplugWhileWriting();
    void outsiderIsRefused();

private:
    static void addDriverRows();
};

void TestHilGuest::initTestCase()
{
    // Outside the bed these tests mean nothing: no UART and adapter to test.
    if (!QFileInfo::exists(u"/dev/ttyUSB0"_s) || !QFileInfo::exists(u"/dev/ttyS1"_s))
        QSKIP("not inside the bed's guest");
    qunsetenv("MOTOR485_PORT_DIR");
}

void TestHilGuest::numbering()
{
    // ttyS2 and ttyS3 exist but have no UART behind them.
    const PortNamingPlaces places = portNamingFromEnvironment();
    QCOMPARE(deviceForPort(1, places), u"/dev/ttyS0"_s);
    QCOMPARE(deviceForPort(2, places), u"/dev/ttyS1"_s);
    QCOMPARE(deviceForPort(3, places), u"/dev/ttyUSB0"_s);
    QCOMPARE(deviceForPort(4, places), QString());
}

void TestHilGuest::addDriverRows()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QByteArray>("motor"); // A1 A2 A3
    QTest::newRow("8250 ttyS1") << 2 << QByteArray("\x03\x02\x01", 3);
    QTest::newRow("ftdi_sio ttyUSB0") << 3 << QByteArray("\x0C\x0B\x0A", 3);
}

void TestHilGuest::commandsThroughLink_data()
{
    addDriverRows();
}

void TestHilGuest::commandsThroughLink()
{
    QFETCH(int, port);
    QFETCH(QByteArray, motor);
    const DeviceAddress address{std::uint8_t(motor[0]), std::uint8_t(motor[1]),
                                std::uint8_t(motor[2])};

    SerialLink link;
    QByteArray received;
    connect(&link, &SerialLink::byteReceived, this, [&](quint8 b) { received.append(char(b)); });
    link.setPortNumber(port);
    QCOMPARE(link.start(), 1);

    for (const Step &step : kSteps) {
        const bool broadcast = step.code == CommandCode::ReadAddress;
        const CommandFrame frame =
            buildCommandFrame(broadcast ? DeviceAddress{} : address, step.code, 1, step.count);
        received.clear();
        QElapsedTimer clock;
        clock.start();
        for (std::uint8_t byte : frame.bytes)
            QVERIFY2(link.writeByte(byte), qPrintable(frameBytes(frame).toHex(' ')));
        qInfo("frame %s written in %.2f ms", frameBytes(frame).toHex(' ').constData(),
              double(clock.nsecsElapsed()) / 1e6);

        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 6, kReplyWaitMs);
        std::uint8_t sum = 0;
        for (int i = 0; i < 5; ++i)
            sum = std::uint8_t(sum + std::uint8_t(received[i]));
        QCOMPARE(received.left(3), motor);
        QCOMPARE(std::uint8_t(received[3]), std::uint8_t(step.code));
        QCOMPARE(std::uint8_t(received[4]), step.position);
        QCOMPARE(std::uint8_t(received[5]), sum);
    }
}

void TestHilGuest::window_data()
{
    addDriverRows();
}

void TestHilGuest::window()
{
    QFETCH(int, port);
    QFETCH(QByteArray, motor);
    const QString address =
        formatAddressBytes(std::uint8_t(motor[0]), std::uint8_t(motor[1]), std::uint8_t(motor[2]));
    WindowFixture f;
    qunsetenv("MOTOR485_PORT_DIR");
    f.writePortFile(QByteArray::number(port));
    f.start();
    QCOMPARE(f.child<QLabel>(u"标签_端口选择"_s)->text(), u"串口 %1 启动成功！"_s.arg(port));

    f.field(u"编辑框_目标地址"_s)->setText(address);
    QTest::mouseClick(f.button(u"按钮_全速开"_s), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(f.field(u"编辑框_实际位置"_s)->text(), u"255"_s, kReplyWaitMs);
    QCOMPARE(f.field(u"编辑框_通读地址"_s)->text(), address);
    QTest::mouseClick(f.button(u"按钮_全速关"_s), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(f.field(u"编辑框_实际位置"_s)->text(), u"0"_s, kReplyWaitMs);
}

void TestHilGuest::diagnose_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("driver");
    QTest::addColumn<QString>("latencyFile"); // empty: the driver has no latency timer
    QTest::addColumn<int>("latencyMs");       // as the bed set it
    QTest::newRow("8250 ttyS1") << 2 << u"010203"_s << u"8250"_s << QString() << -1;
    QTest::newRow("ftdi_sio ttyUSB0") << 3 << u"0A0B0C"_s << u"ftdi_sio"_s
                                      << u"/sys/bus/usb-serial/devices/ttyUSB0/latency_timer"_s << 16;
}

// motor485ctl diagnose as an operator runs it on each driver: it names the
// driver, reads the adapter's latency timer through the kernel (set to the
// usual 16 ms by the bed), advises lowering it, and finds the motor.
void TestHilGuest::diagnose()
{
    QFETCH(int, port);
    QFETCH(QString, address);
    QFETCH(QString, driver);
    QFETCH(QString, latencyFile);
    QFETCH(int, latencyMs);
    const QString ctl = qEnvironmentVariable("MOTOR485CTL");
    if (ctl.isEmpty())
        QSKIP("the bed was started without motor485ctl (--ctl)");

    QProcess process;
    process.start(ctl, {u"--port"_s, QString::number(port), u"--address"_s, address, u"--json"_s,
                        u"diagnose"_s});
    QVERIFY(process.waitForFinished(10000));
    const QByteArray out = process.readAllStandardOutput();
    qInfo("%s", out.trimmed().constData());
    QCOMPARE(process.exitCode(), 0);
    const QJsonObject report = QJsonDocument::fromJson(out).object();
    QCOMPARE(report[u"verdict"_s].toString(), u"ok"_s);
    QCOMPARE(report[u"address"_s].toString(), address);
    QCOMPARE(report[u"driver"_s].toString(), driver);
    if (latencyFile.isEmpty()) {
        QVERIFY(!report.contains(u"latency_timer_ms"_s));
        return;
    }
    QFile file(latencyFile);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(latencyFile));
    QCOMPARE(file.readAll().trimmed().toInt(), latencyMs);
    QCOMPARE(report[u"latency_timer_ms"_s].toInt(-1), latencyMs);
    const QStringList advice = report[u"advice"_s].toVariant().toStringList();
    QVERIFY2(std::any_of(advice.begin(), advice.end(),
                         [&](const QString &line) { return line.contains(u"echo 1 > "_s + latencyFile); }),
             qPrintable(advice.join(u"; "_s)));
}

// The operator's view: the adapter is pulled while the window has it open,
// then plugged back, and a port step reaches it again.
void TestHilGuest::unplugWhileOpen()
{
    WindowFixture f;
    qunsetenv("MOTOR485_PORT_DIR");
    f.writePortFile("3");
    f.start();
    QCOMPARE(f.child<QLabel>(u"标签_端口选择"_s)->text(), u"串口 3 启动成功！"_s);

    askHost("unplug");
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(u"/dev/ttyUSB0"_s), kNodeWaitMs);
    const double share = cpuShareWhileIdle(kIdleWatchMs);
    qInfo("after the unplug the idle window used %.1f %% of a core", share * 100);
    QVERIFY2(share < kMaxIdleCpuShare, qPrintable(QString::number(share)));
    QTest::mouseClick(f.button(u"按钮_开"_s), Qt::LeftButton); // writes nothing, breaks nothing

    askHost("plug");
    QTRY_VERIFY_WITH_TIMEOUT(!firstUsbNode().isEmpty() && nodeReady(firstUsbNode()), kNodeWaitMs);
    qInfo("the adapter came back as %s", qPrintable(firstUsbNode()));
    QTest::mousePress(f.button(u"按钮_COM减"_s), Qt::LeftButton);
    QTest::mouseRelease(f.button(u"按钮_COM减"_s), Qt::LeftButton);
    QTest::mousePress(f.button(u"按钮_COM加"_s), Qt::LeftButton);
    QTest::mouseRelease(f.button(u"按钮_COM加"_s), Qt::LeftButton);
    QCOMPARE(f.child<QLabel>(u"标签_端口选择"_s)->text(), u"串口 3 启动成功！"_s);

    f.field(u"编辑框_目标地址"_s)->setText(u"0A0B0C"_s);
    QTest::mouseClick(f.button(u"按钮_全速开"_s), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(f.field(u"编辑框_通读地址"_s)->text(), u"0A0B0C"_s, kReplyWaitMs);
    QCOMPARE(f.field(u"编辑框_实际位置"_s)->text(), u"255"_s);
}

// Pulled in the middle of a stream of frames: writes start failing, the link
// closes itself, nothing spins, and the next start opens the adapter again.
void TestHilGuest::unplugWhileWriting()
{
    SerialLink link;
    link.setPortNumber(3);
    QCOMPARE(link.start(), 1);
    const CommandFrame frame = buildCommandFrame(kUsbMotor, CommandCode::Stop, 1, 2);

    askHost("unplug");
    QElapsedTimer clock;
    clock.start();
    int frames = 0;
    bool failed = false;
    while (!failed && clock.elapsed() < kNodeWaitMs) {
        for (std::uint8_t byte : frame.bytes) {
            if (!link.writeByte(byte)) {
                failed = true;
                break;
            }
        }
        ++frames;
        QCoreApplication::processEvents();
    }
    qInfo("%d frames went out before a write failed, %lld ms after the request", frames,
          clock.elapsed());
    QVERIFY(failed);
    QTRY_VERIFY_WITH_TIMEOUT(!link.isOpen(), kNodeWaitMs);
    QVERIFY(!link.writeByte(0x55));
    const double share = cpuShareWhileIdle(kIdleWatchMs);
    qInfo("after the unplug the idle link used %.1f %% of a core", share * 100);
    QVERIFY2(share < kMaxIdleCpuShare, qPrintable(QString::number(share)));

    askHost("plug");
    QTRY_VERIFY_WITH_TIMEOUT(!firstUsbNode().isEmpty() && nodeReady(firstUsbNode()), kNodeWaitMs);
    QCOMPARE(link.start(), 1);
    QByteArray received;
    connect(&link, &SerialLink::byteReceived, this, [&](quint8 b) { received.append(char(b)); });
    for (std::uint8_t byte : frame.bytes)
        QVERIFY(link.writeByte(byte));
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 6, kReplyWaitMs);
    QCOMPARE(received.left(3), QByteArray("\x0C\x0B\x0A", 3));
}

// Run as a user outside dialout: the kernel refuses the node, and the reason
// names the group to join.
void TestHilGuest::outsiderIsRefused()
{
    QVERIFY(::getuid() != 0);
    gid_t groups[64];
    const int count = ::getgroups(64, groups);
    QVERIFY(std::find(groups, groups + count, gid_t(kDialoutGid)) == groups + count);

    SerialLink link;
    link.setPortNumber(3);
    QCOMPARE(link.start(), 0);
    const LineFailure failure = link.startFailure();
    qInfo("failure: %s", qPrintable(englishText(failure)));
    QCOMPARE(failure.kind, LineFailure::Kind::NoPermission);
    QCOMPARE(failure.group, u"dialout"_s); // joining it would help
    QVERIFY2(windowText(failure).contains(u"usermod"_s), qPrintable(windowText(failure)));
}

QTEST_MAIN(TestHilGuest)
#include "hil_guest.moc"
