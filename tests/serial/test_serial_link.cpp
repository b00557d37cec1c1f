// SerialLink against real devices: the test plays the device on the other side
// of the port the link opens (link_devices.h). On Linux these are pseudo-terminals
// reached through comN links in MOTOR485_PORT_DIR, on Windows null-modem pairs
// of COM ports; the line settings, a device held elsewhere, the loss of the
// device and a chosen device path are tested on Linux only.
#include "serial/serial_link.h"

#include "link_devices.h"
#include "protocol/command_frame.h"
#include "protocol/text_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <functional>

#ifndef _WIN32
#include "process_cpu.h"
#endif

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

// The first device, its link open on it and a recorder of what the link
// delivers: where most tests here begin.
struct OpenOnFirstDevice
{
    OpenOnFirstDevice()
    {
        recorder.attach(link);
        link.setPortNumber(kFirstPort);
        opened = devices.isValid() && link.start() == 1;
    }
    DeviceSide &device() { return devices.first(); }

    LinkDevices devices;
    SerialLink link;
    Recorder recorder;
    bool opened = false;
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

// What a traffic observer was told, one entry per call.
struct TrafficRecord final : TrafficObserver
{
    QStringList calls;
    void portStarted(int number, const QString &device, const LineFailure &failure) override
    {
        calls << u"start %1 %2 %3"_s.arg(number).arg(
                     device, failure.isFailure() ? failureName(failure.kind) : u"open"_s);
    }
    void portStopped() override { calls << u"stop"_s; }
    void byteWritten(std::uint8_t byte, bool sent) override
    {
        calls
            << u"write %1 %2"_s.arg(byte, 2, 16, QChar(u'0')).arg(sent ? u"sent"_s : u"not sent"_s);
    }
    void bytesRead(const QByteArray &bytes) override { calls << u"read "_s + bytes.toHex(); }
    void echoRead(const QByteArray &bytes) override { calls << u"echo "_s + bytes.toHex(); }
};

#ifndef _WIN32
enum class TermiosField { InputSpeed, OutputSpeed, Input, Output, Control, Local };
#endif

} // namespace

#ifndef _WIN32
Q_DECLARE_METATYPE(TermiosField)
#endif

class TestSerialLink : public QObject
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
    void observerSeesTheTraffic();
    void heldBytesGoWithTheNextFramesPurge();
    void heldBytesReleasedOnceQuiet_data();
    void heldBytesReleasedOnceQuiet();
#ifndef _WIN32
    void lineSettings_data();
    void lineSettings();
    void secondOpenOfHeldDeviceFails_data();
    void secondOpenOfHeldDeviceFails();
    void deviceLossClosesAndLeavesProcessIdle();
    void chosenDeviceInsteadOfNumber_data();
    void chosenDeviceInsteadOfNumber();
#endif
};

// Control characters (XON, XOFF, CR, ^C, ^D, ^Z) and 0xFF are plain data both ways.
void TestSerialLink::everyByteValuePassesUnchanged()
{
    OpenOnFirstDevice bed;
    QVERIFY(bed.opened);
    DeviceSide &device = bed.device();
    SerialLink &link = bed.link;
    Recorder &recorder = bed.recorder;

    const QByteArray all = allByteValues();
    QVERIFY(device.send(all));
    QTRY_COMPARE(recorder.bytes.size(), all.size());
    QCOMPARE(recorder.bytes, all);

    for (const char byte : all)
        QVERIFY(link.writeByte(std::uint8_t(byte)));
    QCOMPARE(device.takeReceived(all.size()), all);
}

void TestSerialLink::deliveredOneByOneInOrder_data()
{
    QTest::addColumn<QByteArrayList>("chunks"); // each sent once the one before is delivered

    QTest::newRow("single byte") << QByteArrayList{"\x5a"};
    QTest::newRow("one chunk") << QByteArrayList{QByteArray::fromHex("ef cd ab 00 7f 1a")};
    QTest::newRow("byte by byte") << QByteArrayList{"a", "b", "c", "d", "e", "f"};
    QTest::newRow("uneven chunks") << QByteArrayList{"AB", "CDE", "F", "GHIJKLMNOP"};
    QTest::newRow("chunk larger than a read") << QByteArrayList{QByteArray(3000, 'x') + "end"};
}

void TestSerialLink::deliveredOneByOneInOrder()
{
    QFETCH(QByteArrayList, chunks);

    OpenOnFirstDevice bed;
    QVERIFY(bed.opened);
    DeviceSide &device = bed.device();
    Recorder &recorder = bed.recorder;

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
void TestSerialLink::bytesArrivingDuringHandlerFollowIt_data()
{
    QTest::addColumn<bool>("dispatchesEvents");

    QTest::newRow("busy handler") << false;
    QTest::newRow("handler dispatching events") << true;
}

void TestSerialLink::bytesArrivingDuringHandlerFollowIt()
{
    QFETCH(bool, dispatchesEvents);

    OpenOnFirstDevice bed;
    QVERIFY(bed.opened);
    DeviceSide &device = bed.device();
    Recorder &recorder = bed.recorder;
    recorder.onByte = [&](quint8 byte) {
        if (byte != 'A')
            return;
        device.send("XYZ");
        if (dispatchesEvents) {
            // The port reads XYZ in here but holds back its readyRead.
            dispatchEventsFor(200);
            QCOMPARE(recorder.bytes, QByteArray("A"));
        } else {
            QThread::msleep(100);
        }
    };

    QVERIFY(device.send("AB"));
    QTRY_COMPARE(recorder.bytes, QByteArray("ABXYZ"));
    QCOMPARE(recorder.notifications, 5);
}

void TestSerialLink::workedFramesOnTheWire_data()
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

void TestSerialLink::workedFramesOnTheWire()
{
    QFETCH(QString, address);
    QFETCH(CommandCode, code);
    QFETCH(QString, channel);
    QFETCH(QString, count);
    QFETCH(QByteArray, wire);

    OpenOnFirstDevice bed;
    QVERIFY(bed.opened);
    DeviceSide &device = bed.device();
    SerialLink &link = bed.link;

    StatusFrameCollector received;
    StringStore addressField(address);
    const StringStore channelField(channel);
    const StringStore countField(count);
    // The device reads only afterwards: the purge before each byte must not
    // have thrown away the bytes before it.
    sendCommand(received, code, {addressField, channelField, countField}, link);

    QCOMPARE(device.takeReceived(wire.size()), wire);
    QCOMPARE(device.takeReceived(1, 200), QByteArray()); // and nothing after the checksum
}

void TestSerialLink::writeOnClosedPortFailsAtOnce_data()
{
    QTest::addColumn<QString>("history");

    QTest::newRow("never started") << u"none"_s;
    QTest::newRow("stopped") << u"stop"_s;
    QTest::newRow("failed start") << u"failed start"_s;
    QTest::newRow("start then failed start") << u"start, failed start"_s;
}

void TestSerialLink::writeOnClosedPortFailsAtOnce()
{
    QFETCH(QString, history);

    LinkDevices devices;
    QVERIFY(devices.isValid());
    DeviceSide &device = devices.first();
    SerialLink link;
    link.setPortNumber(kFirstPort);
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
    QCOMPARE(device.takeReceived(1, 100), QByteArray());
}

// The device sends "ABC" in one piece; the handler of 'A' stops the port, in
// the handler itself or from an event it dispatches, or restarts it there and
// the device then sends "XY".
void TestSerialLink::stopDropsUndeliveredBytes_data()
{
    QTest::addColumn<bool>("nested");  // stop from an event dispatched inside the handler
    QTest::addColumn<bool>("restart"); // start again right after stop, then the device sends XY
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("stop in handler") << false << false << QByteArray("A");
    QTest::newRow("stop in nested dispatch") << true << false << QByteArray("A");
    QTest::newRow("restart in handler") << false << true << QByteArray("AXY");
    QTest::newRow("restart in nested dispatch") << true << true << QByteArray("AXY");
}

void TestSerialLink::stopDropsUndeliveredBytes()
{
    QFETCH(bool, nested);
    QFETCH(bool, restart);
    QFETCH(QByteArray, expected);

    LinkDevices devices;
    QVERIFY(devices.isValid());
    DeviceSide &device = devices.first();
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
            // Long enough for the restarted port to read XY in here.
            dispatchEventsFor(300);
        } else {
            stopOrRestart();
        }
    };
    link.setPortNumber(kFirstPort);
    QCOMPARE(link.start(), 1);

    QVERIFY(device.send("ABC"));
    QTRY_COMPARE(recorder.bytes, expected);
    QTest::qWait(300); // B and C must not turn up late
    QCOMPARE(recorder.bytes, expected);
    QCOMPARE(link.isOpen(), restart);
}

// Bytes read from the old port but not delivered when it is restarted never
// reach the handler.
void TestSerialLink::newStartSeesOnlyNewBytes()
{
    OpenOnFirstDevice bed;
    QVERIFY(bed.opened);
    DeviceSide &device = bed.device();
    SerialLink &link = bed.link;
    Recorder &recorder = bed.recorder;

    QVERIFY(device.send("old"));
    QThread::msleep(300); // no event runs: "old" is not delivered
    QCOMPARE(link.start(), 1);
    QVERIFY(device.send("new"));
    QTRY_COMPARE(recorder.bytes, QByteArray("new"));
}

// A read that waits out its time limit with nothing on the line is an empty
// read, not a lost device: bytes after a long quiet still arrive.
void TestSerialLink::quietLineKeepsThePortOpen()
{
    OpenOnFirstDevice bed;
    QVERIFY(bed.opened);
    SerialLink &link = bed.link;
    Recorder &recorder = bed.recorder;

    // Two read time limits (one byte: 2 × timeoutMs) with the event loop running.
    dispatchEventsFor(4 * SerialLink::kTimeoutMs + 500);
    QVERIFY(link.isOpen());
    QVERIFY(bed.device().send("late"));
    QTRY_COMPARE(recorder.bytes, QByteArray("late"));
    QVERIFY(link.isOpen());
}

void TestSerialLink::portNumberBelowOneOpensPortOne_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("stored");

    QTest::newRow("negative") << -3 << kFirstPort;
    QTest::newRow("zero") << 0 << kFirstPort;
    QTest::newRow("the first") << kFirstPort << kFirstPort;
    QTest::newRow("the second") << kSecondPort << kSecondPort;
}

void TestSerialLink::portNumberBelowOneOpensPortOne()
{
    QFETCH(int, number);
    QFETCH(int, stored);

    LinkDevices devices;
    QVERIFY(devices.isValid());
    SerialLink link;
    link.setPortNumber(number);
    QCOMPARE(link.portNumber(), stored);
    QCOMPARE(link.start(), 1);
    QCOMPARE(link.devicePath(), stored == kFirstPort ? devices.firstPath() : devices.secondPath());
}

void TestSerialLink::startAgainMovesToSecondDevice()
{
    LinkDevices devices;
    QVERIFY(devices.isValid());
    DeviceSide &one = devices.first();
    DeviceSide &two = devices.second();
    SerialLink link;
    Recorder recorder;
    recorder.attach(link);

    link.setPortNumber(kFirstPort);
    QCOMPARE(link.start(), 1);
    link.setPortNumber(kSecondPort);
    QCOMPARE(link.start(), 1);
    QVERIFY(link.isOpen());
    QCOMPARE(link.devicePath(), devices.secondPath());

    QVERIFY(one.send("1"));
    QVERIFY(two.send("2"));
    QTRY_COMPARE(recorder.bytes, QByteArray("2"));
    QTest::qWait(200);
    QCOMPARE(recorder.bytes, QByteArray("2")); // nothing from the first port
    QVERIFY(link.writeByte('w'));
    QCOMPARE(two.takeReceived(1), QByteArray("w"));
    // A closed pseudo-terminal slave echoes what its master sends; "w" is not there.
    QVERIFY(!one.takeReceived().contains('w'));

    // The first device was let go.
    SerialLink other;
    other.setPortNumber(kFirstPort);
    QCOMPARE(other.start(), 1);

    // Starting the same number again reopens it.
    QCOMPARE(link.start(), 1);
    QCOMPARE(link.devicePath(), devices.secondPath());
}

void TestSerialLink::stopOnClosedPortDoesNothing()
{
    LinkDevices devices;
    QVERIFY(devices.isValid());
    SerialLink link;
    link.stop();
    QVERIFY(!link.isOpen());
    link.setPortNumber(kFirstPort);
    QCOMPARE(link.start(), 1);
    link.stop();
    link.stop();
    QVERIFY(!link.isOpen());
    QVERIFY(link.devicePath().isEmpty());
    QCOMPARE(link.start(), 1);
}

void TestSerialLink::missingDeviceFailsToStart()
{
    LinkDevices devices;
    QVERIFY(devices.isValid());
    SerialLink link;
    link.setPortNumber(kMissingPort);
    QCOMPARE(link.start(), 0);
    QCOMPARE(link.startFailure().kind, LineFailure::Kind::NoDevice);
    // A number whose device went away: a dangling link on Linux; Windows
    // forgets an unplugged adapter's name, Wine keeps it and fails the
    // settings. Either way the start fails with a reason.
    link.setPortNumber(kVanishedPort);
    QCOMPARE(link.start(), 0);
    QVERIFY(link.startFailure().isFailure());
    QVERIFY(!link.isOpen());
    QVERIFY(link.devicePath().isEmpty());

    // A start that works leaves no reason behind.
    link.setPortNumber(kFirstPort);
    QCOMPARE(link.start(), 1);
    QVERIFY(!link.startFailure().isFailure());
}

// Closing the window from a nested event dispatch inside the byte handler
// destroys the link while its delivery (and on Linux Qt's readyRead) is on the
// stack. A QSerialPort deleted there at once is written to by Qt afterwards;
// Qt is not instrumented, so that shows under valgrind, not AddressSanitizer.
void TestSerialLink::destroyedInsideItsOwnHandler()
{
    LinkDevices devices;
    QVERIFY(devices.isValid());
    DeviceSide &device = devices.first();
    QPointer<SerialLink> link = new SerialLink;
    Recorder recorder;
    recorder.attach(*link);
    recorder.onByte = [&](quint8) { delete link.data(); };
    link->setPortNumber(kFirstPort);
    QCOMPARE(link->start(), 1);

    QVERIFY(device.send("ABC"));
    QTRY_VERIFY(link.isNull());
    QTest::qWait(50); // the port's own deferred deletion runs
    QCOMPARE(recorder.bytes, QByteArray("A"));

    // The device was let go with it.
    SerialLink next;
    next.setPortNumber(kFirstPort);
    QCOMPARE(next.start(), 1);
}

// Starts, writes (sent or not) and reads in the order they happened; the read
// before the bytes are delivered.
void TestSerialLink::observerSeesTheTraffic()
{
    LinkDevices devices;
    QVERIFY(devices.isValid());
    DeviceSide &device = devices.first();
    TrafficRecord record; // outlives the link, which reports its stop to it
    SerialLink link;
    link.setTrafficObserver(&record);
    QStringList atDelivery;
    QObject::connect(&link, &SerialLink::byteReceived, &link,
                     [&](quint8) { atDelivery << record.calls.last(); });

    link.setPortNumber(kMissingPort);
    QCOMPARE(link.start(), 0);
    QVERIFY(!link.writeByte(0x11));
    link.setPortNumber(kFirstPort);
    QCOMPARE(link.start(), 1);
    QVERIFY(link.writeByte(0x03));
    QVERIFY(device.send(QByteArray::fromHex("0302")));
    QTRY_COMPARE(atDelivery.size(), 2);
    link.stop();
    link.stop(); // already closed: nothing to report

    const QStringList expected = {
        u"start %1 %2 no-device"_s.arg(kMissingPort).arg(LinkDevices::missingPath()),
        u"write 11 not sent"_s,
        u"start %1 %2 open"_s.arg(kFirstPort).arg(devices.firstPath()),
        u"write 03 sent"_s,
        u"read 0302"_s,
        u"stop"_s,
    };
    QCOMPARE(record.calls, expected);
    QCOMPARE(atDelivery, QStringList({u"read 0302"_s, u"read 0302"_s}));
    link.setTrafficObserver(nullptr);
}

// Six bytes equal to the frame's own first six, on a port that knows nothing
// of its echo, are held: neither the echo nor the reply can be told. The next
// frame's input purge takes them, to the traffic log only; they never reach
// the receivers, before or after that frame, and its reply comes through.
void TestSerialLink::heldBytesGoWithTheNextFramesPurge()
{
    LinkDevices devices;
    QVERIFY(devices.isValid());
    DeviceSide &device = devices.first();
    TrafficRecord record;
    SerialLink link;
    link.setTrafficObserver(&record);
    Recorder received;
    received.attach(link);
    link.setPortNumber(kFirstPort);
    QCOMPARE(link.start(), 1);
    auto write = [&](const char *hex) {
        for (const char byte : QByteArray::fromHex(hex))
            QVERIFY(link.writeByte(std::uint8_t(byte)));
    };
    write("0302010001070e"); // read-position, channel 1, count 7
    QVERIFY(device.send(QByteArray::fromHex("030201000107")));
    dispatchEventsFor(3 * EchoFilter::kQuietMs);
    QCOMPARE(received.bytes, QByteArray());
    write("0302011101021a"); // open
    QVERIFY(record.calls.contains(u"echo 030201000107"_s));
    QVERIFY(device.send(QByteArray::fromHex("030201110219")));
    QTRY_COMPARE(received.bytes.toHex(), QByteArray("030201110219"));
    link.stop();
    link.setTrafficObserver(nullptr);
}

void TestSerialLink::heldBytesReleasedOnceQuiet_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QByteArray>("heard");     // all the line says, at once
    QTest::addColumn<QByteArray>("delivered"); // once it has been quiet
    QTest::addColumn<QString>("echo");         // set aside, as the observer hears it

    // Its first byte could be the broadcast's checksum echoed: only the
    // quiet after it shows it was the whole reply.
    QTest::newRow("a broadcast reply that begins with the frame's last byte")
        << QByteArray::fromHex("00000020010223") << QByteArray::fromHex("230201200046")
        << QByteArray::fromHex("230201200046") << QString();
    QTest::newRow("a byte from nowhere, then the echo")
        << QByteArray::fromHex("0302011101021a") << QByteArray::fromHex("550302011101021a")
        << QByteArray::fromHex("55") << u"echo 0302011101021a"_s;
}

// Bytes the echo rule cannot decide by themselves wait for the quiet after
// them, then go to the receivers with nothing more from the line.
void TestSerialLink::heldBytesReleasedOnceQuiet()
{
    QFETCH(QByteArray, frame);
    QFETCH(QByteArray, heard);
    QFETCH(QByteArray, delivered);
    QFETCH(QString, echo);

    TrafficRecord record; // outlives the link, which reports its stop to it
    OpenOnFirstDevice bed;
    QVERIFY(bed.opened);
    bed.link.setTrafficObserver(&record);
    for (const char byte : frame)
        QVERIFY(bed.link.writeByte(std::uint8_t(byte)));
    QCOMPARE(bed.device().takeReceived(frame.size()), frame);
    QElapsedTimer sinceHeard;
    QVERIFY(bed.device().send(heard));
    sinceHeard.start();
    QTRY_COMPARE(bed.recorder.bytes.toHex(), delivered.toHex());
    // Never before the quiet: a byte more within it would have changed the story.
    QVERIFY2(sinceHeard.elapsed() >= EchoFilter::kQuietMs * 9 / 10,
             qPrintable(u"%1 ms"_s.arg(sinceHeard.elapsed())));
    if (!echo.isEmpty())
        QVERIFY2(record.calls.contains(echo), qPrintable(record.calls.join(u", ")));
    bed.link.stop();
    bed.link.setTrafficObserver(nullptr);
}

#ifndef _WIN32

void TestSerialLink::lineSettings_data()
{
    QTest::addColumn<TermiosField>("field");
    QTest::addColumn<uint>("mask");
    QTest::addColumn<uint>("expected");

    using F = TermiosField;
    QTest::newRow("9600 baud in") << F::InputSpeed << ~0u << uint(B9600);
    QTest::newRow("9600 baud out") << F::OutputSpeed << ~0u << uint(B9600);
    QTest::newRow("8 data bits") << F::Control << uint(CSIZE) << uint(CS8);
    QTest::newRow("no parity") << F::Control << uint(PARENB) << 0u;
    QTest::newRow("one stop bit") << F::Control << uint(CSTOPB) << 0u;
    QTest::newRow("no hardware handshake") << F::Control << uint(CRTSCTS) << 0u;
    QTest::newRow("receiver on, modem lines ignored")
        << F::Control << uint(CREAD | CLOCAL) << uint(CREAD | CLOCAL);
    QTest::newRow("no software handshake") << F::Input << uint(IXON | IXOFF | IXANY) << 0u;
    // A byte with a parity or framing error is delivered as read, unmarked.
    QTest::newRow("parity not checked or marked") << F::Input << uint(INPCK | PARMRK) << 0u;
    QTest::newRow("no input translation")
        << F::Input << uint(ISTRIP | INLCR | IGNCR | ICRNL | IGNBRK | BRKINT) << 0u;
    QTest::newRow("no output processing") << F::Output << uint(OPOST) << 0u;
    QTest::newRow("not canonical, no echo, no signals")
        << F::Local << uint(ICANON | ECHO | ECHONL | ISIG | IEXTEN) << 0u;
}

void TestSerialLink::lineSettings()
{
    QFETCH(TermiosField, field);
    QFETCH(uint, mask);
    QFETCH(uint, expected);

    PseudoTerminal device;
    PortFolder ports;
    QVERIFY(device.isValid() && ports.link(1, device.slavePath()));
    SerialLink link;
    link.setPortNumber(1);
    QCOMPARE(link.start(), 1);

    const termios settings = device.slaveSettings();
    uint value = 0;
    switch (field) {
    case TermiosField::InputSpeed:
        value = uint(::cfgetispeed(&settings));
        break;
    case TermiosField::OutputSpeed:
        value = uint(::cfgetospeed(&settings));
        break;
    case TermiosField::Input:
        value = uint(settings.c_iflag);
        break;
    case TermiosField::Output:
        value = uint(settings.c_oflag);
        break;
    case TermiosField::Control:
        value = uint(settings.c_cflag);
        break;
    case TermiosField::Local:
        value = uint(settings.c_lflag);
        break;
    }
    QCOMPARE(value & mask, expected);
}

void TestSerialLink::secondOpenOfHeldDeviceFails_data()
{
    QTest::addColumn<QString>("secondEntry"); // the second link's com2, "" for com1 itself

    QTest::newRow("same link") << u""_s;
    QTest::newRow("another link to the device") << u"device"_s;
    QTest::newRow("link to the first link") << u"com1"_s;
}

void TestSerialLink::secondOpenOfHeldDeviceFails()
{
    QFETCH(QString, secondEntry);

    PseudoTerminal device;
    PortFolder ports;
    QVERIFY(device.isValid() && ports.link(1, device.slavePath()));
    if (secondEntry == u"device")
        QVERIFY(ports.link(2, device.slavePath()));
    else if (secondEntry == u"com1")
        QVERIFY(ports.link(2, ports.entry(1)));
    const int secondNumber = secondEntry.isEmpty() ? 1 : 2;

    SerialLink first;
    first.setPortNumber(1);
    QCOMPARE(first.start(), 1);

    SerialLink second;
    second.setPortNumber(secondNumber);
    QCOMPARE(second.start(), 0);
    QVERIFY(!second.isOpen());
    QVERIFY(first.isOpen());

    // The hold was the only obstacle.
    first.stop();
    QCOMPARE(second.start(), 1);
    QCOMPARE(second.devicePath(), device.slavePath());
}

void TestSerialLink::deviceLossClosesAndLeavesProcessIdle()
{
    PortFolder ports;
    auto device = std::make_unique<PseudoTerminal>();
    QVERIFY(device->isValid() && ports.link(1, device->slavePath()));
    SerialLink link;
    Recorder recorder;
    recorder.attach(link);
    link.setPortNumber(1);
    QCOMPARE(link.start(), 1);
    QVERIFY(device->send("a"));
    QTRY_COMPARE(recorder.bytes, QByteArray("a"));

    device.reset();
    QTRY_VERIFY(!link.isOpen());
    QVERIFY(!link.writeByte(0x11));

    // Qt 6.4 would report the read error again and again at full CPU.
    QElapsedTimer wall;
    const double cpuBefore = cpuSeconds();
    wall.start();
    QTest::qWait(1000);
    const double busy = (cpuSeconds() - cpuBefore) / (double(wall.elapsed()) / 1000.0);
    QVERIFY2(busy < 0.2, qPrintable(u"CPU use after device loss: %1"_s.arg(busy)));

    // The entry now points at nothing; once a device is back there, start
    // works. Another process may already have the freed pseudo-terminal
    // number, so the entry is pointed at a name no device ever takes.
    QVERIFY(ports.link(1, u"/dev/pts/motor485-gone"_s));
    QCOMPARE(link.start(), 0);
    PseudoTerminal replacement;
    QVERIFY(replacement.isValid() && ports.link(1, replacement.slavePath()));
    QCOMPARE(link.start(), 1);
    QVERIFY(replacement.send("b"));
    QTRY_COMPARE(recorder.bytes, QByteArray("ab"));
    QVERIFY(link.writeByte('c'));
    QCOMPARE(replacement.takeReceived(1), QByteArray("c"));
}

void TestSerialLink::chosenDeviceInsteadOfNumber_data()
{
    QTest::addColumn<QString>("chosen"); // "device", "link" (to it) or a path that is not there
    QTest::addColumn<bool>("opens");
    QTest::newRow("the device") << u"device"_s << true;
    QTest::newRow("a link to it") << u"link"_s << true;
    QTest::newRow("no such device") << u"/dev/motor485-no-such-device"_s << false;
}

// The chosen device wins over the number, and takes the same lock as the
// number reaching it would.
void TestSerialLink::chosenDeviceInsteadOfNumber()
{
    QFETCH(QString, chosen);
    QFETCH(bool, opens);
    PseudoTerminal numbered, other;
    PortFolder ports;
    QVERIFY(numbered.isValid() && other.isValid());
    QVERIFY(ports.link(1, numbered.slavePath()) && ports.link(9, other.slavePath()));

    SerialLink link;
    link.setPortNumber(1);
    link.setDevice(chosen == u"device" ? other.slavePath()
                   : chosen == u"link" ? ports.entry(9)
                                       : chosen);
    QCOMPARE(link.start(), opens ? 1 : 0);
    if (!opens)
        return;
    QCOMPARE(link.devicePath(), other.slavePath());
    QVERIFY(link.writeByte('x'));
    QCOMPARE(other.takeReceived(1), QByteArray("x"));
    QCOMPARE(numbered.takeReceived(), QByteArray());

    SerialLink byNumber;
    byNumber.setPortNumber(9);
    QCOMPARE(byNumber.start(), 0); // held through the chosen name
    link.setDevice({});
    QCOMPARE(link.start(), 1);
    QCOMPARE(link.devicePath(), numbered.slavePath());
}

#endif

QTEST_GUILESS_MAIN(TestSerialLink)
#include "test_serial_link.moc"
