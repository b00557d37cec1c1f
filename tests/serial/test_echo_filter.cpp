// The line's echo set aside: bytes that repeat the frame just written, whole
// or its tail, before anything else; never a reply, however much of it
// coincides with the frame.
#include "echo_model.h"
#include "serial/echo_filter.h"

#include <QElapsedTimer>
#include <QtTest>

#include <optional>
#include <random>

using namespace Qt::Literals::StringLiterals;

namespace {

QByteArray hex(const QString &text)
{
    return QByteArray::fromHex(text.toLatin1());
}

// "E:03 02|D:19": echo and data pieces in order.
QString shown(const std::vector<EchoFilter::Piece> &pieces)
{
    QStringList parts;
    for (const EchoFilter::Piece &piece : pieces)
        parts << (piece.echo ? u"E:"_s : u"D:"_s) + QString::fromLatin1(piece.bytes.toHex(' '));
    return parts.join(u'|');
}

// Joins runs of one kind, whatever call decided them.
QString merged(const QString &text)
{
    QStringList out;
    for (const QString &part : text.split(u'|', Qt::SkipEmptyParts)) {
        if (!out.isEmpty() && out.last().left(2) == part.left(2))
            out.last() += u' ' + part.mid(2);
        else
            out << part;
    }
    return out.join(u'|');
}

} // namespace

class TestEchoFilter : public QObject
{
    Q_OBJECT

private slots:
    void pieces_data();
    void pieces();
    void nextFrameStartsAfresh();
    void knowledge();
    void modelExhaustive();
    void modelRandomSweep();
};

void TestEchoFilter::pieces_data()
{
    QTest::addColumn<QString>("frame");       // written, one byte at a time
    QTest::addColumn<QStringList>("bursts");  // received, as the line hands them over
    QTest::addColumn<QString>("beforeQuiet"); // decided by the bytes alone
    QTest::addColumn<QString>("all");         // once quiet; W: withheld to the next frame

    const QString open = u"03 02 01 11 01 02 1a"_s; // Open, channel 1, count 2
    QTest::newRow("whole echo, then the reply")
        << open << QStringList{u"03 02 01 11 01 02 1a 03 02 01 11 04 1b"_s}
        << u"E:03 02 01 11 01 02 1a|D:03 02 01 11 04 1b"_s
        << u"E:03 02 01 11 01 02 1a|D:03 02 01 11 04 1b"_s;
    QTest::newRow("echo tail (the first echoes purged), then the reply")
        << open << QStringList{u"02 1a"_s, u"03 02 01 11 04 1b"_s}
        << u"E:02 1a|D:03 02 01 11 04 1b"_s << u"E:02 1a|D:03 02 01 11 04 1b"_s;
    QTest::newRow("last byte echoed alone")
        << open << QStringList{u"1a 03 02 01 11 04 1b"_s} << u"E:1a|D:03 02 01 11 04 1b"_s
        << u"E:1a|D:03 02 01 11 04 1b"_s;
    QTest::newRow("echo split by an adapter's latency timer")
        << open << QStringList{u"03 02 01 11"_s, u"01 02 1a 03 02 01"_s, u"11 04 1b"_s}
        << u"E:03 02 01 11 01 02 1a|D:03 02 01 11 04 1b"_s
        << u"E:03 02 01 11 01 02 1a|D:03 02 01 11 04 1b"_s;
    QTest::newRow("echo only: the motor is silent")
        << open << QStringList{u"03 02 01 11 01 02 1a"_s} << QString()
        << u"E:03 02 01 11 01 02 1a"_s;

    // No echo: a reply repeats the frame's first four bytes, then leaves it.
    QTest::newRow("no echo: value differs from the channel")
        << open << QStringList{u"03 02 01 11 04 1b"_s} << u"D:03 02 01 11 04 1b"_s
        << u"D:03 02 01 11 04 1b"_s;
    QTest::newRow("no echo: value equals the channel")
        << open << QStringList{u"03 02 01 11 01 18"_s} << u"D:03 02 01 11 01 18"_s
        << u"D:03 02 01 11 01 18"_s;
    QTest::newRow("the frame's own first six, no echo known: never taken for a reply")
        << u"03 02 01 11 01 18 30"_s << QStringList{u"03 02 01 11 01 18"_s} << QString()
        << u"W:03 02 01 11 01 18"_s;
    QTest::newRow("no echo: reply in single bytes")
        << open << QStringList{u"03"_s, u"02"_s, u"01"_s, u"11"_s, u"04"_s, u"1b"_s}
        << u"D:03 02 01 11 04 1b"_s << u"D:03 02 01 11 04 1b"_s;
    QTest::newRow("no echo: broadcast reply whose checksum is the frame's last byte")
        << u"00 00 00 20 01 02 23"_s << QStringList{u"0c 0b 0a 20 e2 23"_s}
        << u"D:0c 0b 0a 20 e2 23"_s << u"D:0c 0b 0a 20 e2 23"_s;
    QTest::newRow("no echo: broadcast reply that begins with the frame's last byte")
        << u"00 00 00 20 01 02 23"_s << QStringList{u"23 02 01 20 00 46"_s} << QString()
        << u"D:23 02 01 20 00 46"_s;
    QTest::newRow("the frame's first six, then its seventh echo byte late")
        << u"03 02 01 00 01 07 0e"_s << QStringList{u"03 02 01 00 01 07"_s, u"0e"_s} << QString()
        << u"E:03 02 01 00 01 07 0e"_s;
    QTest::newRow("the seventh echo byte damaged, then the reply")
        << u"03 02 01 00 01 07 0e"_s << QStringList{u"03 02 01 00 01 07 5a 03 02 01 00 04 0a"_s}
        << u"E:03 02 01 00 01 07 5a|D:03 02 01 00 04 0a"_s
        << u"E:03 02 01 00 01 07 5a|D:03 02 01 00 04 0a"_s;
    QTest::newRow("an echo tail whose first byte is the frame's last")
        << u"03 02 01 04 01 f6 01"_s << QStringList{u"01 04 01 f6 01 03 02 01 04 05 0f"_s}
        << u"E:01 04 01 f6 01|D:03 02 01 04 05 0f"_s << u"E:01 04 01 f6 01|D:03 02 01 04 05 0f"_s;
    QTest::newRow("the last byte echoed, a reply that begins with it")
        << u"be f4 f5 55 04 be be"_s << QStringList{u"be be f4 f5 55 cd c9"_s}
        << u"E:be|D:be f4 f5 55 cd c9"_s << u"E:be|D:be f4 f5 55 cd c9"_s;
    QTest::newRow("the last two bytes echoed, a reply that begins with them")
        << u"be f4 f5 55 04 be be"_s << QStringList{u"be be be f4 f5 55 cd c9"_s}
        << u"E:be be|D:be f4 f5 55 cd c9"_s << u"E:be be|D:be f4 f5 55 cd c9"_s;
    QTest::newRow("no echo: reply, then stray bytes from the frame")
        << open << QStringList{u"03 02 01 11 04 1b 02 1a"_s} << u"D:03 02 01 11 04 1b 02 1a"_s
        << u"D:03 02 01 11 04 1b 02 1a"_s;
    QTest::newRow("five bytes, echo or reply: withheld until the next frame")
        << open << QStringList{u"03 02 01 11 01"_s} << QString() << u"W:03 02 01 11 01"_s;
    QTest::newRow("a byte from nowhere is data, the echo after it is set aside")
        << open << QStringList{u"55 03 02 01 11 01 02 1a"_s} << QString()
        << u"D:55|E:03 02 01 11 01 02 1a"_s;
}

void TestEchoFilter::pieces()
{
    QFETCH(QString, frame);
    QFETCH(QStringList, bursts);
    QFETCH(QString, beforeQuiet);
    QFETCH(QString, all);

    EchoFilter filter;
    for (const char byte : hex(frame))
        filter.written(std::uint8_t(byte));
    QString decided;
    for (const QString &burst : bursts) {
        const QString part = shown(filter.received(hex(burst)));
        if (!part.isEmpty())
            decided += (decided.isEmpty() ? QString() : u"|"_s) + part;
    }
    QCOMPARE(merged(decided), beforeQuiet);

    const QString rest = shown(filter.decide());
    if (!rest.isEmpty())
        decided += (decided.isEmpty() ? QString() : u"|"_s) + rest;
    QString withheld;
    for (const EchoFilter::Piece &piece : filter.purge())
        withheld += QString::fromLatin1(piece.bytes.toHex(' '));
    if (!withheld.isEmpty())
        decided += (decided.isEmpty() ? QString() : u"|"_s) + u"W:"_s + withheld;
    QCOMPARE(merged(decided), all);
    QVERIFY(!filter.holding());
}

// After the reply, the next command's echo is recognised against the new
// frame, not the old one.
void TestEchoFilter::nextFrameStartsAfresh()
{
    EchoFilter filter;
    for (const char byte : hex(u"03 02 01 11 01 02 1a"_s))
        filter.written(std::uint8_t(byte));
    QCOMPARE(shown(filter.received(hex(u"03 02 01 11 01 02 1a 03 02 01 11 04 1b"_s))),
             u"E:03 02 01 11 01 02 1a|D:03 02 01 11 04 1b"_s);
    for (const char byte : hex(u"03 02 01 00 01 04 0b"_s))
        filter.written(std::uint8_t(byte));
    QCOMPARE(shown(filter.received(hex(u"03 02 01 00 01 04 0b 03 02 01 00 04 0a"_s))),
             u"E:03 02 01 00 01 04 0b|D:03 02 01 00 04 0a"_s);
}


// What the line is known to do decides only where the bytes cannot: the
// frame's own first six with nothing before them.
void TestEchoFilter::knowledge()
{
    const QByteArray frame = hex(u"03 02 01 00 01 07 0e"_s);
    const QByteArray ownSix = frame.left(6);
    auto exchange = [&](EchoFilter &filter, const QByteArray &bytes) {
        for (const char byte : frame)
            filter.written(std::uint8_t(byte));
        QString out = shown(filter.received(bytes)) + shown(filter.decide());
        for (const EchoFilter::Piece &piece : filter.purge())
            out += u"W:"_s + QString::fromLatin1(piece.bytes.toHex(' '));
        return out;
    };
    const QByteArray plain = hex(u"03 02 01 00 04 0a"_s);

    EchoFilter fresh;
    QCOMPARE(fresh.lineEcho(), EchoFilter::LineEcho::Unknown);
    QCOMPARE(exchange(fresh, ownSix), u"W:03 02 01 00 01 07"_s);
    QCOMPARE(exchange(fresh, plain), u"D:03 02 01 00 04 0a"_s);
    QCOMPARE(exchange(fresh, plain), u"D:03 02 01 00 04 0a"_s);
    QCOMPARE(fresh.lineEcho(), EchoFilter::LineEcho::NoEcho);
    QCOMPARE(exchange(fresh, ownSix), u"D:03 02 01 00 01 07"_s);
    fresh.clear(); // the port closed: nothing is known of the next one
    QCOMPARE(fresh.lineEcho(), EchoFilter::LineEcho::Unknown);

    EchoFilter echoing; // an echo seen once: no reply teaches otherwise
    QCOMPARE(exchange(echoing, frame + plain), u"E:03 02 01 00 01 07 0e|D:03 02 01 00 04 0a"_s);
    QCOMPARE(echoing.lineEcho(), EchoFilter::LineEcho::Echoes);
    exchange(echoing, plain);
    exchange(echoing, plain);
    QCOMPARE(echoing.lineEcho(), EchoFilter::LineEcho::Echoes);
    QCOMPARE(exchange(echoing, ownSix), u"W:03 02 01 00 01 07"_s);

    EchoFilter on;
    on.setSetting(EchoSetting::On);
    exchange(on, plain);
    exchange(on, plain);
    QCOMPARE(on.lineEcho(), EchoFilter::LineEcho::Echoes);
    QCOMPARE(exchange(on, ownSix), u"W:03 02 01 00 01 07"_s);

    EchoFilter off;
    off.setSetting(EchoSetting::Off);
    QCOMPARE(off.lineEcho(), EchoFilter::LineEcho::NoEcho);
    for (const char byte : frame)
        off.written(std::uint8_t(byte));
    QCOMPARE(shown(off.received(frame)), u"D:03 02 01 00 01 07 0e"_s); // at once, not held
}

namespace {

using namespace echomodel;

// On a clean line every property holds in every case where no six bytes
// but the reply read as one. A byte of noise, or the echo's tail with the
// reply's first bytes, can forge what the bytes alone cannot see through: a
// broadcast reply whose checksum holds (any motor may answer the broadcast),
// or a byte equal to the echo byte it stands beside. Such cases are counted;
// they stay rarer than one in this many noisy or forgeable cases.
constexpr long kForgedPerNoisy = 100;

// Frames where the echo and a reply are easiest to mistake for each other.
std::vector<std::array<std::uint8_t, 7>> awkwardFrames()
{
    return {
        frameOf(0x03, 0x02, 0x01, 0x11, 0x01, 0x02), // open 010203, nothing special
        frameOf(0x03, 0x02, 0x01, 0x00, 0x01, 0x07), // count = sum: its first six are a reply
        frameOf(0xBE, 0xF4, 0xF5, 0x55, 0x04, 0xBE), // ends in its own first byte, twice
        frameOf(0x03, 0x02, 0x01, 0x04, 0x01, 0xF6), // proportional, tail 01 04 01 F6 01
        frameOf(0x00, 0x00, 0x00, 0x20, 0x01, 0x02), // the broadcast, ends in 23
        frameOf(0x00, 0x00, 0x00, 0x20, 0x01, 0x21), // the broadcast, count = sum
        frameOf(0x11, 0x11, 0x11, 0x11, 0x11, 0x11), // every byte the code
        frameOf(0x00, 0x00, 0x01, 0x00, 0x00, 0x01), // zeros, count = sum
        frameOf(0xF8, 0x02, 0x01, 0x00, 0x01, 0xFC), // count = sum and ends in its first byte
        frameOf(0xFF, 0xFF, 0xFF, 0xCC, 0xFF, 0xFF), // pair, all ones
    };
}

// Replies worth trying to a frame: its motor with the value equal to the
// channel (the reply repeats the frame up to its fifth byte) and another
// value; to the broadcast, a motor whose first byte is the frame's last and
// motor 000000, whose reply may be the frame's own first six.
std::vector<std::array<std::uint8_t, 6>> repliesTo(const std::array<std::uint8_t, 7> &f)
{
    if (f[3] == 0x20 && f[0] == 0 && f[1] == 0 && f[2] == 0)
        return {replyOf(0x0C, 0x0B, 0x0A, 0x20, 0x00), replyOf(f[6], 0x02, 0x01, 0x20, 0x00),
                replyOf(0x00, 0x00, 0x00, 0x20, f[4])};
    return {replyOf(f[0], f[1], f[2], f[3], f[4]), replyOf(f[0], f[1], f[2], f[3], 0x04)};
}

std::vector<Knowledge> knowledgeFor(int echo)
{
    if (echo > 0)
        return {Knowledge::Fresh, Knowledge::SettingOn};
    return {Knowledge::Fresh, Knowledge::LearntNoEcho, Knowledge::SettingOn, Knowledge::SettingOff};
}

} // namespace

// Every awkward frame, echo whole / every tail / none, silent or each reply,
// clean or one byte of noise at every place, received at once, byte by byte,
// or split at every point by a 100 ms pause.
void TestEchoFilter::modelExhaustive()
{
    QElapsedTimer clock;
    clock.start();
    long cases = 0, noisy = 0, forged = 0;
    for (const auto &frame : awkwardFrames())
        for (int echo = 0; echo <= 7; ++echo) {
            std::vector<std::optional<std::array<std::uint8_t, 6>>> replies{std::nullopt};
            for (const auto &reply : repliesTo(frame))
                replies.emplace_back(reply);
            for (const auto &reply : replies) {
                std::vector<std::pair<NoiseAt, int>> noises{{NoiseAt::None, 0},
                                                            {NoiseAt::BeforeEcho, 0},
                                                            {NoiseAt::AfterEcho, 0}};
                for (int i = 0; i < echo; ++i)
                    noises.emplace_back(NoiseAt::InEcho, i);
                for (int i = 0; reply && i < 6; ++i)
                    noises.emplace_back(NoiseAt::InReply, i);
                for (const auto &[noise, at] : noises)
                    for (const Knowledge knowledge : knowledgeFor(echo)) {
                        Case c;
                        c.frame = frame;
                        c.echo = echo;
                        c.replies = bool(reply);
                        if (reply)
                            c.reply = *reply;
                        c.noise = noise;
                        c.noiseIndex = at;
                        c.knowledge = knowledge;
                        // A noise byte that is the byte it replaces is no noise.
                        c.noiseByte = 0x5A;
                        const Line line = lineOf(c);
                        const int size = int(line.bytes.size());
                        std::vector<std::pair<std::vector<int>, std::vector<int>>> splits{{{}, {}}};
                        std::vector<int> each, fast;
                        for (int k = 1; k < size; ++k) {
                            each.push_back(k);
                            fast.push_back(1);
                            splits.push_back({{k}, {100}});
                        }
                        splits.push_back({each, fast});
                        for (const auto &[cuts, pauses] : splits) {
                            c.cuts = cuts;
                            c.pauseMs = pauses;
                            const std::string fault = check(c);
                            const bool clean = c.noise == NoiseAt::None && !forgeable(c);
                            if (!fault.empty() && clean)
                                QFAIL(fault.c_str());
                            if (!fault.empty()) {
                                ++forged;
                                if (forged <= 3)
                                    qInfo("forged by noise: %s", fault.c_str());
                            }
                            ++cases;
                            noisy += !clean;
                        }
                    }
            }
        }
    qInfo("model, exhaustive table: %ld cases (%ld with noise or forgeable, %ld of them forged) in %lld ms",
          cases, noisy, forged, clock.elapsed());
    QVERIFY2(forged * kForgedPerNoisy < noisy, "noise misleads the filter more than it must");
}

// Frames, replies and noise drawn from bytes that coincide often, the count
// often the sum of the first five; bursts cut at random with pauses up to
// 100 ms. Seeded: a failure names its case and comes back on every run.
void TestEchoFilter::modelRandomSweep()
{
    constexpr long kCases = 200000;
    std::mt19937 random(24);
    auto pick = [&random](int n) { return int(random() % unsigned(n)); };
    const std::uint8_t alphabet[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x11, 0x20, 0x23,
                                     0x55, 0xBE, 0xCC, 0xF6, 0xFF};
    const std::uint8_t codes[] = {0x11, 0x33, 0x55, 0x1E, 0x3C, 0x04, 0x00, 0x20, 0xCC};
    auto byte = [&] { return pick(3) == 0 ? std::uint8_t(random()) : alphabet[pick(13)]; };
    const int pauses[] = {0, 5, 16, 39, 40, 50, 100};
    QElapsedTimer clock;
    clock.start();
    long noisy = 0, forged = 0;
    for (long n = 0; n < kCases; ++n) {
        Case c;
        const std::uint8_t code = codes[pick(9)];
        const bool toAll = code == 0x20 && pick(2) == 0;
        const std::uint8_t a1 = toAll ? 0 : byte(), a2 = toAll ? 0 : byte(), a3 = toAll ? 0 : byte();
        const std::uint8_t channel = byte();
        std::uint8_t count = byte();
        if (pick(3) == 0)
            count = sum(std::array<std::uint8_t, 5>{a1, a2, a3, code, channel}.data(), 5);
        c.frame = frameOf(a1, a2, a3, code, channel, count);
        c.echo = pick(3) == 0 ? 0 : (pick(2) == 0 ? 7 : 1 + pick(6));
        c.replies = pick(4) != 0;
        const std::uint8_t value = pick(2) == 0 ? channel : byte();
        if (broadcast(c))
            c.reply = pick(3) == 0 ? replyOf(c.frame[6], byte(), byte(), code, value)
                                   : replyOf(byte(), byte(), byte(), code, value);
        else
            c.reply = replyOf(a1, a2, a3, code, value);
        c.noise = NoiseAt(pick(5));
        if ((c.noise == NoiseAt::InEcho && c.echo == 0) || (c.noise == NoiseAt::InReply && !c.replies))
            c.noise = NoiseAt::None;
        c.noiseIndex = c.noise == NoiseAt::InEcho ? pick(c.echo) : pick(6);
        c.noiseByte = byte();
        if (c.noise == NoiseAt::InEcho &&
            c.noiseByte == c.frame[std::size_t(7 - c.echo + c.noiseIndex)])
            c.noiseByte ^= 0x80;
        if (c.noise == NoiseAt::InReply && c.noiseByte == c.reply[std::size_t(c.noiseIndex)])
            c.noiseByte ^= 0x80;
        const std::vector<Knowledge> known = knowledgeFor(c.echo);
        c.knowledge = known[std::size_t(pick(int(known.size())))];
        const int size = int(lineOf(c).bytes.size());
        for (int k = 1; k < size; ++k)
            if (pick(3) == 0) {
                c.cuts.push_back(k);
                c.pauseMs.push_back(pauses[pick(7)]);
            }
        const std::string fault = check(c);
        const bool clean = c.noise == NoiseAt::None && !forgeable(c);
        if (!fault.empty() && clean)
            QFAIL(("case " + std::to_string(n) + ": " + fault).c_str());
        if (!fault.empty() && ++forged <= 3)
            qInfo("case %ld, forged by noise: %s", n, fault.c_str());
        noisy += !clean;
    }
    qInfo("model, random sweep: %ld cases (%ld with noise or forgeable, %ld of them forged) in %lld ms", kCases,
          noisy, forged, clock.elapsed());
    QVERIFY2(forged * kForgedPerNoisy < noisy, "noise misleads the filter more than it must");
}

QTEST_GUILESS_MAIN(TestEchoFilter)
#include "test_echo_filter.moc"
