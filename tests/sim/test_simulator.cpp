#include "sim/sim_options.h"
#include "sim/simulator.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

constexpr std::int64_t kMs = 1000; // microseconds

QByteArray toBytes(const std::vector<std::uint8_t> &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

struct Harness
{
    QStringList log;
    Simulator simulator;

    explicit Harness(SimulatorSettings settings)
        : simulator(std::move(settings),
                    [this](const std::string &line) { log << QString::fromStdString(line); })
    {
    }

    void send(const QByteArray &hex, std::int64_t atUs)
    {
        for (char byte : QByteArray::fromHex(hex))
            simulator.receive(std::uint8_t(byte), atUs);
    }
};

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
};

void TestSimulator::logLineFormat_data()
{
    QTest::addColumn<qint64>("timeUs");
    QTest::addColumn<QString>("direction");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("line");
    QTest::newRow("rx with note") << qint64(12'345'678) << u"RX"_s << QByteArray("0302011101021a")
                                  << u"Open motor 010203"_s
                                  << u"12.345 RX 03 02 01 11 01 02 1A  Open motor 010203"_s;
    QTest::newRow("tx without note") << qint64(12'367'000) << u"TX"_s << QByteArray("030201110219")
                                     << QString() << u"12.367 TX 03 02 01 11 02 19"_s;
    QTest::newRow("start of run, padded ms")
        << qint64(5'000) << u"TX"_s << QByteArray("ff") << QString() << u"0.005 TX FF"_s;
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
    QTest::newRow("bad checksum, silent")
        << QStringList{u"010203"_s} << QStringList{u"0302011101021b"_s} << QByteArray()
        << QStringList{u"0.100 RX 03 02 01 11 01 02 1B  bad checksum, ignored"_s};
    QTest::newRow("other address, silent")
        << QStringList{u"010203"_s} << QStringList{u"03020911010222"_s} << QByteArray()
        << QStringList{u"0.100 RX 03 02 09 11 01 02 22  Open for 090203, no such motor, ignored"_s};
    QTest::newRow("unknown code answered")
        << QStringList{u"010203"_s} << QStringList{u"03020177010280"_s}
        << QByteArray("03020177007d")
        << QStringList{u"0.100 RX 03 02 01 77 01 02 80  unknown code 77 motor 010203: "
                       u"position 0 -> 0"_s,
                       u"0.120 TX 03 02 01 77 00 7D"_s};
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
            QVERIFY(*next >= now);
            now = *next;
            out += toBytes(h.simulator.takeDueBytes(now));
        }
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
    QVERIFY(h.simulator.takeDueBytes(1'020 * kMs - 1).empty());
    QCOMPARE(h.log.size(), 1); // TX is logged when the reply starts, not before
    QCOMPARE(toBytes(h.simulator.takeDueBytes(1'020 * kMs)).toHex(), QByteArray("030201110219"));
    QVERIFY(!h.simulator.nextDeadline());
}

void TestSimulator::pacedBytesFollowCharacterTime()
{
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
    for (int i = 0; i < times.size(); ++i)
        QCOMPARE(times[i], i * kCharacterTimeUs9600);
    QCOMPARE(kCharacterTimeUs9600, std::int64_t(1041)); // 10 bits at 9600 baud
}

void TestSimulator::repliesDoNotOverlap()
{
    Harness h(settingsFor({u"010203"_s}, 0, true));
    h.send("0302011101021a0302011101021a", 0); // two frames in one read
    std::int64_t lastTime = -1;
    QByteArray out;
    while (const auto next = h.simulator.nextDeadline()) {
        QVERIFY(*next > lastTime);
        lastTime = *next;
        out += toBytes(h.simulator.takeDueBytes(*next));
    }
    QCOMPARE(out.toHex(), QByteArray("030201110219"
                                     "03020111041b"));
    QCOMPARE(lastTime, 11 * kCharacterTimeUs9600);
    QCOMPARE(h.log.last(), u"0.006 TX 03 02 01 11 04 1B"_s);
}

void TestSimulator::faultsAreNamedInTheLog()
{
    SimulatorSettings settings = settingsFor({u"010203"_s}, 0, false);
    settings.faults = {1.0, 0.0, 0.0};
    Harness corrupt(settings);
    corrupt.send("0302011101021a", 0);
    const QByteArray sent = toBytes(corrupt.simulator.takeDueBytes(0));
    QCOMPARE(sent.size(), 6);
    QCOMPARE(sent.left(5).toHex(), QByteArray("0302011102"));
    QVERIFY(std::uint8_t(sent[5]) != 0x19);
    QVERIFY2(corrupt.log.last().endsWith(u"  fault: checksum corrupted"_s),
             qPrintable(corrupt.log.last()));

    settings.faults = {0.0, 1.0, 0.0};
    Harness drop(settings);
    drop.send("0302011101021a", 0);
    QVERIFY(drop.simulator.takeDueBytes(0).empty());
    QCOMPARE(drop.log.last(), u"0.000 TX  fault: 6 bytes dropped"_s);
}

void TestSimulator::silenceIsLoggedWhenItEnds()
{
    Harness h(settingsFor({u"010203"_s}, 0, false));
    h.send("030201", 100 * kMs);
    QCOMPARE(h.simulator.nextDeadline(), std::optional<std::int64_t>(150 * kMs));
    QVERIFY(h.simulator.takeDueBytes(150 * kMs).empty());
    QCOMPARE(h.log,
             QStringList{u"0.150 RX 03 02 01  incomplete, dropped after 50 ms of silence"_s});
    QVERIFY(!h.simulator.nextDeadline());
}

QTEST_GUILESS_MAIN(TestSimulator)
#include "test_simulator.moc"
