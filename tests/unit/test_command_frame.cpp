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
    void everyCommandHasItsCode_data();
    void everyCommandHasItsCode();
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
    QTest::newRow("broadcast leaves empty address alone")
        << readAddress << u""_s << u"1"_s << u"2"_s << QByteArray::fromHex("00000020010223")
        << u""_s;
    QTest::newRow("short address completed in the field")
        << open << u"12345"_s << u"1"_s << u"2"_s
        << QByteArray::fromHex("452301110102").append(char(0x45 + 0x23 + 0x01 + 0x11 + 1 + 2))
        << u"012345"_s;
    QTest::newRow("empty channel and count")
        << open << u"010203"_s << u""_s << u""_s << QByteArray::fromHex("03020111000017")
        << u"010203"_s;
    QTest::newRow("channel 2.9, count 300") << open << u"010203"_s << u"2.9"_s << u"300"_s
                                            << QByteArray::fromHex("0302011102"
                                                                   "2c"
                                                                   "45")
                                            << u"010203"_s;
    QTest::newRow("channel -1") << open << u"010203"_s << u"-1"_s << u"2"_s
                                << QByteArray::fromHex("030201"
                                                       "11"
                                                       "ff"
                                                       "02"
                                                       "18")
                                << u"010203"_s;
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

    ProcessState state;
    StringStore addressField(address), channelField(channel), countField(count);
    RecordingSink sink;
    issueCommand(state, CommandCode(code), {addressField, channelField, countField}, sink);

    QCOMPARE(sink.wire.toHex(' '), wire.toHex(' '));
    QCOMPARE(sink.calls, 7);
    QCOMPARE(addressField.text(), addressAfter);
    const QByteArray tx(reinterpret_cast<const char *>(state.txBuffer.data()), 8);
    QCOMPARE(tx.left(7).toHex(' '), wire.toHex(' '));
    QCOMPARE(int(state.txBuffer[7]), 0); // slot 8 is never used
}

void TestCommandFrame::everyCommandHasItsCode_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("expected");
    QTest::newRow("Open") << int(CommandCode::Open) << 0x11;
    QTest::newRow("Close") << int(CommandCode::Close) << 0x33;
    QTest::newRow("Stop") << int(CommandCode::Stop) << 0x55;
    QTest::newRow("FullSpeedOpen") << int(CommandCode::FullSpeedOpen) << 0x1E;
    QTest::newRow("FullSpeedClose") << int(CommandCode::FullSpeedClose) << 0x3C;
    QTest::newRow("Proportional") << int(CommandCode::Proportional) << 0x04;
    QTest::newRow("ReadPosition") << int(CommandCode::ReadPosition) << 0x00;
    QTest::newRow("ReadAddress") << int(CommandCode::ReadAddress) << 0x20;
    QTest::newRow("Pair") << int(CommandCode::Pair) << 0xCC;
}

void TestCommandFrame::everyCommandHasItsCode()
{
    QFETCH(int, code);
    QFETCH(int, expected);
    const CommandFrame f = buildCommandFrame({3, 2, 1}, CommandCode(code), 1, 2);
    QCOMPARE(int(f.bytes[3]), expected);
    QCOMPARE(int(f.bytes[6]), (3 + 2 + 1 + expected + 1 + 2) & 0xFF);
}

void TestCommandFrame::resetsReceivePositionFirst()
{
    ProcessState state;
    state.rxIndex = 4; // a reply half received
    StringStore a(u"010203"_s), c(u"1"_s), n(u"2"_s);
    RecordingSink sink;
    issueCommand(state, CommandCode::Stop, {a, c, n}, sink);
    QCOMPARE(int(state.rxIndex), 1);
}

void TestCommandFrame::closedPortStillCompletesAddress()
{
    ProcessState state;
    StringStore a(u"1"_s), c(u"1"_s), n(u"2"_s);
    RecordingSink sink;
    sink.open = false;
    issueCommand(state, CommandCode::Open, {a, c, n}, sink);
    QCOMPARE(a.text(), u"000001"_s);
    QVERIFY(sink.wire.isEmpty());
    QCOMPARE(sink.calls, 7); // every write is tried; failures are ignored
    QCOMPARE(int(state.txBuffer[0]), 0x01);
}

QTEST_APPLESS_MAIN(TestCommandFrame)
#include "test_command_frame.moc"
