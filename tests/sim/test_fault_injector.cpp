/*
 * Sends one fixed six-byte reply through a seeded FaultInjector again and again and checks the
 * bytes and fault counts that come back. Rates of 0 and 1 give exact results, while rates in
 * between are checked by repeating a seed or by counting over many replies. An injector carries
 * its random sequence from one apply() to the next, so a comparison of two runs needs a new
 * injector for each.
 */
#include "sim/fault_injector.h"

#include <QtTest>

namespace {

// The last byte is the checksum: 03+02+01+11+02 = 19 in hex.
const StatusFrame kReply{{0x03, 0x02, 0x01, 0x11, 0x02, 0x19}};

QByteArray toBytes(const std::vector<std::uint8_t> &bytes)
{
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// Joins the output of all replies from one injector, so two runs are equal only if every fault
// fell in the same place.
QByteArray run(FaultRates rates, std::uint32_t seed, int replies)
{
    FaultInjector injector(rates, seed);
    QByteArray wire;
    for (int i = 0; i < replies; ++i)
        wire += toBytes(injector.apply(kReply).bytes);
    return wire;
}

} // namespace

class TestFaultInjector : public QObject
{
    Q_OBJECT

private slots:
    void certainFaults_data();
    void certainFaults();
    void noiseKeepsTheReplyInPlace();
    void sameSeedSameFaults();
    void otherSeedOtherFaults();
    void rateIsRoughlyHonoured_data();
    void rateIsRoughlyHonoured();
};

void TestFaultInjector::certainFaults_data()
{
    QTest::addColumn<double>("corrupt");
    QTest::addColumn<double>("drop");
    QTest::addColumn<double>("noise");
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("corrupted");
    QTest::addColumn<int>("dropped");
    QTest::addColumn<int>("inserted");

    QTest::newRow("none") << 0.0 << 0.0 << 0.0 << 6 << false << 0 << 0;
    QTest::newRow("corrupt always") << 1.0 << 0.0 << 0.0 << 6 << true << 0 << 0;
    QTest::newRow("drop always") << 0.0 << 1.0 << 0.0 << 0 << false << 6 << 0;
    // One noise byte per reply byte doubles the length to 12.
    QTest::newRow("noise always") << 0.0 << 0.0 << 1.0 << 12 << false << 0 << 6;
    // All six reply bytes go and the six noise bytes stay, so the length is 6 again although
    // nothing of the reply is left.
    QTest::newRow("noise survives dropping") << 0.0 << 1.0 << 1.0 << 6 << false << 6 << 6;
}

void TestFaultInjector::certainFaults()
{
    QFETCH(double, corrupt);
    QFETCH(double, drop);
    QFETCH(double, noise);
    QFETCH(int, length);
    QFETCH(bool, corrupted);
    QFETCH(int, dropped);
    QFETCH(int, inserted);

    FaultInjector injector({corrupt, drop, noise}, 7);
    for (int round = 0; round < 20; ++round) {
        const FaultedReply out = injector.apply(kReply);
        QCOMPARE(int(out.bytes.size()), length);
        QCOMPARE(out.corrupted, corrupted);
        QCOMPARE(out.dropped, dropped);
        QCOMPARE(out.inserted, inserted);
        // Length alone is not enough: with noise and dropping both certain, the six bytes are all
        // noise.
        if (length == 6 && inserted == 0) {
            // Address, code and value untouched; only the checksum may differ.
            QCOMPARE(toBytes(out.bytes).left(5), QByteArray::fromHex("0302011102"));
            // Checks both directions: a reply reported as corrupted must really carry another
            // checksum, and an unreported one must not.
            QCOMPARE(out.bytes[5] != kReply.bytes[5], corrupted);
        }
    }
}

void TestFaultInjector::noiseKeepsTheReplyInPlace()
{
    FaultInjector injector({0.0, 0.0, 1.0}, 11);
    const QByteArray wire = toBytes(injector.apply(kReply).bytes);
    QCOMPARE(wire.size(), 12);
    QByteArray original;
    // Noise comes before each reply byte, so the reply sits at the odd positions 1, 3, 5 to 11.
    for (qsizetype i = 1; i < wire.size(); i += 2)
        original += wire[i];
    QCOMPARE(original, QByteArray::fromHex("030201110219"));
}

void TestFaultInjector::sameSeedSameFaults()
{
    const FaultRates rates{0.3, 0.3, 0.3};
    const QByteArray first = run(rates, 42, 100);
    QCOMPARE(run(rates, 42, 100), first);
    // An injector that ignored its rates would also repeat itself, so the output must differ from
    // a run with default rates.
    QVERIFY(first != run({}, 42, 100)); // faults did happen
}

void TestFaultInjector::otherSeedOtherFaults()
{
    const FaultRates rates{0.3, 0.3, 0.3};
    QVERIFY(run(rates, 1, 100) != run(rates, 2, 100));
}

void TestFaultInjector::rateIsRoughlyHonoured_data()
{
    QTest::addColumn<double>("drop");
    QTest::newRow("a tenth") << 0.1;
    QTest::newRow("half") << 0.5;
    QTest::newRow("nine tenths") << 0.9;
}

void TestFaultInjector::rateIsRoughlyHonoured()
{
    // 6000 bytes with a fixed seed: the count is fixed too, and a broken
    // comparison (say, inverted) lands far outside this band.
    QFETCH(double, drop);
    FaultInjector injector({0.0, drop, 0.0}, 2024);
    int dropped = 0;
    constexpr int kReplies = 1000;
    for (int i = 0; i < kReplies; ++i)
        dropped += injector.apply(kReply).dropped;
    // The rate is per byte, not per reply. At 0.1 about 600 of the 6000 bytes should go, and
    // counts between 420 and 780 pass.
    const double rate = double(dropped) / (kReplies * 6);
    QVERIFY2(qAbs(rate - drop) < 0.03, qPrintable(QString::number(rate)));
}

QTEST_GUILESS_MAIN(TestFaultInjector)
#include "test_fault_injector.moc"
