/*
 * Feeds command frames straight into a MotorBus and compares the motor that answers, the stored
 * positions and the reply bytes. commandEffect runs one frame on a single motor whose start
 * position is set directly; routing uses two motors and includes frames that get no answer. A
 * third test sends several commands to one bus, as positions must carry over between them. The
 * command checksum is tested apart from the bus. Each bus test run builds its own bus, so rows do
 * not depend on each other.
 */
#include "protocol/command_frame.h"
#include "sim/motor_bus.h"

#include <QtTest>

namespace {

// Stored in wire order, which is the typed pairs reversed: 010203 goes out as 03 02 01.
constexpr DeviceAddress kFirst{0x03, 0x02, 0x01};  // typed 010203
constexpr DeviceAddress kSecond{0xEF, 0xCD, 0xAB}; // typed ABCDEF

// Takes the code as a plain number, so that a row can also send one without a name, such as 0x77.
CommandFrame frameOf(DeviceAddress address, std::uint8_t code, std::uint8_t channel,
                     std::uint8_t count)
{
    return buildCommandFrame(address, static_cast<CommandCode>(code), channel, count);
}

// The hex text must not hold more bytes than the frame, since std::copy checks no bound. A shorter
// text leaves the remaining bytes at zero.
CommandFrame frameFromHex(const QByteArray &hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex);
    CommandFrame frame{};
    std::copy(bytes.begin(), bytes.end(), frame.bytes.begin());
    return frame;
}

QByteArray toBytes(const StatusFrame &frame)
{
    return QByteArray(reinterpret_cast<const char *>(frame.bytes.data()), int(frame.bytes.size()));
}

} // namespace

class TestMotorBus : public QObject
{
    Q_OBJECT

private slots:
    void commandEffect_data();
    void commandEffect();
    void routing_data();
    void routing();
    void positionPersistsAcrossCommands();
    void checksum_data();
    void checksum();
};

void TestMotorBus::commandEffect_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("position");
    QTest::addColumn<QByteArray>("reply"); // A1 A2 A3 code position sum

    // The columns are declared as int and Qt Test insists on the exact type, so enum values are
    // converted before they are streamed.
    const int open = int(CommandCode::Open);
    const int close = int(CommandCode::Close);
    // The worked example: 0 + 2 = 2, sum 03+02+01+11+02 = 19.
    QTest::newRow("open by 2 from 0") << 0 << open << 2 << 2 << QByteArray::fromHex("030201110219");
    // 250 + 10 would be 260; the position is held at 255 instead of wrapping to 4. The sum does
    // wrap: 03+02+01+11+FF = 116, sent as 16.
    QTest::newRow("open saturates at 255")
        << 250 << open << 10 << 255 << QByteArray::fromHex("03020111ff16");
    QTest::newRow("open by 0 stays") << 7 << open << 0 << 7 << QByteArray::fromHex("03020111071e");
    QTest::newRow("close by 3") << 10 << close << 3 << 7 << QByteArray::fromHex("030201330740");
    QTest::newRow("close saturates at 0")
        << 5 << close << 200 << 0 << QByteArray::fromHex("030201330039");
    QTest::newRow("full speed open")
        << 9 << int(CommandCode::FullSpeedOpen) << 1 << 255 << QByteArray::fromHex("0302011eff23");
    QTest::newRow("full speed close")
        << 9 << int(CommandCode::FullSpeedClose) << 1 << 0 << QByteArray::fromHex("0302013c0042");
    // The count is the target here and not a step: from 9, a count of 128 gives 128 (80 hex).
    QTest::newRow("proportional sets count")
        << 9 << int(CommandCode::Proportional) << 128 << 128 << QByteArray::fromHex("03020104808a");
    QTest::newRow("proportional to 0")
        << 9 << int(CommandCode::Proportional) << 0 << 0 << QByteArray::fromHex("03020104000a");
    // The count of 9 is there to show that it moves nothing; the reply repeats 42 (2A hex).
    QTest::newRow("stop leaves") << 42 << int(CommandCode::Stop) << 9 << 42
                                 << QByteArray::fromHex("030201552a85");
    QTest::newRow("read position leaves")
        << 42 << int(CommandCode::ReadPosition) << 9 << 42 << QByteArray::fromHex("030201002a30");
    QTest::newRow("read address leaves")
        << 42 << int(CommandCode::ReadAddress) << 9 << 42 << QByteArray::fromHex("030201202a50");
    QTest::newRow("pair leaves") << 42 << int(CommandCode::Pair) << 9 << 42
                                 << QByteArray::fromHex("030201cc2afc");
    QTest::newRow("unknown code leaves, still answered")
        << 42 << 0x77 << 9 << 42 << QByteArray::fromHex("030201772aa7");
}

void TestMotorBus::commandEffect()
{
    QFETCH(int, start);
    QFETCH(int, code);
    QFETCH(int, count);
    QFETCH(int, position);
    QFETCH(QByteArray, reply);

    MotorBus bus({kFirst});
    bus.setPosition(0, std::uint8_t(start));
    const auto answer = bus.handle(frameOf(kFirst, std::uint8_t(code), 1, std::uint8_t(count)));
    QVERIFY(answer.has_value());
    QCOMPARE(int(answer->motor), 0);
    // The answer keeps the position from before the command, while its reply carries the one after
    // it.
    QCOMPARE(int(answer->positionBefore), start);
    QCOMPARE(int(bus.motors()[0].position), position);
    QCOMPARE(toBytes(answer->reply), reply);
}

void TestMotorBus::routing_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<int>("motor");            // index that answers, -1 for none
    QTest::addColumn<QByteArray>("reply");     // empty for none
    QTest::addColumn<QList<int>>("positions"); // of both motors afterwards

    // Both motors start at 0; the second one is set to 5 first.
    QTest::newRow("first motor") << QByteArray("03020111010a22") << 0
                                 << QByteArray::fromHex("030201110a21") << QList<int>{10, 5};
    QTest::newRow("second motor") << QByteArray("efcdab11010a83") << 1
                                  << QByteArray::fromHex("efcdab110f87") << QList<int>{0, 15};
    // The frame carries the zero address, but the reply carries the motor's own, 03 02 01.
    QTest::newRow("broadcast answered by the first only")
        << QByteArray("00000020010223") << 0 << QByteArray::fromHex("030201200026")
        << QList<int>{0, 5};
    QTest::newRow("other address ignored")
        << QByteArray("03020911010222") << -1 << QByteArray() << QList<int>{0, 5};
    QTest::newRow("zero address, not read-address, ignored")
        << QByteArray("00000011010214") << -1 << QByteArray() << QList<int>{0, 5};
    QTest::newRow("read address to one motor")
        << QByteArray("efcdab2001028a") << 1 << QByteArray::fromHex("efcdab20058c")
        << QList<int>{0, 5};
}

void TestMotorBus::routing()
{
    QFETCH(QByteArray, frame);
    QFETCH(int, motor);
    QFETCH(QByteArray, reply);
    QFETCH(QList<int>, positions);

    MotorBus bus({kFirst, kSecond});
    // A start other than 0 shows which motor moved: 0 + 10 = 10 for the first, 5 + 10 = 15 for the
    // second.
    bus.setPosition(1, 5);
    const CommandFrame bytes = frameFromHex(frame);
    // A typing error in a row's sum must not pass for a routing result, above all where no answer
    // is expected.
    QVERIFY2(commandChecksumHolds(bytes.bytes.data()), "the table row itself must be a valid frame");
    const auto answer = bus.handle(bytes);
    QCOMPARE(answer.has_value(), motor >= 0);
    if (answer) {
        QCOMPARE(int(answer->motor), motor);
        QCOMPARE(toBytes(answer->reply), reply);
    }
    // The extra parentheses keep the macro from splitting the braces at their comma.
    QCOMPARE((QList<int>{bus.motors()[0].position, bus.motors()[1].position}), positions);
}

void TestMotorBus::positionPersistsAcrossCommands()
{
    MotorBus bus({kFirst});
    const std::uint8_t open = std::uint8_t(CommandCode::Open);
    const std::uint8_t close = std::uint8_t(CommandCode::Close);
    // 0 + 100 + 100 - 30 = 170. The position stays below 255 on the way, so saturation plays no
    // part.
    bus.handle(frameOf(kFirst, open, 1, 100));
    bus.handle(frameOf(kFirst, open, 1, 100));
    bus.handle(frameOf(kFirst, close, 1, 30));
    const auto answer = bus.handle(frameOf(kFirst, std::uint8_t(CommandCode::ReadPosition), 1, 0));
    QVERIFY(answer.has_value());
    QCOMPARE(int(answer->reply.value()), 170);
}

void TestMotorBus::checksum_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("valid");
    QTest::newRow("worked example") << QByteArray("0302011101021a") << true;
    QTest::newRow("off by one") << QByteArray("0302011101021b") << false;
    // The first six bytes add up to 531 hex, of which only the low byte 31 is kept.
    QTest::newRow("sum wraps") << QByteArray("efcdabccffff31") << true;
    // Seven zeros pass, since 0 is the right sum of zeros.
    QTest::newRow("all zero") << QByteArray("00000000000000") << true;
}

void TestMotorBus::checksum()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, valid);
    QCOMPARE(commandChecksumHolds(frameFromHex(frame).bytes.data()), valid);
}

// The moc file has to be included below, since the Q_OBJECT class is defined in this cpp.
QTEST_GUILESS_MAIN(TestMotorBus)
#include "test_motor_bus.moc"
