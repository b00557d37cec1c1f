// Replies that come late for frames sent and not answered go to them, oldest
// first, as the bus answers in turn; nothing is owed past its time.
#include "protocol/unanswered_frames.h"

#include <QtTest>

namespace {

using Clock = UnansweredFrames::Clock;

// The hex must decode to no more bytes than a Frame holds, as the copy has no bound; a shorter one
// would leave zeros at the end.
UnansweredFrames::Frame frameOf(const QByteArray &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex);
    UnansweredFrames::Frame frame{};
    std::copy(raw.begin(), raw.end(), frame.begin());
    return frame;
}

// open, motor 010203, channel 1, count 1, and its reply at position 1
const QByteArray kOpen = "03020111010119";
// The same address and code as kOpen, with the position 01 and the sum 18 behind them.
const QByteArray kOpenReply = "030201110118";
const QByteArray kOpenOther = "06050411010122"; // motor 040506
// Differs from kOpen in the code, 33 for 11, and so in the checksum, which makes it the frame for
// testing a match on the code.
const QByteArray kClose = "0302013301013B";
const QByteArray kBroadcast = "00000020010122";

struct Owed
{
    QByteArray frame;
    int sentMs;
    int waitedMs = 0; // how long its command waited for the reply
};

} // namespace

// Lets a list of Owed be a column of test data. The macro has to stand at global scope, outside
// the unnamed namespace.
Q_DECLARE_METATYPE(QList<Owed>)

class TestUnansweredFrames : public QObject
{
    Q_OBJECT

private slots:
    void lateReply_data();
    void lateReply();
    void oldestGoFirstWhenFull();
    void owedAsLongAsItsCommandWaited_data();
    void owedAsLongAsItsCommandWaited();
    void motorsKnownToAnswerInTime();
};

void TestUnansweredFrames::lateReply_data()
{
    QTest::addColumn<QList<Owed>>("owed");
    QTest::addColumn<int>("replyMs");
    QTest::addColumn<bool>("late");
    QTest::addColumn<int>("left");

    QTest::newRow("nothing owed") << QList<Owed>{} << 100 << false << 0;
    QTest::newRow("the same command owed") << QList<Owed>{{kOpen, 0}} << 100 << true << 0;
    // One reply settles one debt: the try sent at 0 is taken, and those sent at 10 and 20 remain.
    QTest::newRow("each try owed on its own, the oldest answered first")
        << QList<Owed>{{kOpen, 0}, {kOpen, 10}, {kOpen, 20}} << 100 << true << 2;
    QTest::newRow("owed only by another motor")
        << QList<Owed>{{kOpenOther, 0}} << 100 << false << 1;
    QTest::newRow("owed only another code") << QList<Owed>{{kClose, 0}} << 100 << false << 1;
    // The limit itself still counts: at 10'000 ms the reply is accepted, at 10'001 it is not, and
    // the expired frame is removed as well.
    QTest::newRow("past its time") << QList<Owed>{{kOpen, 0}} << 10'001 << false << 0;
    QTest::newRow("just within its time") << QList<Owed>{{kOpen, 0}} << 10'000 << true << 0;
    // The bus answers in turn, so a reply to the third frame means the two before it will get
    // none; all three go.
    QTest::newRow("what went before the answered frame is owed nothing")
        << QList<Owed>{{kOpenOther, 0}, {kOpenOther, 10}, {kOpen, 50}} << 100 << true << 0;
    QTest::newRow("what went after it is still owed")
        << QList<Owed>{{kOpen, 0}, {kOpenOther, 50}} << 100 << true << 1;
    // The reply matches although both its address and its code, 11 against 20, differ from those
    // of the broadcast.
    QTest::newRow("the broadcast is answered by any motor")
        << QList<Owed>{{kBroadcast, 0}} << 100 << true << 0;
}

void TestUnansweredFrames::lateReply()
{
    QFETCH(QList<Owed>, owed);
    QFETCH(int, replyMs);
    QFETCH(bool, late);
    QFETCH(int, left);

    const Clock::time_point start = Clock::now();
    UnansweredFrames frames;
    frames.setOwedFor(std::chrono::milliseconds(10'000));
    for (const Owed &o : owed)
        frames.add(frameOf(o.frame), start + std::chrono::milliseconds(o.sentMs),
                   std::chrono::milliseconds(o.waitedMs), UnansweredFrames::Debt::Unanswered);
    const QByteArray reply = QByteArray::fromHex(kOpenReply);
    QCOMPARE(frames
                 .takeLateReply(reinterpret_cast<const std::uint8_t *>(reply.constData()),
                                start + std::chrono::milliseconds(replyMs))
                 .has_value(),
             late);
    QCOMPARE(int(frames.size()), left);
}

// A line that owes more than is kept forgets the oldest: the newest tries are
// the ones whose replies can still come.
void TestUnansweredFrames::oldestGoFirstWhenFull()
{
    const Clock::time_point now = Clock::now();
    UnansweredFrames frames;
    frames.setOwedFor(std::chrono::milliseconds(10'000));
    frames.add(frameOf(kOpen), now, std::chrono::milliseconds(500),
               UnansweredFrames::Debt::Unanswered);
    for (std::size_t i = 0; i < UnansweredFrames::kMostKept; ++i)
        frames.add(frameOf(kClose), now, std::chrono::milliseconds(500),
                   UnansweredFrames::Debt::AfterReply);
    QCOMPARE(frames.size(), UnansweredFrames::kMostKept);
    const QByteArray reply = QByteArray::fromHex(kOpenReply);
    QVERIFY(!frames.takeLateReply(reinterpret_cast<const std::uint8_t *>(reply.constData()), now));
}

// A local line holds bytes back only briefly, yet a motor slower than the
// command's timeout still answers: after its command gave up, the frame is
// owed its reply for as long again as it was waited for, and the line's
// hold-back after that.
void TestUnansweredFrames::owedAsLongAsItsCommandWaited_data()
{
    QTest::addColumn<int>("holdMs");
    QTest::addColumn<int>("waitedMs");
    QTest::addColumn<int>("replyMs");
    QTest::addColumn<bool>("late");

    constexpr int kLocal = 250; // a local line's hold-back
    for (const int waited : {20, 100, 200, 500, 2000, 30'000}) {
        QTest::addRow("local line, waited %d ms, answered just after the give-up", waited)
            << kLocal << waited << waited + 1 << true;
        QTest::addRow("local line, waited %d ms, answered at the end of the hold-back", waited)
            << kLocal << waited << 2 * waited + kLocal << true;
        QTest::addRow("local line, waited %d ms, answered past it", waited)
            << kLocal << waited << 2 * waited + kLocal + 1 << false;
    }
    QTest::newRow("server line, a long wait") << 10'000 << 30'000 << 69'999 << true;
    QTest::newRow("server line, past a long wait") << 10'000 << 30'000 << 70'001 << false;
}

void TestUnansweredFrames::owedAsLongAsItsCommandWaited()
{
    QFETCH(int, holdMs);
    QFETCH(int, waitedMs);
    QFETCH(int, replyMs);
    QFETCH(bool, late);

    const Clock::time_point sent = Clock::now();
    UnansweredFrames frames;
    frames.setOwedFor(std::chrono::milliseconds(holdMs));
    frames.add(frameOf(kOpen), sent, std::chrono::milliseconds(waitedMs),
               UnansweredFrames::Debt::Unanswered);
    const QByteArray reply = QByteArray::fromHex(kOpenReply);
    QCOMPARE(frames
                 .takeLateReply(reinterpret_cast<const std::uint8_t *>(reply.constData()),
                                sent + std::chrono::milliseconds(replyMs))
                 .has_value(),
             late);
}

// Which motors have answered in time: by address, whatever the command; the
// most recent kMostMotorsKnown are kept, and a line that closes forgets them.
void TestUnansweredFrames::motorsKnownToAnswerInTime()
{
    UnansweredFrames frames;
    QVERIFY(!frames.hasAnsweredInTime(frameOf(kOpen)));
    frames.noteAnsweredInTime(frameOf(kOpen));
    QVERIFY(frames.hasAnsweredInTime(frameOf(kClose))); // the same motor
    QVERIFY(!frames.hasAnsweredInTime(frameOf(kOpenOther)));
    frames.clear(); // a reply taken: what is owed goes, not what is known
    QVERIFY(frames.hasAnsweredInTime(frameOf(kOpen)));

    for (std::size_t i = 0; i < UnansweredFrames::kMostMotorsKnown; ++i) {
        UnansweredFrames::Frame other = frameOf(kOpenOther);
        other[0] = std::uint8_t(i);
        other[1] = 0xEE;
        frames.noteAnsweredInTime(other);
    }
    QVERIFY(!frames.hasAnsweredInTime(frameOf(kOpen))); // the oldest went
    frames.noteAnsweredInTime(frameOf(kOpen));
    QVERIFY(frames.hasAnsweredInTime(frameOf(kOpen)));
    frames.reset();
    QVERIFY(!frames.hasAnsweredInTime(frameOf(kOpen)));
}

QTEST_APPLESS_MAIN(TestUnansweredFrames)
#include "test_unanswered_frames.moc"
