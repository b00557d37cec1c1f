// The port is held by another program when the window starts: the status line
// says so and its tooltip names the holder, commands put nothing on the line,
// the exit road still works, and a step back to the port after it is released
// starts it.
#include "app/program.h"
#include "serial/serial_link.h"
#include "tests/gui/window_fixture.h"

#include <QTimer>

class TestPortHeld : public QObject
{
    Q_OBJECT

private slots:
    void heldAtStart_data();
    void heldAtStart();
};

void TestPortHeld::heldAtStart_data()
{
    QTest::addColumn<bool>("releasedLater");
    QTest::newRow("held throughout") << false;
    QTest::newRow("released, then stepped back to") << true;
}

void TestPortHeld::heldAtStart()
{
    QFETCH(bool, releasedLater);

    WindowFixture f;
    PseudoTerminal pty;
    QVERIFY(pty.isValid());
    f.linkPort(1, pty);
    f.writePortFile("1");
    // The other program: a second link in this process, started first.
    auto holder = std::make_unique<SerialLink>();
    holder->setPortNumber(1);
    QCOMPARE(holder->start(), 1);

    const QString portFile = f.portFile();
    Program program(*f.state, [portFile](ProcessState &s) {
        return std::make_unique<MainWindow>(s, portFile);
    });
    QString statusAtStart, statusAfterStep, whyAtStart, whyAfterStep;
    QByteArray sentWhileHeld, sentAfterStep;
    QTimer::singleShot(50, [&] {
        MainWindow *w = program.window();
        auto button = [w](const QString &name) { return w->findChild<QPushButton *>(name); };
        auto status = [w] { return w->findChild<QLabel *>(u"标签_端口选择"_s)->text(); };
        auto why = [w] { return w->findChild<QLabel *>(u"标签_端口选择"_s)->toolTip(); };
        statusAtStart = status();
        whyAtStart = why();
        QTest::mouseClick(button(u"按钮_开"_s), Qt::LeftButton);
        QTest::mouseClick(button(u"按钮_停"_s), Qt::LeftButton);
        sentWhileHeld = pty.takeReceived(7, 300);
        if (releasedLater) {
            holder.reset();
            QTest::mouseClick(button(u"按钮_COM加"_s), Qt::LeftButton);
            QTest::mouseClick(button(u"按钮_COM减"_s), Qt::LeftButton);
            statusAfterStep = status();
            whyAfterStep = why();
            QTest::mouseClick(button(u"按钮_开"_s), Qt::LeftButton);
            sentAfterStep = pty.takeReceived(7);
        }
        w->close();
    });

    QCOMPARE(program.run(), 0);
    QCOMPARE(program.window(), nullptr);
    QCOMPARE(statusAtStart, u"串口 1 启动失败，请重新选择！"_s);
    QCOMPARE(whyAtStart, pty.slavePath() +
                             u" 正被另一个程序占用（%1，进程号 %2）"_s
                                 .arg(QFileInfo(QCoreApplication::applicationFilePath()).fileName())
                                 .arg(QCoreApplication::applicationPid()));
    QCOMPARE(sentWhileHeld, QByteArray());
    if (releasedLater) {
        QCOMPARE(statusAfterStep, u"串口 1 启动成功！"_s);
        QCOMPARE(whyAfterStep, QString());
        QCOMPARE(sentAfterStep, QByteArray::fromHex("0302011101021a"));
    } else {
        QVERIFY(holder->isOpen()); // the window's failed start took nothing from the holder
    }
    QFile saved(portFile);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), QByteArray("1"));
}

QTEST_MAIN(TestPortHeld)
#include "test_port_held.moc"
