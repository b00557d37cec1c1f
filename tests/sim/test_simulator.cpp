/*
 * Drives a Simulator with times made up by the test, so that delays are checked to the microsecond
 * without any waiting. Bytes go in through receive with their arrival time; nextDeadline then says
 * when something is due, and takeDueBytes at that time hands out the bytes and may write log
 * lines. A Harness collects the log, and drain repeats the last two steps until no deadline is
 * left. Most checks compare three things: bytes, times and log. The helpers that misread bytes at
 * another rate and cut valid frames are also tested directly.
 */
#include "sim/baud_mismatch.h"
#include "sim/sim_options.h"
#include "sim/simulator.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// Turns milliseconds into the simulator's unit: 20 * kMs is 20000.
constexpr std::int64_t kMs = 1000; // microseconds

QByteArray toBytes(const std::vector<std::uint8_t> &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// The log callback holds a pointer to this object, so a Harness has to stay where it was made;
// after a copy or a move the callback would still write to the old log.
struct Harness
{
    // Declared before the simulator, so that the log exists before the callback that writes to it
    // and outlives it.
    QStringList log;
    Simulator simulator;

    explicit Harness(SimulatorSettings settings)
        : simulator(std::move(settings),
                    [this](const std::string &line) { log << QString::fromStdString(line); })
    {
    }

    // The bytes get one common time, as if they had arrived in a single read.
    void send(const QByteArray &hex, std::int64_t atUs)
    {
        for (char byte : QByteArray::fromHex(hex))
            simulator.receive(std::uint8_t(byte), atUs);
    }
};

// The two lists run in step: entry i of times belongs to entry i of bytes.
struct Output
{
    QList<qint64> times; // one entry per byte: the time it was handed out
    QByteArray bytes;
};

// Runs the event loop's part: wake at each deadline and take what is due.
Output drain(Simulator &simulator)
{
    Output out;
    // Starting at -1 lets a first deadline at 0 count as progress.
    std::int64_t last = -1;
    while (const auto next = simulator.nextDeadline()) {
        if (*next <= last)
            break; // a deadline that does not move on would hang the loop
        last = *next;
        for (std::uint8_t byte : simulator.takeDueBytes(*next)) {
            // Bytes handed out together repeat the same time, and latencyReleasesBursts counts
            // those repeats. A deadline that yields no bytes adds nothing.
            out.times << *next;
            out.bytes += char(byte);
        }
    }
    return out;
}

// The texts must be valid addresses, as the parse result is used unchecked. Their order matters:
// the first motor answers a broadcast.
SimulatorSettings settingsFor(const QStringList &motors, int replyDelayMs, bool pacing)
{
    SimulatorSettings settings;
    for (const QString &motor : motors)
        settings.motors.push_back(*parseMotorAddress(motor.toStdString()));
    settings.replyDelayMs = replyDelayMs;
    settings.pacing = pacing;
    return settings;
}

} // namespace

class TestSimulator : public QObject
{
    Q_OBJECT

private slots:
    void logLineFormat_data();
    void logLineFormat();
    void conversation_data();
    void conversation();
    void replyWaitsForItsDelay();
    void pacedBytesFollowCharacterTime();
    void repliesDoNotOverlap();
    void faultsAreNamedInTheLog();
    void silenceIsLoggedWhenItEnds();
    void echoComesBackOneCharacterLater_data();
    void echoComesBackOneCharacterLater();
    void echoAndReplyInTimeOrder_data();
    void echoAndReplyInTimeOrder();
    void latencyReleasesBursts_data();
    void latencyReleasesBursts();
    void readAtOtherRate_data();
    void readAtOtherRate();
    void validWindowIsCut_data();
    void validWindowIsCut();
    void baudMismatchNeverGivesAValidReply();
    void baudMismatchFollowsTheSeed();
    void silentMotorHearsButNeverAnswers_data();
    void silentMotorHearsButNeverAnswers();
};

void TestSimulator::logLineFormat_data()
{
    QTest::addColumn<qint64>("timeUs");
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("line");
    // The time is cut to milliseconds, not rounded: 12345678 us gives 12.345.
    QTest::newRow("rx with note") << qint64(12'345'678) << u"RX"_s << QByteArray("0302011101021a")
                                  << u"Open motor 010203"_s
                                  << u"12.345 RX 03 02 01 11 01 02 1A  Open motor 010203"_s;
    // Without a note the line ends at the last byte, with no trailing blanks.
    QTest::newRow("tx without note") << qint64(12'367'000) << u"TX"_s << QByteArray("030201110219")
                                     << QString() << u"12.367 TX 03 02 01 11 02 19"_s;
    QTest::newRow("start of run, padded ms")
        << qint64(5'000) << u"TX"_s << QByteArray("ff") << QString() << u"0.005 TX FF"_s;
    // The two blanks before the note stay even when there are no bytes.
    QTest::newRow("no bytes") << qint64(1'000'000) << u"TX"_s << QByteArray() << u"lost"_s
                              << u"1.000 TX  lost"_s;
}

void TestSimulator::logLineFormat()
{
    QFETCH(qint64, timeUs);
    QFETCH(QString, direction);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, note);
    QFETCH(QString, line);
    const QByteArray raw = QByteArray::fromHex(bytes);
    const std::vector<std::uint8_t> data(raw.begin(), raw.end());
    QCOMPARE(QString::fromStdString(
                 formatLogLine(timeUs, direction.toStdString(), data, note.toStdString())),
             line);
}

void TestSimulator::conversation_data()
{
    // Frames arrive 100 ms apart from t = 0.100 s; replies after 20 ms, unpaced.
    QTest::addColumn<QStringList>("motors");
    QTest::addColumn<QStringList>("frames");
    QTest::addColumn<QByteArray>("wire"); // all reply bytes, hex
    QTest::addColumn<QStringList>("log");

    QTest::newRow("worked example")
        << QStringList{u"010203"_s} << QStringList{u"0302011101021a"_s}
        << QByteArray("030201110219")
        << QStringList{u"0.100 RX 03 02 01 11 01 02 1A  Open motor 010203: position 0 -> 2"_s,
                       u"0.120 TX 03 02 01 11 02 19"_s};
    // The log names the motor that answered, since the frame itself has only zeros as its address.
    QTest::newRow("broadcast, first motor answers")
        << QStringList{u"010203"_s, u"ABCDEF"_s} << QStringList{u"00000020010223"_s}
        << QByteArray("030201200026")
        << QStringList{u"0.100 RX 00 00 00 20 01 02 23  ReadAddress broadcast, answered by "
                       u"motor 010203: position 0 -> 0"_s,
                       u"0.120 TX 03 02 01 20 00 26"_s};
    QTest::newRow("second motor")
        << QStringList{u"010203"_s, u"ABCDEF"_s} << QStringList{u"efcdab1e010187"_s}
        << QByteArray("efcdab1eff84")
        << QStringList{u"0.100 RX EF CD AB 1E 01 01 87  FullSpeedOpen motor ABCDEF: "
                       u"position 0 -> 255"_s,
                       u"0.120 TX EF CD AB 1E FF 84"_s};
    // The sum is one too high: the frame is still logged, but no TX line follows.
    QTest::newRow("bad checksum, silent")
        << QStringList{u"010203"_s} << QStringList{u"0302011101021b"_s} << QByteArray()
        << QStringList{u"0.100 RX 03 02 01 11 01 02 1B  bad checksum, ignored"_s};
    // The log shows addresses as typed, so 03 02 09 on the wire reads 090203.
    QTest::newRow("other address, silent")
        << QStringList{u"010203"_s} << QStringList{u"03020911010222"_s} << QByteArray()
        << QStringList{u"0.100 RX 03 02 09 11 01 02 22  Open for 090203, no such motor, ignored"_s};
    QTest::newRow("unknown code answered")
        << QStringList{u"010203"_s} << QStringList{u"03020177010280"_s}
        << QByteArray("03020177007d")
        << QStringList{u"0.100 RX 03 02 01 77 01 02 80  unknown code 77 motor 010203: "
                       u"position 0 -> 0"_s,
                       u"0.120 TX 03 02 01 77 00 7D"_s};
    // The second frame works on the position left by the first: 10 - 4 = 6.
    QTest::newRow("open then close")
        << QStringList{u"010203"_s} << QStringList{u"03020111010a22"_s, u"0302013301043e"_s}
        << QByteArray("030201110a21"
                      "03020133063f")
        << QStringList{u"0.100 RX 03 02 01 11 01 0A 22  Open motor 010203: position 0 -> 10"_s,
                       u"0.120 TX 03 02 01 11 0A 21"_s,
                       u"0.200 RX 03 02 01 33 01 04 3E  Close motor 010203: position 10 -> 6"_s,
                       u"0.220 TX 03 02 01 33 06 3F"_s};
}

void TestSimulator::conversation()
{
    QFETCH(QStringList, motors);
    QFETCH(QStringList, frames);
    QFETCH(QByteArray, wire);
    QFETCH(QStringList, log);

    Harness h(settingsFor(motors, 20, false));
    QByteArray out;
    std::int64_t now = 100 * kMs;
    for (const QString &frame : frames) {
        h.send(frame.toLatin1(), now);
        // The event loop wakes up whenever a deadline passes.
        while (const auto next = h.simulator.nextDeadline()) {
            // A deadline may be due right now but not in the past, or the test's clock would run
            // backwards.
            QVERIFY(*next >= now);
            now = *next;
            out += toBytes(h.simulator.takeDueBytes(now));
        }
        // On to the next full 100 ms: after a reply at 120 ms, 120 / 100 + 1 = 2 gives 200 ms. A
        // frame at 100 ms that got no answer leads to 200 as well.
        now = (now / (100 * kMs) + 1) * 100 * kMs;
    }
    QCOMPARE(out.toHex(), wire);
    QCOMPARE(h.log, log);
}

void TestSimulator::replyWaitsForItsDelay()
{
    Harness h(settingsFor({u"010203"_s}, 20, false));
    h.send("0302011101021a", 1'000 * kMs);
    QCOMPARE(h.simulator.nextDeadline(), std::optional<std::int64_t>(1'020 * kMs));
    // One microsecond early still gives nothing.
    QVERIFY(h.simulator.takeDueBytes(1'020 * kMs - 1).empty());
    QCOMPARE(h.log.size(), 1); // TX is logged when the reply starts, not before
    // Unpaced, so the six bytes come in one go and nothing stays due afterwards.
    QCOMPARE(toBytes(h.simulator.takeDueBytes(1'020 * kMs)).toHex(), QByteArray("030201110219"));
    QVERIFY(!h.simulator.nextDeadline());
}

void TestSimulator::pacedBytesFollowCharacterTime()
{
    // No reply delay, so the first byte is due at 0 and the times below come from pacing alone.
    Harness h(settingsFor({u"010203"_s}, 0, true));
    h.send("0302011101021a", 0);
    QByteArray out;
    QList<std::int64_t> times;
    while (const auto next = h.simulator.nextDeadline()) {
        const QByteArray bytes = toBytes(h.simulator.takeDueBytes(*next));
        QCOMPARE(bytes.size(), 1); // one byte per character time, never a burst
        out += bytes;
        times << *next;
    }
    QCOMPARE(out.toHex(), QByteArray("030201110219"));
    QCOMPARE(times.size(), 6);
    // The first byte leaves at once, the sixth after five character times: 5 * 1041 = 5205 us.
    for (int i = 0; i < times.size(); ++i)
        QCOMPARE(times[i], i * kCharacterTimeUs9600);
    // The exact value is 1041.67 us, cut to a whole number. The expected times and log lines of
    // other tests build on it.
    QCOMPARE(kCharacterTimeUs9600, std::int64_t(1041)); // 10 bits at 9600 baud
}

void TestSimulator::repliesDoNotOverlap()
{
    Harness h(settingsFor({u"010203"_s}, 0, true));
    // Both frames are complete at 0, so the second reply has to wait until the first has left the
    // line.
    h.send("0302011101021a0302011101021a", 0); // two frames in one read
    std::int64_t lastTime = -1;
    QByteArray out;
    while (const auto next = h.simulator.nextDeadline()) {
        QVERIFY(*next > lastTime);
        lastTime = *next;
        out += toBytes(h.simulator.takeDueBytes(*next));
    }
    // The second Open adds to the first, 2 + 2 = 4, which makes the last sum 1B.
    QCOMPARE(out.toHex(), QByteArray("030201110219"
                                     "03020111041b"));
    // Twelve bytes without a gap take the slots 0 to 11.
    QCOMPARE(lastTime, 11 * kCharacterTimeUs9600);
    // The second reply starts at slot 6: 6 * 1041 = 6246 us, logged as 0.006.
    QCOMPARE(h.log.last(), u"0.006 TX 03 02 01 11 04 1B"_s);
}

void TestSimulator::faultsAreNamedInTheLog()
{
    SimulatorSettings settings = settingsFor({u"010203"_s}, 0, false);
    // In the order corrupt, drop, noise. A probability of 1 makes the fault certain, so the test
    // needs no particular seed.
    settings.faults = {1.0, 0.0, 0.0};
    Harness corrupt(settings);
    corrupt.send("0302011101021a", 0);
    const QByteArray sent = toBytes(corrupt.simulator.takeDueBytes(0));
    QCOMPARE(sent.size(), 6);
    QCOMPARE(sent.left(5).toHex(), QByteArray("0302011102"));
    // 19 would be the right sum. The test accepts any other value, since it does not matter how
    // the sum was spoiled.
    QVERIFY(std::uint8_t(sent[5]) != 0x19);
    QVERIFY2(corrupt.log.last().endsWith(u"  fault: checksum corrupted"_s),
             qPrintable(corrupt.log.last()));

    // The Harness above took its own copy, so the settings can be changed for the next one.
    settings.faults = {0.0, 1.0, 0.0};
    Harness drop(settings);
    drop.send("0302011101021a", 0);
    QVERIFY(drop.simulator.takeDueBytes(0).empty());
    // The dropped reply still gets its TX line, with the number of bytes in place of the bytes.
    QCOMPARE(drop.log.last(), u"0.000 TX  fault: 6 bytes dropped"_s);
}

void TestSimulator::silenceIsLoggedWhenItEnds()
{
    Harness h(settingsFor({u"010203"_s}, 0, false));
    h.send("030201", 100 * kMs);
    // Three bytes are no full frame. The deadline is their arrival time plus 50 ms: 100 + 50 = 150
    // ms.
    QCOMPARE(h.simulator.nextDeadline(), std::optional<std::int64_t>(150 * kMs));
    QVERIFY(h.simulator.takeDueBytes(150 * kMs).empty());
    QCOMPARE(h.log,
             QStringList{u"0.150 RX 03 02 01  incomplete, dropped after 50 ms of silence"_s});
    // The partial frame has been given up by now, so nothing is left to wait for.
    QVERIFY(!h.simulator.nextDeadline());
}

void TestSimulator::echoComesBackOneCharacterLater_data()
{
    // A frame for an address no motor has, so that only the echo comes back.
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QList<qint64>>("arrivals"); // us, one per byte
    QTest::addColumn<QList<qint64>>("echoes");   // us, one per byte
    QTest::addColumn<QStringList>("log");
    constexpr qint64 c = kCharacterTimeUs9600;
    // With gaps longer than a character time the echo keeps the rhythm of the input, 1041 us
    // behind it. The EC line has the time of the last echo here: 12000 + 1041 = 13041 us, logged
    // as 0.013.
    QTest::newRow("byte by byte, 2 ms apart")
        << QByteArray("03020911010222") << QList<qint64>{0, 2000, 4000, 6000, 8000, 10000, 12000}
        << QList<qint64>{c, 2000 + c, 4000 + c, 6000 + c, 8000 + c, 10000 + c, 12000 + c}
        << QStringList{u"0.012 RX 03 02 09 11 01 02 22  Open for 090203, no such motor, ignored"_s,
                       u"0.013 EC 03 02 09 11 01 02 22"_s};
    // The RX line comes at 0, with the read, but the echo takes its time on the line: the last
    // byte is back at 7 * 1041 = 7287 us.
    QTest::newRow("one read: the echo is still paced")
        << QByteArray("03020911010222") << QList<qint64>{0, 0, 0, 0, 0, 0, 0}
        << QList<qint64>{c, 2 * c, 3 * c, 4 * c, 5 * c, 6 * c, 7 * c}
        << QStringList{u"0.000 RX 03 02 09 11 01 02 22  Open for 090203, no such motor, ignored"_s,
                       u"0.007 EC 03 02 09 11 01 02 22"_s};
    // The first three echoes last until 3 * 1041 = 3123 us, past the second read at 2000. The
    // fourth byte therefore queues and comes back at 4164, not at 2000 + 1041 = 3041.
    QTest::newRow("second read while the first still echoes")
        << QByteArray("03020911010222") << QList<qint64>{0, 0, 0, 2000, 2000, 2000, 2000}
        << QList<qint64>{c, 2 * c, 3 * c, 4 * c, 5 * c, 6 * c, 7 * c}
        << QStringList{u"0.002 RX 03 02 09 11 01 02 22  Open for 090203, no such motor, ignored"_s,
                       u"0.007 EC 03 02 09 11 01 02 22"_s};
    // The echoes are out by 4041 us, but without a full frame the EC line waits for the silence to
    // end: 3000 + 50000 = 53000 us.
    QTest::newRow("partial frame: one line when the silence ends it")
        << QByteArray("030201") << QList<qint64>{0, 1500, 3000}
        << QList<qint64>{c, 1500 + c, 3000 + c}
        << QStringList{u"0.053 RX 03 02 01  incomplete, dropped after 50 ms of silence"_s,
                       u"0.053 EC 03 02 01"_s};
}

void TestSimulator::echoComesBackOneCharacterLater()
{
    QFETCH(QByteArray, frame);
    QFETCH(QList<qint64>, arrivals);
    QFETCH(QList<qint64>, echoes);
    QFETCH(QStringList, log);

    // The delay of 20 ms has no effect here, as no motor answers these frames.
    SimulatorSettings settings = settingsFor({u"010203"_s}, 20, true);
    settings.echo = true;
    Harness h(settings);
    const QByteArray bytes = QByteArray::fromHex(frame);
    for (qsizetype i = 0; i < bytes.size(); ++i)
        h.simulator.receive(std::uint8_t(bytes[i]), arrivals[i]);
    const Output out = drain(h.simulator);
    QCOMPARE(out.bytes.toHex(), frame);
    QCOMPARE(out.times, echoes);
    QCOMPARE(h.log, log);
}

void TestSimulator::echoAndReplyInTimeOrder_data()
{
    // The Open frame for motor 010203; its reply is 03 02 01 11 02 19.
    QTest::addColumn<int>("replyDelayMs");
    QTest::addColumn<QList<qint64>>("arrivals");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QList<qint64>>("times");
    QTest::addColumn<QStringList>("log");
    constexpr qint64 c = kCharacterTimeUs9600;
    // The reply delay counts from the last echo, not from the last arrival: 9000 + 1041 + 20000 =
    // 30041 us, logged as 0.030.
    QTest::newRow("echo first, reply after its delay")
        << 20 << QList<qint64>{0, 1500, 3000, 4500, 6000, 7500, 9000}
        << QByteArray("0302011101021a"
                      "030201110219")
        << QList<qint64>{c,
                         1500 + c,
                         3000 + c,
                         4500 + c,
                         6000 + c,
                         7500 + c,
                         9000 + c,
                         9000 + c + 20000,
                         9000 + 2 * c + 20000,
                         9000 + 3 * c + 20000,
                         9000 + 4 * c + 20000,
                         9000 + 5 * c + 20000,
                         9000 + 6 * c + 20000}
        << QStringList{u"0.009 RX 03 02 01 11 01 02 1A  Open motor 010203: position 0 -> 2"_s,
                       u"0.010 EC 03 02 01 11 01 02 1A"_s, u"0.030 TX 03 02 01 11 02 19"_s};
    // Written at once, the frame still crosses the line byte by byte: the
    // motor hears its last byte with the echo of it, and answers after that.
    QTest::newRow("no reply delay: the reply once the echo is back")
        << 0 << QList<qint64>{0, 0, 0, 0, 0, 0, 0} << QByteArray("0302011101021a030201110219")
        << QList<qint64>{c,     2 * c, 3 * c, 4 * c,  5 * c,  6 * c, 7 * c,
                         7 * c, 8 * c, 9 * c, 10 * c, 11 * c, 12 * c}
        << QStringList{u"0.000 RX 03 02 01 11 01 02 1A  Open motor 010203: position 0 -> 2"_s,
                       u"0.007 EC 03 02 01 11 01 02 1A"_s, u"0.007 TX 03 02 01 11 02 19"_s};
}

// Feeds the bytes one at a time at the row's own times, since Harness::send gives a whole frame a
// single time.
void TestSimulator::echoAndReplyInTimeOrder()
{
    QFETCH(int, replyDelayMs);
    QFETCH(QList<qint64>, arrivals);
    QFETCH(QByteArray, wire);
    QFETCH(QList<qint64>, times);
    QFETCH(QStringList, log);

    SimulatorSettings settings = settingsFor({u"010203"_s}, replyDelayMs, true);
    settings.echo = true;
    Harness h(settings);
    const QByteArray frame = QByteArray::fromHex("0302011101021a");
    for (qsizetype i = 0; i < frame.size(); ++i)
        h.simulator.receive(std::uint8_t(frame[i]), arrivals[i]);
    const Output out = drain(h.simulator);
    QCOMPARE(out.bytes.toHex(), wire);
    // In the row without a delay 7 * c appears twice: the last echo and the first reply byte share
    // a deadline, and the wire column demands the echo first.
    QCOMPARE(out.times, times);
    QCOMPARE(h.log, log);
}

void TestSimulator::latencyReleasesBursts_data()
{
    // The Open frame for motor 010203 in one read at t = 100 ms, paced replies.
    QTest::addColumn<int>("latencyMs");
    QTest::addColumn<bool>("echo");
    QTest::addColumn<int>("replyDelayMs");
    // Bursts leave at whole multiples of the latency: with 16 ms, at 112, 128 and 144.
    QTest::addColumn<QList<qint64>>("burstTimes");
    QTest::addColumn<QList<int>>("burstSizes");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<QString>("txLine"); // the motor's own timing is unchanged
    // The motor answers 20 ms after the echo of the frame's last byte
    // (107.3 ms): at 127.3 ms, its first byte in the burst at 128.
    QTest::newRow("ftdi 16 ms, echo then reply")
        << 16 << true << 20 << QList<qint64>{112'000, 128'000, 144'000} << QList<int>{7, 1, 5}
        << QByteArray("0302011101021a030201110219") << u"0.127 TX 03 02 01 11 02 19"_s;
    // Without an echo the delay counts from 100 ms, so the first byte is due at 127.0 and the
    // second at 128.041, just too late for the burst at 128.
    QTest::newRow("reply across a burst boundary")
        << 16 << false << 27 << QList<qint64>{128'000, 144'000} << QList<int>{1, 5}
        << QByteArray("030201110219") << u"0.127 TX 03 02 01 11 02 19"_s;
    // The first byte is due at exactly 120 and still goes with that burst; the last two, due at
    // 124.2 and 125.2, wait for 128.
    QTest::newRow("4 ms: bytes due 121.0 to 123.1 ms go at 124")
        << 4 << false << 20 << QList<qint64>{120'000, 124'000, 128'000} << QList<int>{1, 3, 2}
        << QByteArray("030201110219") << u"0.120 TX 03 02 01 11 02 19"_s;
    // The echo ends at 107.287 and the reply starts there. Its fifth byte is due at 111.451, so 7
    // + 5 = 12 bytes go at 112. The sixth, due at 112.492, goes at 128.
    QTest::newRow("echo and reply share a burst, in time order")
        << 16 << true << 0 << QList<qint64>{112'000, 128'000} << QList<int>{12, 1}
        << QByteArray("0302011101021a030201110219") << u"0.107 TX 03 02 01 11 02 19"_s;
}

void TestSimulator::latencyReleasesBursts()
{
    QFETCH(int, latencyMs);
    QFETCH(bool, echo);
    QFETCH(int, replyDelayMs);
    QFETCH(QList<qint64>, burstTimes);
    QFETCH(QList<int>, burstSizes);
    QFETCH(QByteArray, wire);
    QFETCH(QString, txLine);

    SimulatorSettings settings = settingsFor({u"010203"_s}, replyDelayMs, true);
    settings.echo = echo;
    settings.latencyMs = latencyMs;
    Harness h(settings);
    h.send("0302011101021a", 100'000);
    const Output out = drain(h.simulator);
    QCOMPARE(out.bytes.toHex(), wire);
    QList<qint64> times;
    QList<int> sizes;
    for (qint64 time : out.times) {
        // A new time opens a burst with a count of 0, and the increment after this block then
        // counts its first byte like the others.
        if (times.isEmpty() || times.last() != time) {
            times << time;
            sizes << 0;
        }
        ++sizes.last();
    }
    QCOMPARE(times, burstTimes);
    QCOMPARE(sizes, burstSizes);
    // Searched for anywhere in the log, as RX and EC lines share it. Its time is the motor's own:
    // 0.127 for a byte that is handed out at 128 ms.
    QVERIFY2(h.log.contains(txLine), qPrintable(h.log.join(u'\n')));
}

void TestSimulator::readAtOtherRate_data()
{
    QTest::addColumn<QByteArray>("sent");
    // The rate at which the bytes are sent; the reading side stays at 9600.
    QTest::addColumn<int>("baud");
    QTest::addColumn<QByteArray>("read");
    QTest::newRow("same rate reads back unchanged")
        << QByteArray("030201110219ff00") << 9600 << QByteArray("030201110219ff00");
    // At twice the rate the first data bit lies where the start bit is checked.
    QTest::newRow("FF at 19200: no start bit seen") << QByteArray("ff") << 19200 << QByteArray();
    // At half the rate the start bit lasts two bits read: bit 0 reads low.
    QTest::newRow("FF at 4800 reads FE") << QByteArray("ff") << 4800 << QByteArray("fe");
    // The start bit and eight zeros hold the line low for 9 bits sent, which is 18 bits read. The
    // first ten give one 00, and the rest must not start another character.
    QTest::newRow("00 at 4800: one 00, stop bit low")
        << QByteArray("00") << 4800 << QByteArray("00");
    // Data bits 0-2 of the first character are read, then its stop bit and
    // the second character's data bits 1, 3, 5, 7 land in bits 3-7.
    QTest::newRow("00 00 at 19200: two characters read as one")
        << QByteArray("0000") << 19200 << QByteArray("08");
    // 55 alternates between 1 and 0, so each low bit lasts half a bit read, and the check in the
    // middle of the start bit already meets the high bit after it.
    QTest::newRow("55 55 at 19200: every start bit fails its check")
        << QByteArray("5555") << 19200 << QByteArray();
}

void TestSimulator::readAtOtherRate()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, baud);
    QFETCH(QByteArray, read);
    const QByteArray raw = QByteArray::fromHex(sent);
    const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    QCOMPARE(toBytes(readAtLineRate(bytes, baud)).toHex(), read);
}

void TestSimulator::validWindowIsCut_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("kept");
    // Without its last byte the reply can no longer pass as a frame.
    QTest::newRow("a reply, cut before its checksum")
        << QByteArray("030201110219") << true << QByteArray("0302011102");
    // Everything from the checksum on is dropped, the AA behind it too; the stray FF in front
    // stays.
    QTest::newRow("a reply after a stray byte")
        << QByteArray("ff030201110219aa") << true << QByteArray("ff0302011102");
    // Six zeros already make a valid frame, as 0 is their right sum, so only five may stay.
    QTest::newRow("seven zeros hold a valid frame")
        << QByteArray("00000000000000") << true << QByteArray("0000000000");
    // 18 is one less than the right sum 19, and the six bytes starting one further on do not check
    // out either.
    QTest::newRow("nothing valid: kept whole")
        << QByteArray("030201110218ff") << false << QByteArray("030201110218ff");
    QTest::newRow("too short to be a frame") << QByteArray("0000") << false << QByteArray("0000");
}

void TestSimulator::validWindowIsCut()
{
    QFETCH(QByteArray, bytes);
    QFETCH(bool, valid);
    QFETCH(QByteArray, kept);
    const QByteArray raw = QByteArray::fromHex(bytes);
    const std::vector<std::uint8_t> data(raw.begin(), raw.end());
    QCOMPARE(holdsValidStatusFrame(data), valid);
    const std::vector<std::uint8_t> left = withoutValidStatusFrame(data);
    QCOMPARE(toBytes(left).toHex(), kept);
    // Fails if the cut leaves another valid window further along.
    QVERIFY(!holdsValidStatusFrame(left));
}

void TestSimulator::baudMismatchNeverGivesAValidReply()
{
    // Open, ReadPosition and FullSpeedOpen, over many seeds: whatever rate and
    // gaps the seed picks, the tool never gets six bytes that check out.
    const QList<QByteArray> frames{"0302011101021a", "03020100010209", "0302011e010126"};
    // Gathers the rates named in the log, to prove at the end that the seeds reached both.
    QSet<QString> rates;
    for (std::uint32_t seed = 0; seed < 300; ++seed) {
        SimulatorSettings settings = settingsFor({u"010203"_s}, 0, true);
        settings.baudMismatch = true;
        settings.seed = seed;
        // One simulator serves the three frames of a seed, so the later ones meet the position
        // that the earlier ones left.
        Harness h(settings);
        std::int64_t now = 0;
        for (const QByteArray &frame : frames) {
            h.send(frame, now);
            const Output out = drain(h.simulator);
            const std::vector<std::uint8_t> got(out.bytes.begin(), out.bytes.end());
            QVERIFY2(!holdsValidStatusFrame(got), qPrintable(u"seed %1: %2"_s.arg(seed).arg(
                                                      QString::fromLatin1(out.bytes.toHex(' ')))));
            // The TX line is the last one after a drain. It must show the address 03 02 01 in
            // clear, even though the bytes handed out were misread.
            const QString tx = h.log.last();
            QVERIFY2(tx.contains(u" TX "_s) && tx.contains(u"fault: baud mismatch: 03 02 01 "_s),
                     qPrintable(tx));
            // Keeps the text after the words sent at, for example 4800 baud.
            rates << tx.section(u" sent at "_s, 1);
            // One second on, so that the next frame starts on a quiet line.
            now += 1'000'000;
        }
    }
    // Both rates have to turn up, and no third one.
    QCOMPARE(rates, (QSet<QString>{u"19200 baud"_s, u"4800 baud"_s}));
}

void TestSimulator::baudMismatchFollowsTheSeed()
{
    // Returns the output of five identical frames, which gives a seed several chances to show a
    // difference.
    auto run = [](std::uint32_t seed) {
        SimulatorSettings settings = settingsFor({u"010203"_s}, 0, false);
        settings.baudMismatch = true;
        settings.seed = seed;
        Harness h(settings);
        QByteArray out;
        for (int i = 0; i < 5; ++i) {
            h.send("0302011101021a", i * 1'000'000);
            // The mark keeps the replies apart: the same bytes split differently between the
            // frames then compare as different.
            out += drain(h.simulator).bytes + '|';
        }
        return out;
    };
    QCOMPARE(run(7), run(7));
    QSet<QByteArray> outputs;
    // Two seeds may agree by chance, so it is enough that the twenty do not all give the same
    // output.
    for (std::uint32_t seed = 0; seed < 20; ++seed)
        outputs << run(seed);
    QVERIFY2(outputs.size() > 1, "the seed changes nothing");
}

void TestSimulator::silentMotorHearsButNeverAnswers_data()
{
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<bool>("echo");
    QTest::addColumn<QString>("rx");
    QTest::addColumn<int>("position");
    // Silence affects the answer alone: the motor still moves from 0 to 2.
    QTest::newRow("open is carried out")
        << QByteArray("0302011101021a") << false
        << u"0.100 RX 03 02 01 11 01 02 1A  Open motor 010203: position 0 -> 2, silent: no reply sent"_s
        << 2;
    QTest::newRow("broadcast")
        << QByteArray("00000020010223") << false
        << u"0.100 RX 00 00 00 20 01 02 23  ReadAddress broadcast, answered by motor 010203: "
           u"position 0 -> 0, silent: no reply sent"_s
        << 0;
    // The echo belongs to the line and not to the motor, so it comes back even here.
    QTest::newRow("with echo, only the echo comes back")
        << QByteArray("0302011101021a") << true
        << u"0.100 RX 03 02 01 11 01 02 1A  Open motor 010203: position 0 -> 2, silent: no reply sent"_s
        << 2;
}

void TestSimulator::silentMotorHearsButNeverAnswers()
{
    QFETCH(QByteArray, frame);
    QFETCH(bool, echo);
    QFETCH(QString, rx);
    QFETCH(int, position);

    SimulatorSettings settings = settingsFor({u"010203"_s}, 20, true);
    settings.silent = true;
    settings.echo = echo;
    Harness h(settings);
    h.send(frame, 100'000);
    const Output out = drain(h.simulator);
    QCOMPARE(out.bytes.toHex(), echo ? frame : QByteArray());
    // Asks once more at 10 s, far beyond the 20 ms delay, to catch a reply that no deadline
    // announced.
    QVERIFY(h.simulator.takeDueBytes(10'000'000).empty());
    // The RX line is the first one; with echo on, more follows.
    QCOMPARE(h.log.first(), rx);
    // std::as_const keeps the loop from detaching the list.
    for (const QString &line : std::as_const(h.log))
        QVERIFY2(!line.contains(u" TX "_s), qPrintable(line));
    // Read from the bus itself, as there is no reply to tell the position.
    QCOMPARE(int(h.simulator.bus().motors().front().position), position);
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "test_simulator.moc"
