// The serial device vanishes while the port is open (a USB adapter pulled) and
// comes back under the same port number: the program does not spin while it is
// gone, and a port step reaches the new device.
#include "serial/serial_link.h"
#include "tests/gui/window_fixture.h"
#include "tests/serial/process_cpu.h"

#include <QElapsedTimer>
#include <sys/resource.h>

namespace {

// Qt 6.4 reports a vanished device from its read notifier again and again; a
// link that kept the port open would burn a whole core here.
constexpr double kMaxIdleCpuShare = 0.2;
constexpr int kIdleWatchMs = 1000;

} // namespace

class TestDeviceLoss : public QObject
{
    Q_OBJECT

private slots:
    void lostAndBack_data();
    void lostAndBack();
};

void TestDeviceLoss::lostAndBack_data()
{
    QTest::addColumn<QByteArray>("sentBeforeLoss"); // delivered, then the device goes
    QTest::addColumn<QByteArray>("frameAfter");     // 按钮_开 on the device that came back
    QTest::newRow("idle line") << QByteArray() << QByteArray::fromHex("0302011101021a");
    QTest::newRow("half a reply") << QByteArray::fromHex("010203")
                                  << QByteArray::fromHex("0302011101021a");
    // The reply shows address 030201 and value 42, which the next command carries.
    QTest::newRow("a whole reply")
        << QByteArray::fromHex("010203112a41") << QByteArray::fromHex("01020311012a42");
}

void TestDeviceLoss::lostAndBack()
{
    QFETCH(QByteArray, sentBeforeLoss);
    QFETCH(QByteArray, frameAfter);

    int delivered = 0; // outlives the window, whose link counts into it
    WindowFixture f;
    auto gone = std::make_unique<PseudoTerminal>();
    QVERIFY(gone->isValid());
    f.linkPort(1, *gone);
    f.writePortFile("1");
    MainWindow &w = f.start();
    auto *status = f.child<QLabel>(u"标签_端口选择"_s);
    QCOMPARE(status->text(), u"串口 1 启动成功！"_s);

    connect(&w.serialLink(), &SerialLink::byteReceived, [&] { ++delivered; });
    QVERIFY(gone->send(sentBeforeLoss));
    QTRY_COMPARE(delivered, sentBeforeLoss.size());
    const QString goneDevice = gone->slavePath();
    gone.reset(); // closes the master: reads on the open slave now fail

    QTRY_VERIFY(!w.serialLink().isOpen());
    const double cpuBefore = cpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(kIdleWatchMs); // the event loop runs, timers tick
    const double share = (cpuSeconds() - cpuBefore) / (double(wall.elapsed()) / 1000.0);
    QVERIFY2(share < kMaxIdleCpuShare,
             qPrintable(u"CPU share %1 while the device is gone"_s.arg(share)));
    QCOMPARE(status->text(), u"串口 1 启动成功！"_s); // the status line waits for a step
    QCOMPARE(status->toolTip(), u"串口设备 %1 已断开"_s.arg(goneDevice)); // its tooltip says why

    PseudoTerminal back;
    QVERIFY(back.isValid());
    QVERIFY(QFile::remove(f.portDir.filePath(u"com1"_s)));
    f.linkPort(1, back);

    QTest::mouseClick(f.button(u"按钮_COM加"_s), Qt::LeftButton);
    QCOMPARE(status->text(), u"串口 2 启动失败，请重新选择！"_s);
    QTest::mouseClick(f.button(u"按钮_COM减"_s), Qt::LeftButton);
    QCOMPARE(status->text(), u"串口 1 启动成功！"_s);
    QCOMPARE(status->toolTip(), QString());
    QCOMPARE(w.serialLink().devicePath(), back.slavePath());

    QTest::mouseClick(f.button(u"按钮_开"_s), Qt::LeftButton);
    QCOMPARE(back.takeReceived(7), frameAfter);
}

QTEST_MAIN(TestDeviceLoss)
#include "test_device_loss.moc"
