/*
 * Feeds bytes one at a time to receiveStatusByte and checks what reaches the display and what
 * stays in ProcessState. Six bytes make a frame; one whose checksum holds updates the texts, turns
 * the fields green and starts the flash, and one whose checksum fails changes nothing on the
 * display. FakeDisplay stands in for the window: it records each call in order and can run more
 * input from inside processPendingEvents, as a real event loop might. Idle ticks, which discard a
 * half-received frame, and the end of the flash are called directly, so no timer is needed.
 */
#include "ui/logic/status_receiver.h"

#include <QtTest>
#include <functional>

using namespace Qt::StringLiterals;

namespace {

// The window as a list of what happened to it, in order. processPendingEvents
// runs whatever the test queued for "inside the nested dispatch".
class FakeDisplay final : public StatusDisplay
{
public:
    // The rows for dropped or unfinished frames expect exactly these start values, so changing
    // them breaks those rows.
    QString value = u"2"_s, address = u"010203"_s, readBack;
    QStringList log;
    int flashPeriod = 0;
    // "design" is a colour that setFieldColour does not produce, so a field that was left alone
    // can be told from one set to default.
    QString colours[3] = {u"design"_s, u"design"_s, u"design"_s}; // read-back, address, value
    std::function<void()> nested;

    void setValueText(const QString &t) override { value = t, log << "value " + t; }
    void setAddressText(const QString &t) override { address = t, log << "address " + t; }
    QString addressText() const override { return address; }
    void setReadBackText(const QString &t) override { readBack = t, log << "readback " + t; }
    void setFieldColour(Field f, Colour c) override
    {
        // Indexed by the Field value, as colours is; both rely on the enumerators running
        // read-back, address, value from 0.
        static const char *names[] = {"readback", "address", "value"};
        colours[int(f)] = c == Colour::FlashGreen ? u"green"_s : u"default"_s;
        log << QString::fromLatin1(names[int(f)]) + u' ' + colours[int(f)];
    }
    void setFlashPeriod(int ms) override
    {
        flashPeriod = ms;
        log << "flash " + QString::number(ms);
    }
    void processPendingEvents() override
    {
        log << u"pending"_s;
        // Emptied before it runs: a valid frame dispatches events twice, and a frame fed from in
        // here dispatches again, so a callback left in place would call itself without end.
        if (auto run = std::exchange(nested, nullptr))
            run();
    }
};

void feed(ProcessState &state, FakeDisplay &display, const QByteArray &bytes)
{
    // The cast keeps bytes from 0x80 up in the range 128 to 255 where char is signed.
    for (char b : bytes)
        receiveStatusByte(state, std::uint8_t(b), display);
}

} // namespace

class TestStatusReceiver : public QObject
{
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void validFrameStepsInOrder();
    void nestedFrame_data();
    void nestedFrame();
    void idleTicks_data();
    void idleTicks();
    void idleTickMattersUntilRest_data();
    void idleTickMattersUntilRest();
    void flashTickEndsTheGreen();
};

void TestStatusReceiver::frames_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("value");   // 编辑框_实际位置 afterwards
    QTest::addColumn<QString>("address"); // 编辑框_目标地址 afterwards
    QTest::addColumn<int>("pending");     // bytes of an unfinished frame
    // The last byte is the low eight bits of the sum of the first five: 01 + 02 + 03 + 11 + 2a =
    // 41 in hex. The address is shown with its three bytes reversed, and the fifth byte, 2a, is
    // the value 42.
    QTest::newRow("worked example")
        << QByteArray::fromHex("010203112a41") << u"42"_s << u"030201"_s << 0;
    QTest::newRow("bad checksum dropped")
        << QByteArray::fromHex("010203112a40") << u"2"_s << u"010203"_s << 0;
    // The fourth byte is not shown but still counts in the sum: 01 + 02 + 03 + ff + 2a = 12f,
    // which leaves 2f.
    QTest::newRow("byte 4 any value")
        << QByteArray::fromHex("010203ff2a2f") << u"42"_s << u"030201"_s << 0;
    QTest::newRow("value 0") << QByteArray::fromHex("000000000000") << u"0"_s << u"000000"_s << 0;
    QTest::newRow("value 255") << QByteArray::fromHex("0a0b0c00ff20") << u"255"_s << u"0C0B0A"_s
                               << 0;
    QTest::newRow("five bytes pending")
        << QByteArray::fromHex("010203112a") << u"2"_s << u"010203"_s << 5;
    QTest::newRow("two frames back to back") << QByteArray::fromHex("010203112a41"
                                                                    "0a0b0c00ff20")
                                             << u"255"_s << u"0C0B0A"_s << 0;
    QTest::newRow("thirteenth byte starts a third frame") << QByteArray::fromHex("010203112a41"
                                                                                 "0a0b0c00ff20"
                                                                                 "77")
                                                          << u"255"_s << u"0C0B0A"_s << 1;
    // The stray 99 takes the first place, so 2a is tested as the checksum against b0 and fails.
    // The six bytes are dropped together and 41 is left to start the next frame.
    QTest::newRow("shifted frame fails the sum")
        << QByteArray::fromHex("99010203112a41") << u"2"_s << u"010203"_s << 1;
}

void TestStatusReceiver::frames()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, value);
    QFETCH(QString, address);
    QFETCH(int, pending);
    ProcessState state;
    FakeDisplay display;
    feed(state, display, bytes);
    QCOMPARE(display.value, value);
    QCOMPARE(display.address, address);
    QCOMPARE(state.rxBuffer.pendingCount(), pending);
    // A received byte sets the idle count back to 0, and each row ends on one.
    QCOMPARE(int(state.idleTicks), 0);
}

void TestStatusReceiver::validFrameStepsInOrder()
{
    ProcessState state;
    FakeDisplay display;
    feed(state, display, QByteArray::fromHex("010203112a41"));
    // The texts are written before the first dispatch, so the operator can see them before the
    // colours change. The flash period is set ahead of the green, and the second dispatch comes
    // last.
    const QStringList expected = {
        u"value 42"_s,      u"address 030201"_s, u"readback 030201"_s,
        u"pending"_s,       u"flash 500"_s,      u"readback green"_s,
        u"address green"_s, u"value green"_s,    u"pending"_s,
    };
    QCOMPARE(display.log, expected);
}

// Bytes handled inside the nested dispatch of a valid frame: six of them form a
// frame shown from in there; fewer are dropped when the outer frame finishes.
void TestStatusReceiver::nestedFrame_data()
{
    QTest::addColumn<QByteArray>("inside");
    QTest::addColumn<QByteArray>("after");
    QTest::addColumn<QString>("value");
    // The inner frame is handled after the outer one has written 42, and the outer frame does not
    // write its value again, so 255 stays.
    QTest::newRow("whole frame inside is shown")
        << QByteArray::fromHex("0a0b0c00ff20") << QByteArray() << u"255"_s;
    // The three inner bytes are cleared when the outer frame ends. The 00ff20 that follows is then
    // only the first half of a new frame, and 42 stays.
    QTest::newRow("half frame inside is dropped")
        << QByteArray::fromHex("0a0b0c") << QByteArray::fromHex("00ff20") << u"42"_s;
}

void TestStatusReceiver::nestedFrame()
{
    QFETCH(QByteArray, inside);
    QFETCH(QByteArray, after);
    QFETCH(QString, value);
    ProcessState state;
    FakeDisplay display;
    // Runs while the outer receiveStatusByte call is still under way, so the same state is entered
    // a second time.
    display.nested = [&] { feed(state, display, inside); };
    feed(state, display, QByteArray::fromHex("010203112a41"));
    // Checked before the remaining bytes are fed, because those would fill the buffer again.
    QVERIFY(state.rxBuffer.empty());
    feed(state, display, after); // the rest of a dropped frame starts a new one
    QCOMPARE(display.value, value);
}

void TestStatusReceiver::idleTicks_data()
{
    QTest::addColumn<int>("ticks");
    QTest::addColumn<int>("pending");
    QTest::newRow("two ticks keep the half frame") << 2 << 5;
    QTest::newRow("third tick drops it") << 3 << 0;
    // The count is expected to wrap to 0 after 256 ticks, and the frame dropped at the third tick
    // must not come back with it.
    QTest::newRow("wrap after 256 ticks") << 256 << 0;
}

void TestStatusReceiver::idleTicks()
{
    QFETCH(int, ticks);
    QFETCH(int, pending);
    ProcessState state;
    FakeDisplay display;
    feed(state, display, QByteArray::fromHex("010203112a"));
    for (int i = 0; i < ticks; ++i)
        countIdleTick(state);
    QCOMPARE(state.rxBuffer.pendingCount(), pending);
    QCOMPARE(int(state.idleTicks), ticks % 256);
}

// Events as letters: b a byte of a frame, f a whole valid frame, t an idle tick.
void TestStatusReceiver::idleTickMattersUntilRest_data()
{
    QTest::addColumn<QString>("events");
    QTest::addColumn<bool>("matters");
    // A new state counts as not yet at rest although no byte is pending; three ticks bring it
    // there.
    QTest::newRow("window just created") << u""_s << true;
    QTest::newRow("three ticks after creation") << u"ttt"_s << false;
    QTest::newRow("half frame, two ticks") << u"bbbbbtt"_s << true;
    QTest::newRow("half frame, third tick drops it") << u"bbbbbttt"_s << false;
    QTest::newRow("whole frame, two ticks") << u"ftt"_s << true;
    QTest::newRow("whole frame, three ticks") << u"fttt"_s << false;
    QTest::newRow("a byte after the rest") << u"tttttb"_s << true;
    // A byte restarts the count however many ticks went before, so two ticks later the next one
    // still matters.
    QTest::newRow("a byte long after the rest, two ticks") << u"tttttttbtt"_s << true;
}

void TestStatusReceiver::idleTickMattersUntilRest()
{
    QFETCH(QString, events);
    QFETCH(bool, matters);
    ProcessState state;
    FakeDisplay display;
    for (QChar event : events) {
        // Each b is the byte 01, so up to five of them stay an unfinished frame. An f is read as a
        // valid frame only when nothing is pending, which is why it stands first in its rows.
        if (event == u'b')
            feed(state, display, QByteArray::fromHex("01"));
        else if (event == u'f')
            feed(state, display, QByteArray::fromHex("010203112a41"));
        else
            countIdleTick(state);
    }
    QCOMPARE(idleTickMatters(state), matters);
}

// What the three result fields show from a valid reply to the flash tick.
void TestStatusReceiver::flashTickEndsTheGreen()
{
    ProcessState state;
    FakeDisplay display;
    // Builds a new list at each call, so the same lambda serves before and after the flash ends.
    auto fields = [&] {
        return QStringList{display.colours[0], display.colours[1], display.colours[2]};
    };
    const QStringList green{u"green"_s, u"green"_s, u"green"_s};
    feed(state, display, QByteArray::fromHex("010203112a41"));
    QCOMPARE(fields(), green);
    QCOMPARE(display.flashPeriod, 500);

    // Stands for the flash timer's tick: it resets the three colours and sets the period to 0.
    endFlash(display);
    const QStringList buttonFace{u"default"_s, u"default"_s, u"default"_s};
    QCOMPARE(fields(), buttonFace);
    QCOMPARE(display.flashPeriod, 0); // stopped until the next reply
    QCOMPARE(display.value, u"42"_s); // the texts stay
    QCOMPARE(display.address, u"030201"_s);
    QCOMPARE(display.readBack, u"030201"_s);
}

// No application object is created; the events handled here are those a test puts in nested.
QTEST_APPLESS_MAIN(TestStatusReceiver)
#include "test_status_receiver.moc"
