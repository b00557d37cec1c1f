// Commands from buttons and letter keys, and motor replies, through a real
// pseudo-terminal behind port 1.
#include "window_fixture.h"

#include "serial/serial_link.h"

#include <QElapsedTimer>
#include <QTimer>

namespace {

// Builds the seven bytes of a command: three address bytes, the code, 1, 2 and a checksum. The
// default address is the window's starting text 010203 with its bytes in reverse order. The 1 and
// 2 match the starting texts of 编辑框_目标位置 and 编辑框_实际位置, so a test that changes those fields can't
// use this helper as it stands.
QByteArray frameFor(int code, const QByteArray &address = QByteArray::fromHex("030201"))
{
    QByteArray frame = address;
    frame.append(char(code)).append(char(1)).append(char(2));
    // The checksum is the low byte of the sum of the six bytes before it. For code 0x11 that is
    // 3+2+1+17+1+2 = 26, so the frame ends in 1a, as the literal in the 开 row of clicks_data()
    // does. The cast keeps bytes from 0x80 up from counting as negative where char is signed.
    int sum = 0;
    for (char b : frame)
        sum += quint8(b);
    return frame.append(char(sum & 0xFF));
}

} // namespace

// Each test gets a new window and a new terminal from init(), so no pending bytes, field texts or
// timer state pass from one test to the next. Tests act on the window through its widgets, or on
// the wire through pty, and then look at the other end.
class TestCommands : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void clicks_data();
    void clicks();
    void disabledButtonsNeverClick();
    void shortcuts_data();
    void shortcuts();
    void autoRepeatReleaseIgnored();
    void replyShownAndFlashed();
    void badChecksumChangesNothing();
    void halfReplyDroppedAfterSilence();
    void idleTimerRestsUntilAByte();
    void halfReplyAfterRestDropped();
    void splitFrameAfterRestAssembled();
    void commandDropsHalfReply();
    void nextCommandCarriesReply();

private:
    // Looked up by object name on each call, because the timer belongs to a window that is
    // replaced for every test.
    QTimer *idleTimer() const { return f->child<QTimer>(u"时钟1"_s); }
    void waitForRest();

    // The order of these two members would destroy pty first, as C++ destroys members in reverse,
    // so cleanup() resets them by hand in the order the tests need.
    std::unique_ptr<WindowFixture> f;
    std::unique_ptr<PseudoTerminal> pty;
};

void TestCommands::init()
{
    f = std::make_unique<WindowFixture>();
    pty = std::make_unique<PseudoTerminal>();
    QVERIFY(pty->isValid());
    // The link must exist before start(): the window opens its port while starting, and the check
    // below expects it to be open at once.
    f->linkPort(1, *pty);
    f->start();
    QVERIFY(f->window->serialLink().isOpen());
}

void TestCommands::cleanup()
{
    // The window goes first, so that it closes its end while the terminal still exists.
    f.reset();
    pty.reset();
}

void TestCommands::clicks_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QByteArray>("wire");
    // This frame is written out in full rather than built, so the table also checks frameFor()
    // against fixed bytes.
    QTest::newRow("开") << u"按钮_开"_s << QByteArray::fromHex("0302011101021a");
    QTest::newRow("关") << u"按钮_关"_s << frameFor(0x33);
    QTest::newRow("停") << u"按钮_停"_s << frameFor(0x55);
    QTest::newRow("全速开") << u"按钮_全速开"_s << frameFor(0x1E);
    QTest::newRow("全速关") << u"按钮_全速关"_s << frameFor(0x3C);
    QTest::newRow("对码") << u"按钮1"_s << frameFor(0xCC);
}

void TestCommands::clicks()
{
    QFETCH(QString, button);
    QFETCH(QByteArray, wire);
    QTest::mouseClick(f->button(button), Qt::LeftButton);
    QCOMPARE(pty->takeReceived(7).toHex(' '), wire.toHex(' '));
    // A second frame or a stray byte would arrive a little later than the first seven, so the test
    // gives it 30 ms before it looks again.
    QTest::qWait(30);
    QCOMPARE(pty->takeReceived(), QByteArray()); // nothing after the seventh byte
}

void TestCommands::disabledButtonsNeverClick()
{
    // Their controls are visible but disabled, so a click must end in no bytes at all.
    for (const QString &name : {u"按钮_通读地址"_s, u"按钮_比例控制"_s, u"按钮_读当前位置"_s})
        QTest::mouseClick(f->button(name), Qt::LeftButton);
    QTest::qWait(30);
    QCOMPARE(pty->takeReceived(), QByteArray());
}

void TestCommands::shortcuts_data()
{
    // Each row names the widget that has the focus, the key, the expected bytes and the widget
    // focused afterwards. An empty wire means the key must send nothing.
    QTest::addColumn<QString>("focused");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("focusAfter");
    const QByteArray open = frameFor(0x11), stop = frameFor(0x55), close = frameFor(0x33);
    const int none = Qt::NoModifier;
    QTest::newRow("Z") << u"按钮_开"_s << int(Qt::Key_Z) << none << open << u"按钮_开"_s;
    QTest::newRow("C") << u"按钮_开"_s << int(Qt::Key_C) << none << open << u"按钮_开"_s;
    // Modifiers make no difference to a letter key: Z with Shift, Ctrl or Alt sends the same frame
    // as Z alone.
    QTest::newRow("shift Z") << u"按钮_开"_s << int(Qt::Key_Z) << int(Qt::ShiftModifier) << open
                             << u"按钮_开"_s;
    QTest::newRow("ctrl Z") << u"按钮_开"_s << int(Qt::Key_Z) << int(Qt::ControlModifier) << open
                            << u"按钮_开"_s;
    QTest::newRow("alt Z") << u"按钮_开"_s << int(Qt::Key_Z) << int(Qt::AltModifier) << open
                           << u"按钮_开"_s;
    // A letter bound to one of the buttons also moves the focus to that button, wherever among the
    // command and port buttons it was pressed. The rows for A, S and D below send a frame but
    // leave the focus alone.
    QTest::newRow("V on 开") << u"按钮_开"_s << int(Qt::Key_V) << none << stop << u"按钮_停"_s;
    QTest::newRow("X on COM+") << u"按钮_COM加"_s << int(Qt::Key_X) << none << stop << u"按钮_停"_s;
    QTest::newRow("N on COM-") << u"按钮_COM减"_s << int(Qt::Key_N) << none << stop << u"按钮_停"_s;
    QTest::newRow("M") << u"按钮_停"_s << int(Qt::Key_M) << none << close << u"按钮_关"_s;
    QTest::newRow("B") << u"按钮_全速开"_s << int(Qt::Key_B) << none << close << u"按钮_关"_s;
    QTest::newRow("F") << u"按钮_关"_s << int(Qt::Key_F) << none << frameFor(0x1E)
                       << u"按钮_全速开"_s;
    QTest::newRow("G") << u"按钮_关"_s << int(Qt::Key_G) << none << frameFor(0x3C)
                       << u"按钮_全速关"_s;
    // The only row with address 00 00 00, whatever the address field holds. Its checksum is
    // 0x20+1+2 = 0x23.
    QTest::newRow("A broadcast, focus stays")
        << u"按钮_关"_s << int(Qt::Key_A) << none << QByteArray::fromHex("00000020010223")
        << u"按钮_关"_s;
    QTest::newRow("S, focus stays")
        << u"按钮_停"_s << int(Qt::Key_S) << none << frameFor(0x04) << u"按钮_停"_s;
    QTest::newRow("D, focus stays")
        << u"按钮_停"_s << int(Qt::Key_D) << none << frameFor(0x00) << u"按钮_停"_s;
    QTest::newRow("digit") << u"按钮_开"_s << int(Qt::Key_1) << none << QByteArray()
                           << u"按钮_开"_s;
    QTest::newRow("F1") << u"按钮_开"_s << int(Qt::Key_F1) << none << QByteArray() << u"按钮_开"_s;
    QTest::newRow("keypad 5") << u"按钮_开"_s << int(Qt::Key_5) << int(Qt::KeypadModifier)
                              << QByteArray() << u"按钮_开"_s;
    QTest::newRow("unbound letter")
        << u"按钮_开"_s << int(Qt::Key_Q) << none << QByteArray() << u"按钮_开"_s;
    // Letters act as commands only on some widgets: neither 按钮1 nor the address field turns them
    // into frames. In the address field C has to remain an ordinary hex digit.
    QTest::newRow("letter on 对码")
        << u"按钮1"_s << int(Qt::Key_Z) << none << QByteArray() << u"按钮1"_s;
    // Space is the button's own key, so it must lead to one click and not also to a letter
    // command, which would make two frames.
    QTest::newRow("space clicks once")
        << u"按钮_关"_s << int(Qt::Key_Space) << none << close << u"按钮_关"_s;
    QTest::newRow("letter in the address field")
        << u"编辑框_目标地址"_s << int(Qt::Key_C) << none << QByteArray() << u"编辑框_目标地址"_s;
    QTest::newRow("space on COM+ does not step")
        << u"按钮_COM加"_s << int(Qt::Key_Space) << none << QByteArray() << u"按钮_COM加"_s;
}

void TestCommands::shortcuts()
{
    QFETCH(QString, focused);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QByteArray, wire);
    QFETCH(QString, focusAfter);

    QWidget *target = f->child(focused);
    target->setFocus();
    // Without this check a widget that refused the focus would make the focusAfter comparison
    // meaningless.
    QCOMPARE(QApplication::focusWidget(), target);
    // The port caption is kept so that the last line can show that no key stepped the port.
    const QString portCaption = f->child<QLabel>(u"标签_COM"_s)->text();
    QTest::keyClick(target, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(pty->takeReceived(wire.size(), 500).toHex(' '), wire.toHex(' '));
    QTest::qWait(30);
    QCOMPARE(pty->takeReceived(), QByteArray()); // one frame, nothing more
    QCOMPARE(QApplication::focusWidget()->objectName(), focusAfter);
    QCOMPARE(f->child<QLabel>(u"标签_COM"_s)->text(), portCaption);
}

void TestCommands::autoRepeatReleaseIgnored()
{
    QWidget *open = f->button(u"按钮_开"_s);
    open->setFocus();
    for (int i = 0; i < 3; ++i) {
        // A held key arrives as repeated pairs of press and release, flagged as auto-repeat except
        // for the first press. The whole hold, up to the real release below, must send one frame
        // and not three.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Z, Qt::NoModifier, u"z"_s, i > 0);
        QKeyEvent repeatRelease(QEvent::KeyRelease, Qt::Key_Z, Qt::NoModifier, u"z"_s, true);
        QApplication::sendEvent(open, &press);
        QApplication::sendEvent(open, &repeatRelease);
    }
    QTest::keyRelease(open, Qt::Key_Z);
    QCOMPARE(pty->takeReceived(7).toHex(' '), frameFor(0x11).toHex(' '));
    QTest::qWait(30);
    QCOMPARE(pty->takeReceived(), QByteArray());
}

void TestCommands::replyShownAndFlashed()
{
    QLineEdit *value = f->field(u"编辑框_实际位置"_s);
    QLineEdit *address = f->field(u"编辑框_目标地址"_s);
    QLineEdit *readBack = f->field(u"编辑框_通读地址"_s);
    // A reply has six bytes: address, code, value and checksum. Here 1+2+3+0x11+0x2a = 0x41, and
    // the value 0x2a is shown as decimal 42. The address is shown in reverse byte order as 030201,
    // which differs from the starting 010203 and so proves that the field was written.
    QVERIFY(pty->send(QByteArray::fromHex("010203112a41")));
    QTRY_COMPARE(value->text(), u"42"_s);
    QCOMPARE(address->text(), u"030201"_s);
    QCOMPARE(readBack->text(), u"030201"_s);
    // The Disabled colour group is read because 编辑框_通读地址 is a disabled field and is drawn from
    // that group.
    const QColor green(0, 255, 0);
    for (QLineEdit *field : {value, address, readBack})
        QCOMPARE(field->palette().color(QPalette::Disabled, QPalette::Base), green);

    const QColor buttonFace = QApplication::palette().color(QPalette::Button);
    // After the flash the fields take the button colour, not the white that the editable ones
    // start with.
    QTRY_COMPARE_WITH_TIMEOUT(value->palette().color(QPalette::Base), buttonFace, 1000);
    for (QLineEdit *field : {value, address, readBack})
        QCOMPARE(field->palette().color(QPalette::Base), buttonFace);
}

void TestCommands::badChecksumChangesNothing()
{
    // The right checksum would be 41. The bad frame must leave the fields alone and also leave the
    // buffer, or its bytes would shift the start of the next reply.
    QVERIFY(pty->send(QByteArray::fromHex("010203112a40")));
    QTest::qWait(100);
    QCOMPARE(f->field(u"编辑框_实际位置"_s)->text(), u"2"_s);
    QCOMPARE(f->field(u"编辑框_目标地址"_s)->text(), u"010203"_s);
    QCOMPARE(f->state->rxBuffer.pendingCount(), 0);
}

void TestCommands::halfReplyDroppedAfterSilence()
{
    // Five of the six bytes of a reply. If they stayed in the buffer, the 01 that opens the next
    // reply would be taken as their sixth byte and the good reply would be lost.
    QVERIFY(pty->send(QByteArray::fromHex("0a0b0c00ff")));
    QTRY_COMPARE(f->state->rxBuffer.pendingCount(), 5);
    QTest::qWait(1600); // three idle ticks at the most
    QCOMPARE(f->state->rxBuffer.pendingCount(), 0);
    QVERIFY(pty->send(QByteArray::fromHex("010203112a41")));
    QTRY_COMPARE(f->field(u"编辑框_实际位置"_s)->text(), u"42"_s);
}

// With nothing pending the idle timer stops: three ticks after the window's
// creation or after the last byte.
void TestCommands::waitForRest()
{
    // Three ticks of 500 ms take 1500 ms, so 2500 ms leaves room for a slow machine.
    QTRY_VERIFY_WITH_TIMEOUT(!idleTimer()->isActive(), 2500);
    QCOMPARE(f->state->rxBuffer.pendingCount(), 0);
}

void TestCommands::idleTimerRestsUntilAByte()
{
    QVERIFY(idleTimer()->isActive());
    waitForRest();
    // Longer than one 500 ms interval, so a timer that had been started again would be seen.
    QTest::qWait(600); // no tick restarts it on its own
    QVERIFY(!idleTimer()->isActive());
    QVERIFY(pty->send(QByteArray::fromHex("01")));
    QTRY_COMPARE(f->state->rxBuffer.pendingCount(), 1);
    QVERIFY(idleTimer()->isActive());
    QCOMPARE(idleTimer()->interval(), 500);
    waitForRest(); // the lone byte is dropped on the way
}

// A half reply after a long rest is still dropped at the third tick after its
// last byte: 1.0 to 1.5 s later (the window's timer is coarse: 5 % either way).
void TestCommands::halfReplyAfterRestDropped()
{
    waitForRest();
    QTest::qWait(300);
    QElapsedTimer clock;
    clock.start();
    qint64 lastByteAt = -1, droppedAt = -1;
    QObject watch; // ends both connections before the values they write
    // Runs for each byte, so the value left standing is the time of the last one.
    connect(&f->window->serialLink(), &SerialLink::byteReceived, &watch,
            [&] { lastByteAt = clock.elapsed(); });
    // Connected after the window's own handler, so this runs after each tick.
    connect(idleTimer(), &QTimer::timeout, &watch, [&] {
        // The timer rests until the first byte arrives, so the first tick that finds the buffer
        // empty is the one that dropped the bytes. The test on droppedAt keeps later ticks from
        // overwriting that time.
        if (droppedAt < 0 && f->state->rxBuffer.empty())
            droppedAt = clock.elapsed();
    });
    QVERIFY(pty->send(QByteArray::fromHex("0a0b0c")));
    QTRY_COMPARE(f->state->rxBuffer.pendingCount(), 3);
    // If the ticks come 500, 1000 and 1500 ms after the first byte, the last byte at about 300 ms
    // is followed by its third tick some 1200 ms later, inside the range checked below.
    QTest::qWait(300);
    QVERIFY(pty->send(QByteArray::fromHex("00ff")));
    QTRY_COMPARE(f->state->rxBuffer.pendingCount(), 5);
    QTRY_VERIFY_WITH_TIMEOUT(droppedAt >= 0, 3000);
    const qint64 silence = droppedAt - lastByteAt;
    // The 25 ms is 5 % of one 500 ms interval, for a tick that comes early. The 100 ms above
    // allows for late ticks and a busy event loop.
    QVERIFY2(silence >= 1000 - 25 && silence <= 1500 + 100,
             qPrintable(u"dropped %1 ms after the last byte"_s.arg(silence)));
    waitForRest();
    QVERIFY(pty->send(QByteArray::fromHex("010203112a41")));
    QTRY_COMPARE(f->field(u"编辑框_实际位置"_s)->text(), u"42"_s);
}

void TestCommands::splitFrameAfterRestAssembled()
{
    waitForRest();
    QVERIFY(pty->send(QByteArray::fromHex("010203112a")));
    QTRY_COMPARE(f->state->rxBuffer.pendingCount(), 5);
    // Long enough for a tick to pass in the middle of the frame but too short for three, so the
    // five bytes must survive and the sixth must complete them.
    QTest::qWait(700);
    QVERIFY(pty->send(QByteArray::fromHex("41")));
    QTRY_COMPARE(f->field(u"编辑框_实际位置"_s)->text(), u"42"_s);
    QCOMPARE(f->field(u"编辑框_目标地址"_s)->text(), u"030201"_s);
}

void TestCommands::commandDropsHalfReply()
{
    QVERIFY(pty->send(QByteArray::fromHex("0a0b0c")));
    QTRY_COMPARE(f->state->rxBuffer.pendingCount(), 3);
    QTest::mouseClick(f->button(u"按钮_停"_s), Qt::LeftButton);
    // Compared without waiting: the click itself has to empty the buffer, before any reply to the
    // new command can come in.
    QCOMPARE(f->state->rxBuffer.pendingCount(), 0);
    pty->takeReceived(7);
    QVERIFY(pty->send(QByteArray::fromHex("010203112a41")));
    QTRY_COMPARE(f->field(u"编辑框_实际位置"_s)->text(), u"42"_s);
}

void TestCommands::nextCommandCarriesReply()
{
    // The sum runs over one byte here: aa+bb+cc+00+09 is 0x23a, of which 3a is kept. The address
    // is shown reversed and in capitals as CCBBAA.
    QVERIFY(pty->send(QByteArray::fromHex("aabbcc00"
                                          "09"
                                          "3a")));
    QTRY_COMPARE(f->field(u"编辑框_目标地址"_s)->text(), u"CCBBAA"_s);
    QTest::mouseClick(f->button(u"按钮_开"_s), Qt::LeftButton);
    // address from the reply, count byte = the reply's value 9
    QCOMPARE(pty->takeReceived(7).toHex(' '), QByteArray::fromHex("aabbcc1101094c").toHex(' '));
}

QTEST_MAIN(TestCommands)
#include "test_commands.moc"
