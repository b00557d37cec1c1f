/*
 * Checks the seven bytes sendCommand() puts out: three address bytes, low byte first, then command
 * code, channel, count and a checksum, the sum of the first six modulo 256. Address, channel and
 * count come from text fields, and a RecordingSink takes the bytes in place of a port. Two side
 * effects are covered as well: a short address is padded in its field, and the collector for
 * replies is emptied.
 */
#include "protocol/command_frame.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// Records what would go on the wire; can play a closed port.
class RecordingSink final : public ByteSink
{
public:
    bool open = true;
    QByteArray wire;
    int calls = 0;
    bool writeByte(std::uint8_t byte) override
    {
        // Counted before the port check, so refused writes show up in calls but not in wire.
        ++calls;
        if (open)
            wire.append(char(byte));
        return open;
    }
};

} // namespace

class TestCommandFrame : public QObject
{
    Q_OBJECT

private slots:
    void frames_data();
    void frames();
    void eachCommandOnTheWire_data();
    void eachCommandOnTheWire();
    void resetsReceivePositionFirst();
    void closedPortStillCompletesAddress();
};

void TestCommandFrame::frames_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("addressAfter");
    const int open = int(CommandCode::Open);
    const int readAddress = int(CommandCode::ReadAddress);
    QTest::newRow("start values, open") << open << u"010203"_s << u"1"_s << u"2"_s
                                        << QByteArray::fromHex("0302011101021a") << u"010203"_s;
    QTest::newRow("broadcast read address") << readAddress << u"010203"_s << u"1"_s << u"2"_s
                                            << QByteArray::fromHex("00000020010223") << u"010203"_s;
    QTest::newRow("pair, all ones") << int(CommandCode::Pair) << u"ABCDEF"_s << u"255"_s << u"255"_s
                                    << QByteArray::fromHex("efcdabccffff31") << u"ABCDEF"_s;
    // ReadAddress goes out to 00 00 00 with a filled field and an empty one alike. The field is
    // not padded here, unlike in the next row.
    QTest::newRow("broadcast leaves empty address alone")
        << readAddress << u""_s << u"1"_s << u"2"_s << QByteArray::fromHex("00000020010223")
        << u""_s;
    // The field becomes 012345 before encoding, hence 45 23 01. The expected checksum is spelled
    // out as a sum, 7d hex.
    QTest::newRow("short address completed in the field")
        << open << u"12345"_s << u"1"_s << u"2"_s
        << QByteArray::fromHex("452301110102").append(char(0x45 + 0x23 + 0x01 + 0x11 + 1 + 2))
        << u"012345"_s;
    // Empty text counts as 0 in both fields, which leaves 03 + 02 + 01 + 11 = 17 hex.
    QTest::newRow("empty channel and count")
        << open << u"010203"_s << u""_s << u""_s << QByteArray::fromHex("03020111000017")
        << u"010203"_s;
    // The fraction is cut off, not rounded, so 2.9 sends 02; 300 keeps its low byte, 300 - 256 =
    // 44, or 2c hex. The checksum adds the bytes as sent: 23 + 2 + 44 = 69, or 45 hex.
    QTest::newRow("channel 2.9, count 300") << open << u"010203"_s << u"2.9"_s << u"300"_s
                                            << QByteArray::fromHex("0302011102"
                                                                   "2c"
                                                                   "45")
                                            << u"010203"_s;
    // -1 goes out as ff. The sum 23 + 255 + 2 = 280 leaves 24, or 18 hex.
    QTest::newRow("channel -1") << open << u"010203"_s << u"-1"_s << u"2"_s
                                << QByteArray::fromHex("030201"
                                                       "11"
                                                       "ff"
                                                       "02"
                                                       "18")
                                << u"010203"_s;
    // 5 * 255 + 204 = 1479; taking off 5 * 256 leaves 199, or c7 hex.
    QTest::newRow("checksum wraps") << int(CommandCode::Pair) << u"FFFFFF"_s << u"255"_s << u"255"_s
                                    << QByteArray::fromHex("ffffffccffff"
                                                           "c7")
                                    << u"FFFFFF"_s;
}

void TestCommandFrame::frames()
{
    QFETCH(int, code);
    QFETCH(QString, address);
    QFETCH(QString, channel);
    QFETCH(QString, count);
    QFETCH(QByteArray, wire);
    QFETCH(QString, addressAfter);

    StatusFrameCollector received;
    StringStore addressField(address), channelField(channel), countField(count);
    RecordingSink sink;
    sendCommand(received, CommandCode(code), {addressField, channelField, countField}, sink);

    QCOMPARE(sink.wire.toHex(' '), wire.toHex(' '));
    // One writeByte() call per byte of the frame, checksum included.
    QCOMPARE(sink.calls, 7);
    QCOMPARE(addressField.text(), addressAfter);
}

// Each command as a line monitor shows it, sent with the window's start
// values: motor 010203, channel 1, count 2.
void TestCommandFrame::eachCommandOnTheWire_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("monitor");
    // Address, channel and count add up to 9 here, so the checksum is the code plus 9: 11 + 9 = 1A
    // hex. ReadAddress differs, as its zero address leaves only 1 + 2, giving 23.
    QTest::newRow("Open") << int(CommandCode::Open) << u"03 02 01 11 01 02 1A"_s;
    QTest::newRow("Close") << int(CommandCode::Close) << u"03 02 01 33 01 02 3C"_s;
    QTest::newRow("Stop") << int(CommandCode::Stop) << u"03 02 01 55 01 02 5E"_s;
    QTest::newRow("FullSpeedOpen") << int(CommandCode::FullSpeedOpen) << u"03 02 01 1E 01 02 27"_s;
    QTest::newRow("FullSpeedClose")
        << int(CommandCode::FullSpeedClose) << u"03 02 01 3C 01 02 45"_s;
    QTest::newRow("Proportional") << int(CommandCode::Proportional) << u"03 02 01 04 01 02 0D"_s;
    QTest::newRow("ReadPosition") << int(CommandCode::ReadPosition) << u"03 02 01 00 01 02 09"_s;
    QTest::newRow("ReadAddress") << int(CommandCode::ReadAddress) << u"00 00 00 20 01 02 23"_s;
    QTest::newRow("Pair") << int(CommandCode::Pair) << u"03 02 01 CC 01 02 D5"_s;
}

void TestCommandFrame::eachCommandOnTheWire()
{
    QFETCH(int, code);
    QFETCH(QString, monitor);
    StatusFrameCollector received;
    StringStore a(QString::fromUtf16(kStartAddressText)), c(QString::fromUtf16(kStartChannelText)),
        n(QString::fromUtf16(kStartCountText));
    RecordingSink sink;
    sendCommand(received, CommandCode(code), {a, c, n}, sink);
    QCOMPARE(QString::fromLatin1(sink.wire.toHex(' ').toUpper()), monitor);
}

void TestCommandFrame::resetsReceivePositionFirst()
{
    StatusFrameCollector received;
    for (std::uint8_t b : {0x01, 0x02, 0x03}) // a reply half received
        received.push(b);
    StringStore a(u"010203"_s), c(u"1"_s), n(u"2"_s);
    RecordingSink sink;
    sendCommand(received, CommandCode::Stop, {a, c, n}, sink);
    QVERIFY(received.empty());
    // The reply's six bytes now count from the command on.
    for (std::uint8_t b : {0x01, 0x02, 0x03, 0x11, 0x2A})
        QVERIFY(!received.push(b));
    // 01 + 02 + 03 + 11 + 2A = 41 hex, so the sixth byte completes the frame and matches its
    // checksum. Had the three old bytes been kept, the third push in the loop would already have
    // completed a frame and failed the test.
    const std::optional<StatusFrame> reply = received.push(0x41);
    QVERIFY(reply && reply->checksumHolds());
}

void TestCommandFrame::closedPortStillCompletesAddress()
{
    StatusFrameCollector received;
    StringStore a(u"1"_s), c(u"1"_s), n(u"2"_s);
    RecordingSink sink;
    sink.open = false;
    sendCommand(received, CommandCode::Open, {a, c, n}, sink);
    // The padding happens in the field and does not depend on any byte getting out.
    QCOMPARE(a.text(), u"000001"_s);
    QVERIFY(sink.wire.isEmpty());
    QCOMPARE(sink.calls, 7); // every write is tried; failures are ignored
}

QTEST_APPLESS_MAIN(TestCommandFrame)
#include "test_command_frame.moc"
