// Replies cut from received bytes as the window cuts them, bursts seen on the
// bus cut into frames, and the notes that the traffic logs print for them.
#include "protocol/bus_frames.h"
#include "protocol/status_frame.h"
#include "protocol/traffic_line.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// Takes hex text, not raw bytes: "0302" gives the two bytes 03 and 02.
std::vector<std::uint8_t> bytesOf(const QByteArray &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    return {raw.begin(), raw.end()};
}

// "R:03 02 01 11 02 19|S:5A" for the pieces of a burst.
QString describe(const std::vector<BusPiece> &pieces)
{
    // Joins the pieces in the order they were cut, so a comparison checks their kinds, bytes and
    // order at once. An empty burst gives an empty string.
    QStringList parts;
    for (const BusPiece &p : pieces) {
        const char *kind = p.kind == BusPiece::Kind::Reply     ? "R"
                           : p.kind == BusPiece::Kind::Command ? "C"
                                                               : "S";
        parts << QString::fromLatin1(kind) + u':' + QString::fromStdString(hexBytes(p.bytes));
    }
    return parts.join(u'|');
}

} // namespace

class TestTrafficFrames : public QObject
{
    Q_OBJECT

private slots:
    void collector_data();
    void collector();
    void busBurst_data();
    void busBurst();
    void notes_data();
    void notes();
};

void TestTrafficFrames::collector_data()
{
    // Both byte columns hold hex text; the test decodes them with bytesOf.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("frames"); // completed frames, "!" before a bad one
    QTest::addColumn<QByteArray>("pending");
    QTest::newRow("worked example")
        << QByteArray("010203112a41") << QStringList{u"010203112a41"_s} << QByteArray();
    // The collector cuts by count alone: a sixth byte completes the frame whatever the checksum,
    // and judging it is left to checksumHolds.
    QTest::newRow("bad checksum completes all the same")
        << QByteArray("010203112a40") << QStringList{u"!010203112a40"_s} << QByteArray();
    QTest::newRow("five bytes wait")
        << QByteArray("010203112a") << QStringList{} << QByteArray("010203112a");
    // The extra 99 pushes the true checksum 41 out of the frame, where it waits as the first byte
    // of the next.
    QTest::newRow("a byte too many shifts the frame, as in the window")
        << QByteArray("99010203112a41") << QStringList{u"!99010203112a"_s} << QByteArray("41");
    QTest::newRow("two frames and a byte")
        << QByteArray("010203112a410a0b0c00ff2077")
        << QStringList{u"010203112a41"_s, u"0a0b0c00ff20"_s} << QByteArray("77");
}

void TestTrafficFrames::collector()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, frames);
    QFETCH(QByteArray, pending);
    StatusFrameCollector collector;
    QStringList got;
    for (std::uint8_t b : bytesOf(bytes)) {
        // Holds a frame only on the byte that completes one; after the other bytes there is
        // nothing to record.
        if (const auto frame = collector.push(b)) {
            const QByteArray raw(reinterpret_cast<const char *>(frame->bytes.data()),
                                 kStatusFrameBytes);
            got << (frame->checksumHolds() ? u""_s : u"!"_s) + QString::fromLatin1(raw.toHex());
        }
    }
    QCOMPARE(got, frames);
    // reset() hands over the waiting bytes and empties the collector, so the check for empty has
    // to follow it.
    QCOMPARE(collector.reset(), bytesOf(pending));
    QVERIFY(collector.empty());
}

void TestTrafficFrames::busBurst_data()
{
    QTest::addColumn<QByteArray>("burst");
    QTest::addColumn<QString>("pieces");
    QTest::newRow("empty") << QByteArray() << u""_s;
    QTest::newRow("a reply") << QByteArray("030201110219") << u"R:03 02 01 11 02 19"_s;
    // The first six bytes are no reply, since 03 + 02 + 01 + 11 + 01 = 18 and the sixth is 02. All
    // seven form a command: the first six add up to 1a.
    QTest::newRow("a command") << QByteArray("0302011101021a") << u"C:03 02 01 11 01 02 1A"_s;
    QTest::newRow("command and reply run together")
        << QByteArray("0302011101021a030201110219")
        << u"C:03 02 01 11 01 02 1A|R:03 02 01 11 02 19"_s;
    // Neighbouring stray bytes share one piece, and the search goes on behind them until a frame
    // fits.
    QTest::newRow("noise before a reply")
        << QByteArray("5a77030201110219") << u"S:5A 77|R:03 02 01 11 02 19"_s;
    QTest::newRow("noise between replies") << QByteArray("0302011102195a030201000208")
                                           << u"R:03 02 01 11 02 19|S:5A|R:03 02 01 00 02 08"_s;
    // The sum is 19 but the last byte says 18, so with no frame to be found all six bytes end in a
    // single stray piece.
    QTest::newRow("a bad reply is all stray")
        << QByteArray("030201110218") << u"S:03 02 01 11 02 18"_s;
    QTest::newRow("a lost byte: five stray") << QByteArray("0302011119") << u"S:03 02 01 11 19"_s;
}

void TestTrafficFrames::busBurst()
{
    QFETCH(QByteArray, burst);
    QFETCH(QString, pieces);
    QCOMPARE(describe(splitBusBurst(bytesOf(burst))), pieces);
}

void TestTrafficFrames::notes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("note");
    // A command carries the motor address low byte first, then the code, channel, count and
    // checksum: 03 02 01 is motor 010203, and 11 is Open.
    QTest::newRow("open at the start values")
        << QByteArray("0302011101021a") << u"Open motor 010203 channel 1 count 2"_s;
    // An address of three zero bytes is written as broadcast; the same code sent to 010203 names
    // the motor.
    QTest::newRow("broadcast") << QByteArray("00000020010223")
                               << u"ReadAddress broadcast channel 1 count 2"_s;
    // The sum runs past one byte, and only its low eight bits are kept: 531 in hex leaves 31.
    QTest::newRow("pair ABCDEF") << QByteArray("efcdabccffff31")
                                 << u"Pair motor ABCDEF channel 255 count 255"_s;
    QTest::newRow("read address to one motor")
        << QByteArray("03020120010229") << u"ReadAddress motor 010203 channel 1 count 2"_s;
    // A code without a name is printed in hex, and the rest of the note stays the same.
    QTest::newRow("unknown code") << QByteArray("0302017f010288")
                                  << u"code 7F motor 010203 channel 1 count 2"_s;
    QTest::newRow("valid reply") << QByteArray("010203112a41") << u"reply motor 030201 value 42"_s;
    QTest::newRow("bad reply") << QByteArray("010203112a40") << u"no valid reply: bad checksum"_s;
}

void TestTrafficFrames::notes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, note);
    const std::vector<std::uint8_t> raw = bytesOf(bytes);
    std::string got;
    // The length alone decides whether a row is a command or a reply.
    if (raw.size() == kCommandFrameBytes) {
        CommandFrame frame{};
        std::copy(raw.begin(), raw.end(), frame.bytes.begin());
        got = commandNote(frame);
    } else {
        StatusFrame frame;
        // Copies all of raw without a bound, so a row that is not command-sized must be exactly
        // one status frame long.
        std::copy(raw.begin(), raw.end(), frame.bytes.begin());
        got = replyNote(frame);
    }
    QCOMPARE(QString::fromStdString(got), note);
}

QTEST_APPLESS_MAIN(TestTrafficFrames)
#include "test_traffic_frames.moc"
