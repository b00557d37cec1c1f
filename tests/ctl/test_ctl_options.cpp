// motor485ctl's command line: what it accepts, what it refuses, and that the
// field options keep the window's rules and defaults.
#include "ctl/ctl_options.h"

#include <QtTest>

using namespace Qt::StringLiterals;

// Drives parseCtlOptions() with argument lists alone; no port is opened and no process started. An
// accepted line goes through describe(), which flattens the parsed options into one string, so a
// single comparison covers the action and its fields. A refused line is checked for a fragment of
// its error. Each _data slot supplies the rows for the slot of the same name.
class TestCtlOptions : public QObject
{
    Q_OBJECT

private slots:
    void accepted_data();
    void accepted();
    void refused_data();
    void refused();
};

void TestCtlOptions::accepted_data()
{
    QTest::addColumn<QStringList>("args");
    // Compared as a whole, so the order and spelling of the pairs must follow describe() exactly.
    QTest::addColumn<QString>("expected"); // the fields that matter, as "name=value" pairs

    // Pins the defaults: no port, address 010203, channel 1 and count 2.
    QTest::newRow("plain command")
        << QStringList{u"open"_s} << u"word=open code=11 port=- address=010203 channel=1 count=2"_s;
    QTest::newRow("options after the command")
        << QStringList{u"stop"_s, u"--port"_s, u"3"_s}
        << u"word=stop code=55 port=3 address=010203 channel=1 count=2"_s;
    // Port, channel and count each accept 255, and channel accepts 0 as well, which port refuses
    // below.
    QTest::newRow("inline values")
        << QStringList{u"--port=255"_s, u"--address=abcdef"_s, u"--channel=0"_s, u"--count=255"_s,
                       u"pair"_s}
        << u"word=pair code=cc port=255 address=abcdef channel=0 count=255"_s;
    // The address stays text: 1 is not padded to 000001 by the parser.
    QTest::newRow("short address kept as typed")
        << QStringList{u"--address"_s, u"1"_s, u"full-open"_s}
        << u"word=full-open code=1e port=- address=1 channel=1 count=2"_s;
    // Three digits are kept as typed, 007 and not 7. The refused row with 0001 shows that the
    // length counts, not just the value.
    QTest::newRow("leading zeros as the field may hold them")
        << QStringList{u"--count"_s, u"007"_s, u"proportional"_s}
        << u"word=proportional code=04 port=- address=010203 channel=1 count=007"_s;
    QTest::newRow("device")
        << QStringList{u"--device"_s, u"/dev/ttyUSB0"_s, u"read-position"_s}
        << u"word=read-position code=00 port=- address=010203 channel=1 count=2 device=/dev/ttyUSB0"_s;
    QTest::newRow("broadcast")
        << QStringList{u"read-address"_s}
        << u"word=read-address code=20 port=- address=010203 channel=1 count=2"_s;
    QTest::newRow("full-close")
        << QStringList{u"full-close"_s}
        << u"word=full-close code=3c port=- address=010203 channel=1 count=2"_s;
    QTest::newRow("close") << QStringList{u"close"_s}
                           << u"word=close code=33 port=- address=010203 channel=1 count=2"_s;
    QTest::newRow("repeat forever")
        << QStringList{u"--repeat"_s, u"0"_s,         u"--interval"_s, u"100"_s,    u"--timeout"_s,
                       u"50"_s,       u"--retries"_s, u"0"_s,          u"--json"_s, u"open"_s}
        << u"word=open code=11 port=- address=010203 channel=1 count=2 repeat=0/100 timeout=50 retries=0 json"_s;
    QTest::newRow("monitor") << QStringList{u"--port"_s, u"2"_s, u"monitor"_s}
                             << u"monitor port=2"_s;
    QTest::newRow("ports") << QStringList{u"--json"_s, u"ports"_s} << u"ports json"_s;
    // The device string and the capitals of the address come through unchanged. Diagnose takes an
    // address but, as a refused row shows, no count.
    QTest::newRow("diagnose")
        << QStringList{u"--device"_s, u"rfc2217://bus-a:2000"_s, u"--address"_s, u"0A0B0C"_s,
                       u"--json"_s, u"diagnose"_s}
        << u"diagnose device=rfc2217://bus-a:2000 address=0A0B0C json"_s;
    // Help replaces a command that is complete by itself, even when it comes after it.
    QTest::newRow("help wins") << QStringList{u"open"_s, u"--help"_s} << u"help"_s;
    QTest::newRow("version") << QStringList{u"--version"_s} << u"version"_s;
}

namespace {

// Writes the options as the accepted rows spell them. Actions other than Command return early with
// the few fields they use; Command goes on to the full list, with optional parts added at the end
// in a fixed order.
QString describe(const CtlOptions &o)
{
    using Action = CtlOptions::Action;
    // A dash marks a port that was not given, which no number can be mistaken for.
    const QString port = o.port ? QString::number(*o.port) : u"-"_s;
    switch (o.action) {
    case Action::Help:
        return u"help"_s;
    case Action::Version:
        return u"version"_s;
    case Action::Ports:
        return o.json ? u"ports json"_s : u"ports"_s;
    case Action::Monitor:
        return u"monitor port="_s + port;
    case Action::Diagnose:
        return u"diagnose "_s + (o.device.isEmpty() ? u"port="_s + port : u"device="_s + o.device) +
               u" address="_s + o.address + (o.json ? u" json"_s : QString());
    case Action::Command:
        break;
    }
    // arg() with several strings fills all places in one pass, so a percent sign inside a value is
    // not taken for a place. That is why the code and port are turned into strings first; code 4
    // becomes 04.
    QString text = u"word=%1 code=%2 port=%3 address=%4 channel=%5 count=%6"_s.arg(
        o.word, QString::asprintf("%02x", unsigned(o.code)), port, o.address, o.channel, o.count);
    if (!o.device.isEmpty())
        text += u" device="_s + o.device;
    // Tests the flag and not the number, because --repeat 0 is a valid choice: with --interval 100
    // it reads repeat=0/100.
    if (o.repeatGiven)
        text += u" repeat=%1/%2"_s.arg(o.repeat).arg(o.intervalMs);
    // Timeout and retries appear only when they differ from their defaults, so the rows without
    // them also prove that the defaults held.
    if (o.timeoutMs != kDefaultTimeoutMs)
        text += u" timeout=%1"_s.arg(o.timeoutMs);
    if (o.retries != kDefaultRetries)
        text += u" retries=%1"_s.arg(o.retries);
    if (o.json)
        text += u" json"_s;
    return text;
}

} // namespace

void TestCtlOptions::accepted()
{
    QFETCH(QStringList, args);
    QFETCH(QString, expected);
    const ParsedCtlOptions parsed = parseCtlOptions(args);
    QVERIFY2(parsed.error.isEmpty(), qPrintable(parsed.error));
    QCOMPARE(describe(parsed.options), expected);
}

void TestCtlOptions::refused_data()
{
    QTest::addColumn<QStringList>("args");
    // A fragment of the message, so the wording around it may change. Quoted fragments require the
    // error to repeat what was typed.
    QTest::addColumn<QString>("mentions");

    QTest::newRow("nothing") << QStringList{} << u"no command"_s;
    QTest::newRow("unknown command") << QStringList{u"spin"_s} << u"\"spin\""_s;
    QTest::newRow("two commands") << QStringList{u"open"_s, u"close"_s} << u"open, close"_s;
    QTest::newRow("unknown option")
        << QStringList{u"--baud"_s, u"9600"_s, u"open"_s} << u"\"--baud\""_s;
    QTest::newRow("missing value") << QStringList{u"open"_s, u"--port"_s} << u"--port needs"_s;
    // 0 and 256 lie just outside the range; 255 is accepted above.
    QTest::newRow("port 0") << QStringList{u"--port"_s, u"0"_s, u"open"_s} << u"--port"_s;
    QTest::newRow("port 256") << QStringList{u"--port"_s, u"256"_s, u"open"_s} << u"--port"_s;
    QTest::newRow("port COM3") << QStringList{u"--port"_s, u"COM3"_s, u"open"_s} << u"\"COM3\""_s;
    QTest::newRow("port and device")
        << QStringList{u"--port"_s, u"1"_s, u"--device"_s, u"/dev/ttyS0"_s, u"open"_s}
        << u"give one"_s;
    QTest::newRow("address with g")
        << QStringList{u"--address"_s, u"01020g"_s, u"open"_s} << u"\"01020g\""_s;
    QTest::newRow("address of seven")
        << QStringList{u"--address"_s, u"1234567"_s, u"open"_s} << u"--address"_s;
    // An empty value is an error and does not fall back to the default address.
    QTest::newRow("empty address") << QStringList{u"--address="_s, u"open"_s} << u"--address"_s;
    QTest::newRow("channel 256") << QStringList{u"--channel"_s, u"256"_s, u"open"_s}
                                 << u"--channel"_s;
    // The error has to name --channel; reporting -1 only as an unknown option would fail the row.
    QTest::newRow("channel minus")
        << QStringList{u"--channel"_s, u"-1"_s, u"open"_s} << u"--channel"_s;
    QTest::newRow("count 2.5") << QStringList{u"--count"_s, u"2.5"_s, u"open"_s} << u"--count"_s;
    QTest::newRow("count of four digits")
        << QStringList{u"--count"_s, u"0001"_s, u"open"_s} << u"--count"_s;
    QTest::newRow("timeout 0") << QStringList{u"--timeout"_s, u"0"_s, u"open"_s} << u"--timeout"_s;
    QTest::newRow("retries minus") << QStringList{u"--retries=-1"_s, u"open"_s} << u"--retries"_s;
    // The error must name --repeat, the option that is absent: an interval has no meaning without
    // it.
    QTest::newRow("interval alone")
        << QStringList{u"--interval"_s, u"10"_s, u"open"_s} << u"--repeat"_s;
    // The second value does not quietly replace the first.
    QTest::newRow("given twice") << QStringList{u"--port"_s, u"1"_s, u"--port"_s, u"2"_s, u"open"_s}
                                 << u"twice"_s;
    QTest::newRow("json with a value") << QStringList{u"--json=yes"_s, u"open"_s} << u"--json"_s;
    // An option the command has no use for is refused, not ignored, and the error names the
    // command. The next two rows hold ports and diagnose to the same rule.
    QTest::newRow("monitor with an address")
        << QStringList{u"--address"_s, u"010203"_s, u"monitor"_s} << u"monitor"_s;
    QTest::newRow("ports with a port")
        << QStringList{u"--port"_s, u"1"_s, u"ports"_s} << u"ports"_s;
    QTest::newRow("diagnose with a count")
        << QStringList{u"--count"_s, u"5"_s, u"diagnose"_s} << u"diagnose"_s;
}

void TestCtlOptions::refused()
{
    QFETCH(QStringList, args);
    QFETCH(QString, mentions);
    const ParsedCtlOptions parsed = parseCtlOptions(args);
    // No row has an empty fragment, so a line that was wrongly accepted, with its empty error,
    // fails here.
    QVERIFY2(parsed.error.contains(mentions), qPrintable(parsed.error));
}

// Runs without any application object, so parseCtlOptions() must not come to depend on one.
QTEST_APPLESS_MAIN(TestCtlOptions)
#include "test_ctl_options.moc"
