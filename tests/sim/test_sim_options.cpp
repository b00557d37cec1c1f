/*
 * Runs argument lists through parseOptions and checks the options or the error text that come
 * back. The parser returns both in one result and an empty error means success, so the tests for
 * good input look at the error first. Bad input is judged by whether the message contains the
 * faulty part, not by its full wording. The second argument of parseOptions is the port folder
 * from the environment; it is null except where that fallback is tested. Motor addresses are also
 * checked alone, from text to wire bytes and back.
 */
#include "sim/sim_options.h"

#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// The list holds the arguments alone, without the program name in front.
std::vector<std::string> toArgs(const QStringList &list)
{
    std::vector<std::string> args;
    for (const QString &arg : list)
        args.push_back(arg.toStdString());
    return args;
}

// Turns the addresses back into their typed form and keeps their order, so that rows can state
// motors as text.
QStringList motorTexts(const SimOptions &options)
{
    QStringList texts;
    for (const DeviceAddress &motor : options.motors)
        texts << QString::fromStdString(formatMotorAddress(motor));
    return texts;
}

} // namespace

// Qt Test pairs the slots by name: good_data fills the table and good runs once per row. A slot
// without a _data partner runs once.
class TestSimOptions : public QObject
{
    Q_OBJECT

private slots:
    void motorAddress_data();
    void motorAddress();
    void good_data();
    void good();
    void bad_data();
    void bad();
    void lineFaults_data();
    void lineFaults();
    void portDirFromEnvironment();
    void helpSaysUnknownCodesAreAnswered();
    void version();
};

void TestSimOptions::motorAddress_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QByteArray>("wire"); // A1 A2 A3
    QTest::newRow("start value") << u"010203"_s << true << QByteArray::fromHex("030201");
    // Typed pairs are reversed on the wire, and small letters are accepted: abcdef gives EF CD AB.
    QTest::newRow("lower case") << u"abcdef"_s << true << QByteArray::fromHex("efcdab");
    QTest::newRow("zero") << u"000000"_s << true << QByteArray::fromHex("000000");
    // Exactly six digits are needed; a short address is not padded and a long one is not cut.
    QTest::newRow("five digits") << u"12345"_s << false << QByteArray();
    QTest::newRow("seven digits") << u"1234567"_s << false << QByteArray();
    QTest::newRow("not hex") << u"01020g"_s << false << QByteArray();
    QTest::newRow("empty") << u""_s << false << QByteArray();
}

void TestSimOptions::motorAddress()
{
    QFETCH(QString, typed);
    QFETCH(bool, valid);
    QFETCH(QByteArray, wire);
    const auto address = parseMotorAddress(typed.toStdString());
    QCOMPARE(address.has_value(), valid);
    if (address) {
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(address->data()), 3), wire);
        // Formatting gives capitals, so abcdef comes back as ABCDEF and the typed text has to be
        // raised before the comparison.
        QCOMPARE(QString::fromStdString(formatMotorAddress(*address)), typed.toUpper());
    }
}

void TestSimOptions::good_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("portDir");
    QTest::addColumn<QList<int>>("ports"); // empty: all of 1..255
    QTest::addColumn<QStringList>("motors");
    QTest::addColumn<int>("replyDelayMs");
    QTest::addColumn<bool>("pacing");
    QTest::addColumn<QList<double>>("faults"); // corrupt, drop, noise
    // Wide enough for the largest seed, 4294967295, with -1 left over as a mark that no seed can
    // have.
    QTest::addColumn<qint64>("seed");          // -1: none given

    const QList<double> noFaults{0.0, 0.0, 0.0};
    QTest::newRow("defaults") << QStringList{} << u"/tmp/motor485-ports"_s << QList<int>{}
                              << QStringList{u"010203"_s} << 20 << true << noFaults << qint64(-1);
    // Values are given as separate arguments here; the rows with an equals sign cover the other
    // form.
    QTest::newRow("the tests' command line")
        << QStringList{u"--no-pacing"_s, u"--reply-delay"_s, u"0"_s, u"--port-dir"_s, u"/x"_s}
        << u"/x"_s << QList<int>{} << QStringList{u"010203"_s} << 0 << false << noFaults
        << qint64(-1);
    // Ports come back sorted: 7,1 gives 1 and 7.
    QTest::newRow("two ports") << QStringList{u"--ports"_s, u"7,1"_s} << u"/tmp/motor485-ports"_s
                               << QList<int>{1, 7} << QStringList{u"010203"_s} << 20 << true
                               << noFaults << qint64(-1);
    // The range gives 1, 2 and 3; the second 3 is merged rather than refused.
    QTest::newRow("port range") << QStringList{u"--ports=1-3,3,255"_s} << u"/tmp/motor485-ports"_s
                                << QList<int>{1, 2, 3, 255} << QStringList{u"010203"_s} << 20
                                << true << noFaults << qint64(-1);
    // Motors keep the typed order, unlike ports, as the first one answers a broadcast. Naming
    // motors replaces the default list instead of adding to it.
    QTest::newRow("motors in order")
        << QStringList{u"--motor"_s, u"abcdef"_s, u"--motor=010203"_s} << u"/tmp/motor485-ports"_s
        << QList<int>{} << QStringList{u"ABCDEF"_s, u"010203"_s} << 20 << true << noFaults
        << qint64(-1);
    // A probability of exactly 1 is still in range, and so is the highest 32-bit seed.
    QTest::newRow("faults and seed")
        << QStringList{u"--corrupt"_s, u"0.5"_s,    u"--drop=0.01"_s, u"--noise"_s,
                       u"1"_s,         u"--seed"_s, u"4294967295"_s}
        << u"/tmp/motor485-ports"_s << QList<int>{} << QStringList{u"010203"_s} << 20 << true
        << QList<double>{0.5, 0.01, 1.0} << qint64(4294967295);
}

void TestSimOptions::good()
{
    QFETCH(QStringList, args);
    QFETCH(QString, portDir);
    QFETCH(QList<int>, ports);
    QFETCH(QStringList, motors);
    QFETCH(int, replyDelayMs);
    QFETCH(bool, pacing);
    QFETCH(QList<double>, faults);
    QFETCH(qint64, seed);

    const ParsedOptions parsed = parseOptions(toArgs(args), nullptr);
    // Compared as text, so that a failure prints the parser's message.
    QCOMPARE(QString::fromStdString(parsed.error), QString());
    const SimOptions &o = parsed.options;
    QVERIFY(!o.help);
    QVERIFY(!o.version);
    QCOMPARE(QString::fromStdString(o.portDir), portDir);
    // Size, first and last are enough to check the default as long as the list is sorted and has
    // no repeats.
    if (ports.isEmpty()) {
        QCOMPARE(int(o.ports.size()), 255);
        QCOMPARE(o.ports.front(), 1);
        QCOMPARE(o.ports.back(), 255);
    } else {
        QCOMPARE(QList<int>(o.ports.begin(), o.ports.end()), ports);
    }
    QCOMPARE(motorTexts(o), motors);
    QCOMPARE(o.replyDelayMs, replyDelayMs);
    QCOMPARE(o.pacing, pacing);
    QCOMPARE((QList<double>{o.faults.corrupt, o.faults.drop, o.faults.noise}), faults);
    // An unset seed is not the same as seed 0, so it is mapped to -1 before the comparison.
    QCOMPARE(o.seed ? qint64(*o.seed) : qint64(-1), seed);
}

void TestSimOptions::bad_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("mentions"); // the error names what is wrong

    QTest::newRow("unknown option") << QStringList{u"--speed"_s} << u"--speed"_s;
    QTest::newRow("stray argument") << QStringList{u"com1"_s} << u"com1"_s;
    QTest::newRow("missing value") << QStringList{u"--motor"_s} << u"--motor"_s;
    QTest::newRow("short address") << QStringList{u"--motor"_s, u"12345"_s} << u"12345"_s;
    QTest::newRow("not hex address") << QStringList{u"--motor"_s, u"xyz123"_s} << u"xyz123"_s;
    // A repeated motor address is an error, whereas a repeated port is merged.
    QTest::newRow("motor twice") << QStringList{u"--motor"_s, u"010203"_s, u"--motor"_s,
                                                u"010203"_s}
                                 << u"twice"_s;
    QTest::newRow("port 0") << QStringList{u"--ports"_s, u"0"_s} << u"--ports"_s;
    // One bad item refuses the whole list, even though port 1 is fine.
    QTest::newRow("port 256") << QStringList{u"--ports"_s, u"1,256"_s} << u"--ports"_s;
    QTest::newRow("empty port item") << QStringList{u"--ports"_s, u"1,,7"_s} << u"--ports"_s;
    QTest::newRow("backwards range") << QStringList{u"--ports"_s, u"9-3"_s} << u"--ports"_s;
    QTest::newRow("negative delay") << QStringList{u"--reply-delay"_s, u"-1"_s} << u"-1"_s;
    // The whole text must be a number; the 2 is not taken out of 2s.
    QTest::newRow("delay not a number") << QStringList{u"--reply-delay"_s, u"2s"_s} << u"2s"_s;
    QTest::newRow("probability above 1") << QStringList{u"--corrupt"_s, u"1.5"_s} << u"1.5"_s;
    QTest::newRow("negative probability") << QStringList{u"--drop=-0.1"_s} << u"--drop"_s;
    QTest::newRow("probability text") << QStringList{u"--noise"_s, u"often"_s} << u"often"_s;
    // One more than a 32-bit number can hold.
    QTest::newRow("seed too big") << QStringList{u"--seed"_s, u"4294967296"_s} << u"--seed"_s;
    // The flag takes no value at all, not even one that would mean yes.
    QTest::newRow("flag with value") << QStringList{u"--no-pacing=1"_s} << u"--no-pacing"_s;
    QTest::newRow("empty port dir") << QStringList{u"--port-dir="_s} << u"--port-dir"_s;
    QTest::newRow("version with value") << QStringList{u"--version=2"_s} << u"--version"_s;
    // The limit itself, 1000 ms, is accepted in lineFaults_data.
    QTest::newRow("latency above 1 s") << QStringList{u"--latency"_s, u"1001"_s} << u"1001"_s;
    QTest::newRow("negative latency") << QStringList{u"--latency=-16"_s} << u"--latency"_s;
    QTest::newRow("latency missing") << QStringList{u"--latency"_s} << u"--latency"_s;
    QTest::newRow("echo with value") << QStringList{u"--echo=1"_s} << u"--echo"_s;
    QTest::newRow("silent with value") << QStringList{u"--silent=yes"_s} << u"--silent"_s;
}

void TestSimOptions::lineFaults_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("echo");
    QTest::addColumn<int>("latencyMs");
    QTest::addColumn<bool>("baudMismatch");
    QTest::addColumn<bool>("silent");
    QTest::newRow("all off by default") << QStringList{} << false << 0 << false << false;
    QTest::newRow("echo") << QStringList{u"--echo"_s} << true << 0 << false << false;
    QTest::newRow("ftdi latency") << QStringList{u"--latency"_s, u"16"_s} << false << 16 << false
                                  << false;
    // The last one given wins: 16, then 0, leaves the latency off.
    QTest::newRow("latency inline, 0 is off")
        << QStringList{u"--latency=16"_s, u"--latency=0"_s} << false << 0 << false << false;
    QTest::newRow("baud mismatch")
        << QStringList{u"--baud-mismatch"_s} << false << 0 << true << false;
    QTest::newRow("silent") << QStringList{u"--silent"_s} << false << 0 << false << true;
    // The highest latency allowed, with the options in another order than the columns.
    QTest::newRow("all together") << QStringList{u"--silent"_s, u"--latency"_s, u"1000"_s,
                                                 u"--echo"_s, u"--baud-mismatch"_s}
                                  << true << 1000 << true << true;
}

// Compares the four settings in each row, so an option that also changed a neighbour would fail.
void TestSimOptions::lineFaults()
{
    QFETCH(QStringList, args);
    QFETCH(bool, echo);
    QFETCH(int, latencyMs);
    QFETCH(bool, baudMismatch);
    QFETCH(bool, silent);
    const ParsedOptions parsed = parseOptions(toArgs(args), nullptr);
    QCOMPARE(QString::fromStdString(parsed.error), QString());
    QCOMPARE(parsed.options.echo, echo);
    QCOMPARE(parsed.options.latencyMs, latencyMs);
    QCOMPARE(parsed.options.baudMismatch, baudMismatch);
    QCOMPARE(parsed.options.silent, silent);
}

void TestSimOptions::bad()
{
    QFETCH(QStringList, args);
    QFETCH(QString, mentions);
    const ParsedOptions parsed = parseOptions(toArgs(args), nullptr);
    const QString error = QString::fromStdString(parsed.error);
    // An empty error fails here too, as it cannot contain the expected text. The options of a
    // failed parse are not looked at.
    QVERIFY2(error.contains(mentions), qPrintable(error));
}

void TestSimOptions::portDirFromEnvironment()
{
    // Without --port-dir the folder from the environment replaces the default.
    QCOMPARE(QString::fromStdString(parseOptions({}, "/run/ports").options.portDir),
             u"/run/ports"_s);
    // The command line goes before the environment.
    QCOMPARE(
        QString::fromStdString(parseOptions({"--port-dir", "/mine"}, "/run/ports").options.portDir),
        u"/mine"_s);
}

void TestSimOptions::helpSaysUnknownCodesAreAnswered()
{
    const ParsedOptions parsed = parseOptions({"--help"}, nullptr);
    QVERIFY(parsed.error.empty());
    QVERIFY(parsed.options.help);
    const QString help = QString::fromStdString(helpText());
    // A new option has to be added to this list by hand; the test cannot notice one that is
    // missing here.
    for (const QString &option :
         {u"--port-dir"_s, u"--ports"_s, u"--motor"_s, u"--reply-delay"_s, u"--no-pacing"_s,
          u"--corrupt"_s, u"--drop"_s, u"--noise"_s, u"--seed"_s, u"--echo"_s, u"--latency"_s,
          u"--baud-mismatch"_s, u"--silent"_s})
        QVERIFY2(help.contains(option), qPrintable(option));
    // The words are matched literally, so rewording this part of the help means changing the test.
    QVERIFY(help.contains(u"unknown code, which is still answered"_s));
}

void TestSimOptions::version()
{
    const ParsedOptions parsed = parseOptions({"--version"}, nullptr);
    QVERIFY(parsed.error.empty());
    QVERIFY(parsed.options.version);
    // Guards against a flag that is simply on from the start.
    QVERIFY(!parseOptions({}, nullptr).options.version);
    QVERIFY(QString::fromStdString(helpText()).contains(u"--version"_s));
}

QTEST_GUILESS_MAIN(TestSimOptions)
#include "test_sim_options.moc"
