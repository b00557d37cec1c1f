// SerialLink on Windows against null-modem pairs of COM ports: the test plays
// the device on the other port of the link's pair.
#include "serial/serial_link.h"

#include "com_port_pair.h"
#include "protocol/command_frame.h"
#include "protocol/process_state.h"
#include "protocol/text_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <functional>

using namespace Qt::StringLiterals;
using namespace serial_test;

namespace {

// Collects the byte notifications; `onByte` runs inside the handler after the
// byte is recorded.
struct Recorder
{
    QByteArray bytes;
    int notifications = 0;
    int offThread = 0;
    std::function<void(quint8)> onByte;

    void attach(SerialLink &link)
    {
        QObject::connect(&link, &SerialLink::byteReceived, &link, [this](quint8 byte) {
            ++notifications;
            if (QThread::currentThread() != QCoreApplication::instance()->thread())
                ++offThread;
            bytes.append(char(byte));
            if (onByte)
                onByte(byte);
        });
    }
};

// Lets the event loop run for a while inside a handler, as the status receiver
// does after a complete frame.
void dispatchEventsFor(int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

QByteArray allByteValues()
{
    QByteArray all;
    for (int value = 0; value < 256; ++value)
        all.append(char(value));
    return all;
}

} // namespace

class TestSerialLinkWindows : public QObject
{
    Q_OBJECT

private slots:
    void everyByteValuePassesUnchanged();
    void deliveredOneByOneInOrder_data();
    void deliveredOneByOneInOrder();
    void bytesArrivingDuringHandlerFollowIt_data();
    void bytesArrivingDuringHandlerFollowIt();
    void workedFramesOnTheWire_data();
    void workedFramesOnTheWire();
    void writeOnClosedPortFailsAtOnce_data();
    void writeOnClosedPortFailsAtOnce();
    void stopDropsUndeliveredBytes_data();
    void stopDropsUndeliveredBytes();
    void newStartSeesOnlyNewBytes();
    void quietLineKeepsThePortOpen();
    void portNumberBelowOneOpensPortOne_data();
    void portNumberBelowOneOpensPortOne();
    void startAgainMovesToSecondDevice();
    void stopOnClosedPortDoesNothing();
    void missingDeviceFailsToStart();
    void destroyedInsideItsOwnHandler();
};

// Control characters (XON, XOFF, CR, ^C, ^D, ^Z, NUL) and 0xFF are plain data both ways.
void TestSerialLinkWindows::everyByteValuePassesUnchanged()
{
    DeviceEnd device(kDevicePort);
    QVERIFY(device.isValid());
    SerialLink link;
    Recorder recorder;
    recorder.attach(link);
    link.setPortNumber(kLinkPort);
    QCOMPARE(link.start(), 1);

    const QByteArray all = allByteValues();
    QVERIFY(device.send(all));
    QTRY_COMPARE(recorder.bytes.size(), all.size());
    QCOMPARE(recorder.bytes, all);

    for (const char byte : all)
        QVERIFY(link.writeByte(std::uint8_t(byte)));
    QCOMPARE(device.takeReceived(all.size()), all);
}

void TestSerialLinkWindows::deliveredOneByOneInOrder_data()
{
    QTest::addColumn<QByteArrayList>("chunks"); // each sent once the one before is delivered

    QTest::newRow("single byte") << QByteArrayList{"\x5a"};
    QTest::newRow("one chunk") << QByteArrayList{QByteArray::fromHex("ef cd ab 00 7f 1a")};
    QTest::newRow("byte by byte") << QByteArrayList{"a", "b", "c", "d", "e", "f"};
    QTest::newRow("uneven chunks") << QByteArrayList{"AB", "CDE", "F", "GHIJKLMNOP"};
    QTest::newRow("chunk larger than a read") << QByteArrayList{QByteArray(5000, 'x') + "end"};
}

void TestSerialLinkWindows::deliveredOneByOneInOrder()
{
    QFETCH(QByteArrayList, chunks);

    DeviceEnd device(kDevicePort);
    QVERIFY(device.isValid());
    SerialLink link;
    Recorder recorder;
    recorder.attach(link);
    link.setPortNumber(kLinkPort);
    QCOMPARE(link.start(), 1);

    QByteArray sent;
    for (const QByteArray &chunk : chunks) {
        QVERIFY(device.send(chunk));
        sent += chunk;
        QTRY_COMPARE(recorder.bytes.size(), sent.size());
    }
    QCOMPARE(recorder.bytes, sent);
    QCOMPARE(recorder.notifications, sent.size());
    QCOMPARE(recorder.offThread, 0);
}

// The device sends "AB"; while the handler of 'A' runs, "XYZ" arrives. Whether
// or not the handler lets events run, the three follow 'B', none is lost.
void TestSerialLinkWindows::bytesArrivingDuringHandlerFollowIt_data()
{
    QTest::addColumn<bool>("dispatchesEvents");

    QTest::newRow("busy handler") << false;
    QTest::newRow("handler dispatching events") << true;
}

void TestSerialLinkWindows::bytesArrivingDuringHandlerFollowIt()
{
    QFETCH(bool, dispatchesEvents);

    DeviceEnd device(kDevicePort);
    QVERIFY(device.isValid());
    SerialLink link;
    Recorder recorder;
    recorder.attach(link);
    recorder.onByte = [&](quint8 byte) {
        if (byte != 'A')
            return;
        device.send("XYZ");
        if (dispatchesEvents) {
            // The reader queues XYZ in here; they wait for B.
            dispatchEventsFor(200);
            QCOMPARE(recorder.bytes, QByteArray("A"));
        } else {
            QThread::msleep(200);
        }
    };
    link.setPortNumber(kLinkPort);
    QCOMPARE(link.start(), 1);

    QVERIFY(device.send("AB"));
    QTRY_COMPARE(recorder.bytes, QByteArray("ABXYZ"));
    QCOMPARE(recorder.notifications, 5);
}

void TestSerialLinkWindows::workedFramesOnTheWire_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<CommandCode>("code");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("open 010203") << u"010203"_s << CommandCode::Open << u"1"_s << u"2"_s
                                 << QByteArray::fromHex("0302011101021a");
    QTest::newRow("broadcast read address") << u"010203"_s << CommandCode::ReadAddress << u"1"_s
                                            << u"2"_s << QByteArray::fromHex("00000020010223");
    QTest::newRow("pair abcdef, all ones") << u"abcdef"_s << CommandCode::Pair << u"255"_s
                                           << u"255"_s << QByteArray::fromHex("efcdabccffff31");
}

void TestSerialLinkWindows::workedFramesOnTheWire()
{
    QFETCH(QString, address);
    QFETCH(CommandCode, code);
    QFETCH(QString, channel);
    QFETCH(QString, count);
    QFETCH(QByteArray, wire);

    DeviceEnd device(kDevicePort);
    QVERIFY(device.isValid());
    SerialLink link;
    link.setPortNumber(kLinkPort);
    QCOMPARE(link.start(), 1);

    ProcessState state;
    StringStore addressField(address);
    const StringStore channelField(channel);
    const StringStore countField(count);
    // The device reads only afterwards: the purge before each byte must not
    // have thrown away the bytes before it.
    issueCommand(state, code, {addressField, channelField, countField}, link);

    QCOMPARE(device.takeReceived(wire.size()), wire);
    QCOMPARE(device.takeReceived(1, 200), QByteArray()); // and nothing after the checksum
}

void TestSerialLinkWindows::writeOnClosedPortFailsAtOnce_data()
{
    QTest::addColumn<QString>("history");

    QTest::newRow("never started") << u"none"_s;
    QTest::newRow("stopped") << u"stop"_s;
    QTest::newRow("failed start") << u"failed start"_s;
    QTest::newRow("start then failed start") << u"start, failed start"_s;
}

void TestSerialLinkWindows::writeOnClosedPortFailsAtOnce()
{
    QFETCH(QString, history);

    DeviceEnd device(kDevicePort);
    QVERIFY(device.isValid());
    SerialLink link;
    link.setPortNumber(kLinkPort);
    if (history == u"stop") {
        QCOMPARE(link.start(), 1);
        link.stop();
    } else if (history.endsWith(u"failed start")) {
        if (history.startsWith(u"start"))
            QCOMPARE(link.start(), 1);
        link.setPortNumber(kMissingPort);
        QCOMPARE(link.start(), 0);
    }
    QVERIFY(!link.isOpen());

    QElapsedTimer clock;
    clock.start();
    QVERIFY(!link.writeByte(0x55));
    // Not a speed limit: a closed port must not wait for the write time limit.
    QVERIFY(clock.elapsed() < SerialLink::kOneByteWriteLimitMs / 2);
    QCOMPARE(device.takeReceived(1, 200), QByteArray());
}

// The device sends "ABC" in one piece; the handler of 'A' stops the port, in
// the handler itself or from an event it dispatches, or restarts it there and
// the device then sends "XY".
void TestSerialLinkWindows::stopDropsUndeliveredBytes_data()
{
    QTest::addColumn<bool>("nested");  // stop from an event dispatched inside the handler
    QTest::addColumn<bool>("restart"); // start again right after stop, then the device sends XY
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("stop in handler") << false << false << QByteArray("A");
    QTest::newRow("stop in nested dispatch") << true << false << QByteArray("A");
    QTest::newRow("restart in handler") << false << true << QByteArray("AXY");
    QTest::newRow("restart in nested dispatch") << true << true << QByteArray("AXY");
}

void TestSerialLinkWindows::stopDropsUndeliveredBytes()
{
    QFETCH(bool, nested);
    QFETCH(bool, restart);
    QFETCH(QByteArray, expected);

    DeviceEnd device(kDevicePort);
    QVERIFY(device.isValid());
    SerialLink link;
    Recorder recorder;
    recorder.attach(link);
    const auto stopOrRestart = [&] {
        link.stop();
        if (restart) {
            QCOMPARE(link.start(), 1);
            device.send("XY");
        }
    };
    recorder.onByte = [&](quint8 byte) {
        if (byte != 'A')
            return;
        if (nested) {
            QTimer::singleShot(0, &link, stopOrRestart);
            // Long enough for the restarted port to receive XY in here.
            dispatchEventsFor(300);
        } else {
            stopOrRestart();
        }
    };
    link.setPortNumber(kLinkPort);
    QCOMPARE(link.start(), 1);

    // Read together, so that B and C wait in the queue behind A.
    QVERIFY(device.send("ABC"));
    QTRY_COMPARE(recorder.bytes, expected);
    QTest::qWait(300); // B and C must not turn up late
    QCOMPARE(recorder.bytes, expected);
    QCOMPARE(link.isOpen(), restart);
}

// Bytes read from the old port but not delivered when it is restarted never
// reach the handler.
void TestSerialLinkWindows::newStartSeesOnlyNewBytes()
{
    DeviceEnd device(kDevicePort);
    QVERIFY(device.isValid());
    SerialLink link;
    Recorder recorder;
    recorder.attach(link);
    link.setPortNumber(kLinkPort);
    QCOMPARE(link.start(), 1);

    QVERIFY(device.send("old"));
    QThread::msleep(300); // no event runs: "old" is read, not delivered
    QCOMPARE(link.start(), 1);
    QVERIFY(device.send("new"));
    QTRY_COMPARE(recorder.bytes, QByteArray("new"));
}

// A read that waits out its time limit with nothing on the line is an empty
// read, not a lost device: bytes after a long quiet still arrive.
void TestSerialLinkWindows::quietLineKeepsThePortOpen()
{
    DeviceEnd device(kDevicePort);
    QVERIFY(device.isValid());
    SerialLink link;
    Recorder recorder;
    recorder.attach(link);
    link.setPortNumber(kLinkPort);
    QCOMPARE(link.start(), 1);

    // Two read time limits (one byte: 2 × timeoutMs) with the event loop running.
    dispatchEventsFor(4 * SerialLink::kTimeoutMs + 500);
    QVERIFY(link.isOpen());
    QVERIFY(device.send("late"));
    QTRY_COMPARE(recorder.bytes, QByteArray("late"));
    QVERIFY(link.isOpen());
}

void TestSerialLinkWindows::portNumberBelowOneOpensPortOne_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("stored");

    QTest::newRow("negative") << -3 << 1;
    QTest::newRow("zero") << 0 << 1;
    QTest::newRow("one") << 1 << 1;
    QTest::newRow("three") << 3 << 3;
}

void TestSerialLinkWindows::portNumberBelowOneOpensPortOne()
{
    QFETCH(int, number);
    QFETCH(int, stored);

    SerialLink link;
    link.setPortNumber(number);
    QCOMPARE(link.portNumber(), stored);
    QCOMPARE(link.start(), 1);
    QCOMPARE(link.devicePath(), comPath(stored));
}

void TestSerialLinkWindows::startAgainMovesToSecondDevice()
{
    DeviceEnd one(kDevicePort);
    DeviceEnd two(kSecondDevicePort);
    QVERIFY(one.isValid() && two.isValid());
    SerialLink link;
    Recorder recorder;
    recorder.attach(link);

    link.setPortNumber(kLinkPort);
    QCOMPARE(link.start(), 1);
    link.setPortNumber(kSecondLinkPort);
    QCOMPARE(link.start(), 1);
    QVERIFY(link.isOpen());
    QCOMPARE(link.devicePath(), comPath(kSecondLinkPort));

    QVERIFY(one.send("1"));
    QVERIFY(two.send("2"));
    QTRY_COMPARE(recorder.bytes, QByteArray("2"));
    QTest::qWait(200);
    QCOMPARE(recorder.bytes, QByteArray("2")); // nothing from the first port
    QVERIFY(link.writeByte('w'));
    QCOMPARE(two.takeReceived(1), QByteArray("w"));
    QCOMPARE(one.takeReceived(1, 200), QByteArray());

    // The first port was let go.
    SerialLink other;
    other.setPortNumber(kLinkPort);
    QCOMPARE(other.start(), 1);

    // Starting the same number again reopens it.
    QCOMPARE(link.start(), 1);
    QCOMPARE(link.devicePath(), comPath(kSecondLinkPort));
}

void TestSerialLinkWindows::stopOnClosedPortDoesNothing()
{
    SerialLink link;
    link.stop();
    QVERIFY(!link.isOpen());
    link.setPortNumber(kLinkPort);
    QCOMPARE(link.start(), 1);
    link.stop();
    link.stop();
    QVERIFY(!link.isOpen());
    QVERIFY(link.devicePath().isEmpty());
    QCOMPARE(link.start(), 1);
}

void TestSerialLinkWindows::missingDeviceFailsToStart()
{
    SerialLink link;
    link.setPortNumber(kMissingPort);
    QCOMPARE(link.start(), 0);
    QCOMPARE(link.startFailureReason(), u"没有与此编号对应的串口设备"_s);
    // Windows forgets the name of an unplugged adapter; Wine keeps it and
    // fails the settings instead: either way a reason is given.
    link.setPortNumber(kVanishedPort);
    QCOMPARE(link.start(), 0);
    QVERIFY(!link.startFailureReason().isEmpty());
    QVERIFY(!link.isOpen());
    QVERIFY(link.devicePath().isEmpty());

    // A start that works leaves no reason behind.
    link.setPortNumber(kLinkPort);
    QCOMPARE(link.start(), 1);
    QCOMPARE(link.startFailureReason(), QString());
}

// Closing the window from a nested event dispatch inside the byte handler
// destroys the link while its delivery is on the stack.
void TestSerialLinkWindows::destroyedInsideItsOwnHandler()
{
    DeviceEnd device(kDevicePort);
    QVERIFY(device.isValid());
    QPointer<SerialLink> link = new SerialLink;
    Recorder recorder;
    recorder.attach(*link);
    recorder.onByte = [&](quint8) { delete link.data(); };
    link->setPortNumber(kLinkPort);
    QCOMPARE(link->start(), 1);

    QVERIFY(device.send("ABC"));
    QTRY_VERIFY(link.isNull());
    QTest::qWait(50);
    QCOMPARE(recorder.bytes, QByteArray("A"));

    // The port was let go with it.
    SerialLink next;
    next.setPortNumber(kLinkPort);
    QCOMPARE(next.start(), 1);
}

QTEST_GUILESS_MAIN(TestSerialLinkWindows)
#include "test_serial_link_win.moc"
