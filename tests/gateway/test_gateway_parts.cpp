// The gateway's pure parts: what a set payload asks, which bus and motor a
// topic names, and which configuration files are refused and why.
#include "gateway/discovery.h"
#include "gateway/frame_payload.h"
#include "gateway/gateway_config.h"
#include "gateway/gateway_lanes.h"
#include "gateway/set_payload.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace Qt::StringLiterals;

namespace {

// A failed open is silent here and shows up later, when the reader misses the file. The QFile
// closes on return, so the bytes are on disk before the next step reads them.
void writeText(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
}

} // namespace

// QtTest runs each slot that has a matching _data() slot once per row of that table, and the slots
// without one, shippedExample and lanesExpire, a single time. The class holds no members, so rows
// and tests depend on nothing an earlier one left behind, and each test that needs files makes its
// own temporary directory. QFETCH finds a column by its name and type, so renaming a column means
// changing both slots of the pair.
class TestGatewayParts : public QObject
{
    Q_OBJECT

private slots:
    void setPayload_data();
    void setPayload();
    void setTopic_data();
    void setTopic();
    void frameTopic_data();
    void frameTopic();
    void frameFault_data();
    void frameFault();
    void config_data();
    void config();
    void passwordFile_data();
    void passwordFile();
    void shippedExample();
    void discoveryIdsApart_data();
    void discoveryIdsApart();
    void staleDiscoveryTopic_data();
    void staleDiscoveryTopic();
    void replyTopic_data();
    void replyTopic();
    void lanes_data();
    void lanes();
    void lanesExpire();
};

// The values after each row name must follow the order and the types of the columns. Refused rows
// leave word, channel and count empty; setPayload() returns before it looks at the last two.
void TestGatewayParts::setPayload_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("word"); // empty: refused
    QTest::addColumn<QString>("channel");
    QTest::addColumn<QString>("count");
    // Written as JSON text so that the type counts too: "t1" keeps its quotes, 42 has none, and
    // null stands for no usable transaction.
    QTest::addColumn<QByteArray>("transaction"); // as JSON
    QTest::addColumn<QString>("error");          // a part of the reason

    QTest::newRow("every field")
        << R"({"command":"open","channel":1,"count":2,"transaction":"t1"})"_ba << u"open"_s
        << u"1"_s << u"2"_s << R"("t1")"_ba << QString();
    // With neither field given, channel becomes 1 and count 2; the plain words OPEN, CLOSE and
    // STOP below get the same two.
    QTest::newRow("the window's start values")
        << R"({"command":"read-address"})"_ba << u"read-address"_s << u"1"_s << u"2"_s << "null"_ba
        << QString();
    // JSON has one number type, so 100.0 is a whole number and comes out as the text 100. The
    // transaction must return as the number 42, not as the string "42".
    QTest::newRow("a number as transaction, 100.0 as count")
        << R"({"command":"proportional","count":100.0,"transaction":42})"_ba << u"proportional"_s
        << u"1"_s << u"100"_s << "42"_ba << QString();
    // Both ends of the range 0 to 255 are valid, and a given 0 must not be mistaken for a missing
    // field, which would turn channel 0 into 1.
    QTest::newRow("channel and count 0 and 255")
        << R"({"command":"pair","channel":0,"count":255})"_ba << u"pair"_s << u"0"_s << u"255"_s
        << "null"_ba << QString();
    QTest::newRow("plain OPEN") << "OPEN"_ba << u"open"_s << u"1"_s << u"2"_s << "null"_ba
                                << QString();
    // Text piped in from a shell usually ends with a newline, so one at the end does not spoil the
    // word.
    QTest::newRow("plain CLOSE with a line end")
        << "CLOSE\n"_ba << u"close"_s << u"1"_s << u"2"_s << "null"_ba << QString();
    QTest::newRow("plain STOP") << "STOP"_ba << u"stop"_s << u"1"_s << u"2"_s << "null"_ba
                                << QString();
    // A valve that reports its position is sent the wanted position itself.
    QTest::newRow("bare 255: proportional to the open end")
        << "255"_ba << u"proportional"_s << u"1"_s << u"255"_s << "null"_ba << QString();
    // The 0 has to arrive as count 0; taken for "no count" it would become the start value 2.
    QTest::newRow("bare 0: proportional to the closed end")
        << "0"_ba << u"proportional"_s << u"1"_s << u"0"_s << "null"_ba << QString();
    QTest::newRow("bare 128 with a line end")
        << "128\n"_ba << u"proportional"_s << u"1"_s << u"128"_s << "null"_ba << QString();
    // Leading zeros are read as decimal and dropped: 007 gives the count text 7.
    QTest::newRow("bare 007") << "007"_ba << u"proportional"_s << u"1"_s << u"7"_s << "null"_ba
                              << QString();
    // A bare number that is no valid position gets the answer about positions, not the general
    // "neither a JSON object". The same goes for the negative, the fractional and the four-digit
    // number below.
    QTest::newRow("bare 256") << "256"_ba << QString() << QString() << QString() << "null"_ba
                              << u"a position from 0 to 255"_s;
    QTest::newRow("bare -1") << "-1"_ba << QString() << QString() << QString() << "null"_ba
                             << u"a position from 0 to 255"_s;
    QTest::newRow("bare 12.5") << "12.5"_ba << QString() << QString() << QString() << "null"_ba
                               << u"a position from 0 to 255"_s;
    QTest::newRow("bare 1000") << "1000"_ba << QString() << QString() << QString() << "null"_ba
                               << u"a position from 0 to 255"_s;
    QTest::newRow("position as JSON")
        << R"({"position":64,"transaction":"p1"})"_ba << u"proportional"_s << u"1"_s << u"64"_s
        << R"("p1")"_ba << QString();
    QTest::newRow("position on channel 3")
        << R"({"position":200,"channel":3})"_ba << u"proportional"_s << u"3"_s << u"200"_s
        << "null"_ba << QString();
    // The refusal still carries the transaction p2, so the sender can tell which request failed.
    QTest::newRow("position 300") << R"({"position":300,"transaction":"p2"})"_ba << QString()
                                  << QString() << QString() << R"("p2")"_ba
                                  << u"position: not a whole number from 0 to 255"_s;
    // A position already means the command proportional with that count, so a command or a count
    // beside it would ask for two things at once.
    QTest::newRow("position with a command")
        << R"({"position":5,"command":"open"})"_ba << QString() << QString() << QString()
        << "null"_ba << u"without command and count"_s;
    QTest::newRow("position with a count")
        << R"({"position":5,"count":5})"_ba << QString() << QString() << QString() << "null"_ba
        << u"without command and count"_s;
    // The plain words are matched with their case: OPEN is a command, open is not, although the
    // JSON form spells its commands in lower case.
    QTest::newRow("plain words are upper case") << "open"_ba << QString() << QString() << QString()
                                                << "null"_ba << u"neither a JSON object"_s;
    QTest::newRow("empty") << ""_ba << QString() << QString() << QString() << "null"_ba
                           << u"neither a JSON object"_s;
    // This is valid JSON, but only an object at the top level can carry the fields.
    QTest::newRow("an array") << "[1]"_ba << QString() << QString() << QString() << "null"_ba
                              << u"neither a JSON object"_s;
    QTest::newRow("unknown command keeps the transaction")
        << R"({"command":"opn","transaction":"t2"})"_ba << QString() << QString() << QString()
        << R"("t2")"_ba << u"unknown command \"opn\""_s;
    QTest::newRow("no command") << R"({"transaction":"t3"})"_ba << QString() << QString()
                                << QString() << R"("t3")"_ba << u"command: missing"_s;
    QTest::newRow("channel 256") << R"({"command":"open","channel":256,"transaction":"t4"})"_ba
                                 << QString() << QString() << QString() << R"("t4")"_ba
                                 << u"channel: not a whole number from 0 to 255"_s;
    QTest::newRow("count 1.5") << R"({"command":"open","count":1.5})"_ba << QString() << QString()
                               << QString() << "null"_ba
                               << u"count: not a whole number from 0 to 255"_s;
    // A number in quotes is not converted; the field must be a JSON number.
    QTest::newRow("count as text")
        << R"({"command":"open","count":"2"})"_ba << QString() << QString() << QString()
        << "null"_ba << u"count: not a whole number"_s;
    // An unknown key is refused instead of ignored. Otherwise a misspelt count would go unnoticed
    // and the command would run with the start value 2.
    QTest::newRow("an unknown key")
        << R"({"command":"open","speed":3,"transaction":"t5"})"_ba << QString() << QString()
        << QString() << R"("t5")"_ba << u"unknown key \"speed\""_s;
    // Only a string or a number is handed back as a transaction, so the one reported for this
    // refusal is null.
    QTest::newRow("a transaction that is an object")
        << R"({"command":"open","transaction":{"a":1}})"_ba << QString() << QString() << QString()
        << "null"_ba << u"transaction: neither a string nor a number"_s;
    // A double holds whole numbers exactly only up to about 9.007e15. This one would be rounded
    // and come back as a different number, which the sender could not match.
    QTest::newRow("a transaction JSON cannot carry exactly")
        << R"({"command":"open","transaction":12345678901234567890})"_ba << QString() << QString()
        << QString() << "null"_ba << u"send it as a string"_s;
    // The text 1.50 would come back as 1.5, so fractions are refused as well.
    QTest::newRow("a transaction that is a fraction")
        << R"({"command":"open","transaction":1.50})"_ba << QString() << QString() << QString()
        << "null"_ba << u"whole number from -9007199254740991 to 9007199254740991"_s;
    // This is 2^53 - 1, the upper end of the accepted range, and it must come back digit for
    // digit.
    QTest::newRow("the largest exact transaction")
        << R"({"command":"open","transaction":9007199254740991})"_ba << u"open"_s << u"1"_s
        << u"2"_s << "9007199254740991"_ba << QString();
    // 129 characters are one more than the limit of 128. The outer QByteArray gives the value the
    // column's exact type, which QtTest insists on.
    QTest::newRow("a transaction too long")
        << QByteArray(R"({"command":"open","transaction":")" + QByteArray(129, 'x') + R"("})")
        << QString() << QString() << QString() << "null"_ba << u"longer than 128"_s;
    // The 1000 spaces and the 46 bytes around them make 1046 bytes, over the limit of 1024. The
    // expected transaction is null although t6 is in the payload, and the reason is the length,
    // not the unknown key "pad".
    QTest::newRow("a payload too long")
        << QByteArray(R"({"command":"open","transaction":"t6","pad":")" + QByteArray(1000, ' ') +
                      R"("})")
        << QString() << QString() << QString() << "null"_ba << u"more than 1024"_s;
}

void TestGatewayParts::setPayload()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, word);
    QFETCH(QString, channel);
    QFETCH(QString, count);
    QFETCH(QByteArray, transaction);
    QFETCH(QString, error);

    const ParsedSet parsed = parseSetPayload(payload);
    // A QJsonDocument holds an array or an object, not a bare value, so the transaction is wrapped
    // in an array: 42 is compared as [42], a missing one as [null].
    const QByteArray given =
        QJsonDocument(QJsonArray{parsed.transaction}).toJson(QJsonDocument::Compact);
    // Checked ahead of the branch below, so refused payloads have to give back the right
    // transaction too.
    QCOMPARE(given, "[" + transaction + "]");
    if (word.isEmpty()) {
        QVERIFY(!parsed.command);
        // The table holds only a part of the reason, so the wording around it may change without
        // touching the rows.
        QVERIFY2(parsed.error.contains(error), qPrintable(parsed.error));
        return;
    }
    // QVERIFY2 leaves the function when it fails, so the lines below never read a command that is
    // not there.
    QVERIFY2(parsed.command, qPrintable(parsed.error));
    QCOMPARE(parsed.error, QString());
    QCOMPARE(parsed.command->word, word);
    QCOMPARE(parsed.command->channel, channel);
    QCOMPARE(parsed.command->count, count);
}

// The accepted form is <base>/<bus>/<motor>/set. Bus and motor are expected exactly as they stand
// in the topic.
void TestGatewayParts::setTopic_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("bus"); // empty: not a set topic
    QTest::addColumn<QString>("motor");

    QTest::newRow("a name") << u"motor485"_s << u"motor485/a/valve1/set"_s << u"a"_s << u"valve1"_s;
    // The base may itself contain slashes, so the levels have to be counted after the base and not
    // from the start of the topic. The motor level may be an address instead of a name; it is
    // passed on unresolved.
    QTest::newRow("an address, a base of two levels")
        << u"plant/hall"_s << u"plant/hall/line-2/0A0B0C/set"_s << u"line-2"_s << u"0A0B0C"_s;
    QTest::newRow("the response topic")
        << u"motor485"_s << u"motor485/a/valve1/response"_s << QString() << QString();
    QTest::newRow("another base") << u"motor485"_s << u"other/a/valve1/set"_s << QString()
                                  << QString();
    // Neither "a/b" as the bus nor "b/valve1" as the motor may be made out of the extra level.
    QTest::newRow("a level too many")
        << u"motor485"_s << u"motor485/a/b/valve1/set"_s << QString() << QString();
    QTest::newRow("an empty motor")
        << u"motor485"_s << u"motor485/a//set"_s << QString() << QString();
}

void TestGatewayParts::setTopic()
{
    QFETCH(QString, base);
    QFETCH(QString, topic);
    QFETCH(QString, bus);
    QFETCH(QString, motor);

    const std::optional<SetTopic> parsed = parseSetTopic(base, topic);
    // Whether there is a result is compared first, so a topic wrongly taken and one wrongly
    // refused both fail here; the names are read only when there is one.
    QCOMPARE(parsed.has_value(), !bus.isEmpty());
    if (parsed) {
        QCOMPARE(parsed->bus, bus);
        QCOMPARE(parsed->motor, motor);
    }
}

void TestGatewayParts::frameTopic_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QString>("bus"); // empty: not a frame topic

    QTest::newRow("a bus") << u"motor485"_s << u"motor485/a/frames/in"_s << u"a"_s;
    QTest::newRow("a base of two levels")
        << u"plant/hall"_s << u"plant/hall/line-2/frames/in"_s << u"line-2"_s;
    QTest::newRow("the answers' topic")
        << u"motor485"_s << u"motor485/a/frames/response"_s << QString();
    // By its shape this is the set topic of a motor called "frames", which is why config_data()
    // has that name refused for motors.
    QTest::newRow("a motor's set topic")
        << u"motor485"_s << u"motor485/a/frames/set"_s << QString();
    QTest::newRow("a level too many") << u"motor485"_s << u"motor485/a/b/frames/in"_s << QString();
    QTest::newRow("no bus") << u"motor485"_s << u"motor485//frames/in"_s << QString();
    QTest::newRow("another base") << u"motor485"_s << u"other/a/frames/in"_s << QString();
}

void TestGatewayParts::frameTopic()
{
    QFETCH(QString, base);
    QFETCH(QString, topic);
    QFETCH(QString, bus);

    // A topic that is no frame topic yields no value, which becomes the empty string the table
    // uses for it.
    QCOMPARE(parseFrameTopic(base, topic).value_or(QString()), bus);
}

// A command frame has 7 bytes: the fourth is the code, the last the low byte of the sum of the
// first six. For read-position that is 03+02+01+00+01+02 = 09.
void TestGatewayParts::frameFault_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("fault"); // empty: a command frame

    QTest::newRow("read-position") << QByteArray::fromHex("03020100010209") << QString();
    QTest::newRow("the broadcast") << QByteArray::fromHex("00000020010223") << QString();
    // Here the sum runs past one byte: five times FF plus CC is 5C7, and only C7 is kept.
    QTest::newRow("pair, all FF but the code")
        << QByteArray::fromHex("FFFFFFCCFFFFC7") << QString();
    QTest::newRow("empty") << QByteArray() << u"0 bytes, not a frame of 7"_s;
    // The checksum of this frame is right (03+02+01+11+02 = 19), so the length alone must be what
    // refuses it.
    QTest::newRow("a status frame")
        << QByteArray::fromHex("030201110219") << u"6 bytes, not a frame of 7"_s;
    // One message carries one frame. Two good frames back to back are refused as a whole, not
    // split.
    QTest::newRow("the frame twice")
        << QByteArray::fromHex("0302010001020903020100010209") << u"14 bytes, not a frame of 7"_s;
    // Only the last byte is wrong. The message counts bytes from 1, so the checksum is byte 7.
    QTest::newRow("checksum one off")
        << QByteArray::fromHex("03020100010208")
        << u"bad checksum: byte 7 is 08, the sum of bytes 1 to 6 is 09"_s;
    // The checksum fits the changed code (03+02+01+01+01+02 = 0A), so the row reaches the check of
    // the code itself.
    QTest::newRow("a code that is no command")
        << QByteArray::fromHex("0302010101020A") << u"01 is not a command's code"_s;
}

void TestGatewayParts::frameFault()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, fault);

    // The leading :: is needed: inside this class the bare name finds the slot frameFault(), which
    // takes no argument and hides the function under test.
    QCOMPARE(::frameFault(payload), fault);
    // The expected fault is fed into the answer, so one table covers both functions: no fault must
    // give the status "ok", any other text "error".
    const QJsonObject answer =
        QJsonDocument::fromJson(frameAnswerPayload(payload, {}, fault)).object();
    QCOMPARE(answer[u"status"_s].toString(), fault.isEmpty() ? u"ok"_s : u"error"_s);
    // The answer repeats the received bytes as spaced upper-case hex, such as "03 02 01 00 01 02
    // 09". This holds for refused payloads of any length too.
    QCOMPARE(answer[u"frame"_s].toString(), QString::fromLatin1(payload.toHex(' ').toUpper()));
}

void TestGatewayParts::config_data()
{
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("error"); // empty: accepted

    const QString bus = u"[a]\nline=/dev/ttyUSB0\nmotor.valve1=010203\n"_s;
    QTest::newRow("the smallest") << bus << QString();
    // The two buses also show that a line may be an rfc2217 address or a plain number besides the
    // device path above, that retries may be 0, and that a bus needs no motor.
    QTest::newRow("every key")
        << u"[broker]\nhost=broker.example\nport=8883\nbase=plant/hall\ndiscovery=false\n\n"
           "[a]\nline=rfc2217://10.0.0.5:2000\nqueue=8\npoll=1000\ntimeout=300\nretries=0\n"
           "traffic=true\n"
           "motor.valve1=010203\nmotor.valve2=0a0b0c\n[b]\nline=3\n"_s
        << QString();
    QTest::newRow("no bus") << u"[broker]\nport=1883\n"_s << u"no bus"_s;
    // A misspelt key must be reported. If it were skipped, the gateway would quietly go on with
    // its default host.
    QTest::newRow("an unknown broker key")
        << u"[broker]\nhots=x\n"_s + bus << u"[broker] hots: unknown key"_s;
    QTest::newRow("a port out of range")
        << u"[broker]\nport=70000\n"_s + bus
        << u"[broker] port: \"70000\" is not a whole number from 1 to 65535"_s;
    QTest::newRow("discovery yes") << u"[broker]\ndiscovery=yes\n"_s + bus
                                   << u"[broker] discovery: \"yes\" is neither true nor false"_s;
    QTest::newRow("traffic on") << bus + u"traffic=on\n"_s
                                << u"[a] traffic: \"on\" is neither true nor false"_s;
    // MQTT forbids # and + in a topic that is published to, and in a subscription they would match
    // other topics as well.
    QTest::newRow("a wildcard in the base")
        << u"[broker]\nbase=a/#\n"_s + bus << u"[broker] base:"_s;
    QTest::newRow("a missing ca") << u"[broker]\nca=/no/such/ca.crt\n"_s + bus
                                  << u"[broker] ca: \"/no/such/ca.crt\" is not a file"_s;
    QTest::newRow("a password without a user")
        << u"[broker]\npassword-file=/no/such/file\n"_s + bus
        << u"[broker] password-file: a password goes with a user"_s;
    QTest::newRow("a bus without a line") << u"[a]\nqueue=4\n"_s << u"[a] line: missing"_s;
    QTest::newRow("a queue of 0") << bus + u"queue=0\n"_s
                                  << u"[a] queue: \"0\" is not a whole number from 1 to 100000"_s;
    QTest::newRow("poll as text") << bus + u"poll=often\n"_s << u"[a] poll: \"often\""_s;
    QTest::newRow("an unknown bus key") << bus + u"speed=3\n"_s << u"[a] speed: unknown key"_s;
    QTest::newRow("an address of five digits")
        << bus + u"motor.valve2=01020\n"_s << u"[a] motor.valve2: \"01020\" is not an address"_s;
    // The address is the one the shared lines give to valve1; a status from it could not be
    // assigned to one name.
    QTest::newRow("one address for two motors")
        << bus + u"motor.valve2=010203\n"_s
        << u"[a] motor.valve2: address 010203 is given to two"_s;
    // A set topic may name a motor by name or by address, so a name of six hex digits could be
    // read either way.
    QTest::newRow("a motor named like an address")
        << bus + u"motor.0A0B0C=010203\n"_s << u"[a] motor.0A0B0C: a motor's name is not six hex"_s;
    // The levels the gateway publishes or reads beside a motor's name and a
    // bus's: "<bus>/state", "<bus>/traffic", "<bus>/frames/in",
    // "<bus>/<motor>/set", "<bus>/<motor>/response", "bridge/state"; the
    // answers' reply space is under "frames".
    for (const char *name : {"state", "traffic", "frames", "set", "response", "bridge"})
        QTest::newRow(qPrintable(u"a motor named "_s + QString::fromLatin1(name)))
            << bus + QStringLiteral("motor.%1=0A0B0C\n").arg(QString::fromLatin1(name))
            << QStringLiteral("[a] motor.%1: \"%1\" is a topic level of the gateway's own")
                   .arg(QString::fromLatin1(name));
    // A bus called "bridge" would have its state on "bridge/state", which is the gateway's own
    // topic. The other reserved words stand at deeper levels, so for a bus this one is enough.
    for (const char *name : {"bridge"})
        QTest::newRow(qPrintable(u"a bus named "_s + QString::fromLatin1(name)))
            << QStringLiteral("[%1]\nline=1\n").arg(QString::fromLatin1(name))
            << QStringLiteral("[%1] the section's name: \"%1\" is a topic level of the "
                              "gateway's own")
                   .arg(QString::fromLatin1(name));
    // The reply space lies below "frames", a level deeper than the motors' names, so the two
    // cannot meet.
    QTest::newRow("a motor named reply is no level of the gateway's")
        << bus + u"motor.reply=0A0B0C\n"_s << QString();
    // MQTT topics are case-sensitive: "State" and "state" are two different levels.
    QTest::newRow("a motor named State is not reserved")
        << bus + u"motor.State=0A0B0C\n"_s << QString();
    QTest::newRow("a key outside every section")
        << u"line=1\n"_s + bus << u"line: outside every section"_s;
    // The shared lines take up 1 to 3, so the two queue lines are 4 and 5.
    QTest::newRow("a key given twice")
        << bus + u"queue=4\nqueue=8\n"_s << u"[a] queue: given twice (lines 4 and 5)"_s;
    QTest::newRow("a section given twice")
        << bus + u"[b]\nline=2\n[a]\nqueue=4\n"_s << u"[a]: given twice (lines 1 and 6)"_s;
    QTest::newRow("a key with a slash")
        << bus + u"motor/valve2=0A0B0C\n"_s << u"[a] motor/valve2: unknown key; a key has no '/'"_s;
    // The section's name becomes one level of the bus's topics. A slash would make two of it, and
    // parseSetTopic() refuses a topic with a level too many.
    QTest::newRow("a section with a slash")
        << u"[a/b]\nline=1\n"_s << u"[a/b]: a section's name has no '/'"_s;
    // Every section but [broker] describes a bus, so without this check the capital letter would
    // turn the broker's settings into a bus called "Broker".
    QTest::newRow("the broker's section in capitals")
        << u"[Broker]\nport=1883\n"_s + bus << u"[Broker]: the broker's section is [broker]"_s;
    QTest::newRow("a list where one value goes")
        << u"[a]\nline=a,b\n"_s << u"[a] line: one value expected"_s;
}

void TestGatewayParts::config()
{
    QFETCH(QString, ini);
    QFETCH(QString, error);

    QTemporaryDir dir;
    const QString path = dir.filePath(u"gateway.conf"_s);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(ini.toUtf8());
    // Closing writes out what QFile still buffers; the reader below opens the file on its own by
    // its path.
    file.close();

    const ReadConfig read = readGatewayConfig(path);
    // Accepted means no error at all and at least one bus read, so a reader that returned nothing
    // would not pass.
    if (error.isEmpty()) {
        QCOMPARE(read.errors, QStringList());
        QVERIFY(!read.config.buses.isEmpty());
        return;
    }
    // The reader returns a list of errors, and it is enough that one contains the expected text.
    // All of them are printed when none does.
    QVERIFY2(std::any_of(read.errors.begin(), read.errors.end(),
                         [&](const QString &e) { return e.contains(error); }),
             qPrintable(read.errors.join(u'\n')));
}

// The modes are octal. Both keys go through the same five, since a password file and a private key
// have to meet the same rule.
void TestGatewayParts::passwordFile_data()
{
    QTest::addColumn<QString>("key"); // the [broker] key that names the secret
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("accepted");

    for (const QString &key : {u"password-file"_s, u"key"_s}) {
        const QByteArray k = key.toUtf8();
        QTest::addRow("%s, the owner's alone", k.constData()) << key << 0600 << true;
        QTest::addRow("%s, read-only, the owner's", k.constData()) << key << 0400 << true;
        QTest::addRow("%s, readable by everyone", k.constData()) << key << 0644 << false;
        QTest::addRow("%s, readable by the group", k.constData()) << key << 0640 << false;
        // With 0602 others may write the file but not read it; that is refused as well, since they
        // could put in a secret of their own.
        QTest::addRow("%s, writable by others", k.constData()) << key << 0602 << false;
    }
}

// The password and the client's private key are read only from files no one
// else may read.
void TestGatewayParts::passwordFile()
{
    QFETCH(QString, key);
    QFETCH(int, mode);
    QFETCH(bool, accepted);

    QTemporaryDir dir;
    const QString secret = dir.filePath(u"secret"_s);
    // Only the first line is the password; the second line shows that the rest is left out. For
    // the key rows the content does not matter, because only the path ends up in the
    // configuration.
    writeText(secret, "s3cret\nignored\n");
    // The mode is set after writing, because a file with mode 0400 could no longer be opened for
    // writing by its owner. Setting it outright also makes it independent of the umask.
    QVERIFY(::chmod(QFile::encodeName(secret).constData(), mode_t(mode)) == 0);
    // A certificate's files need only be there for the configuration to read.
    writeText(dir.filePath(u"ca.crt"_s), "ca\n");
    writeText(dir.filePath(u"client.crt"_s), "cert\n");
    const QString path = dir.filePath(u"gateway.conf"_s);
    // Each secret comes with the settings it belongs to: a password file without a user is an
    // error of its own and would spoil the count of errors below.
    const QString broker =
        key == u"key"_s ? QStringLiteral("ca=%1\ncert=%2\nkey=%3\n")
                              .arg(dir.filePath(u"ca.crt"_s), dir.filePath(u"client.crt"_s), secret)
                        : QStringLiteral("user=gateway\npassword-file=%1\n").arg(secret);
    // The smallest possible bus is added so that "no bus" is not among the errors.
    writeText(path, QStringLiteral("[broker]\n%1[a]\nline=1\n").arg(broker).toUtf8());

    const ReadConfig read = readGatewayConfig(path);
    if (accepted) {
        QCOMPARE(read.errors, QStringList());
        // The password is read out of its file into the configuration, while for the key the
        // configuration keeps the path.
        if (key == u"password-file"_s)
            QCOMPARE(read.config.broker.password, u"s3cret"_s);
        else
            QCOMPARE(read.config.broker.key, secret);
    } else {
        // Exactly one error is expected, so the mode has to be the only thing wrong with the file.
        QCOMPARE(read.errors.size(), 1);
        QVERIFY2(read.errors.front().startsWith(u"[broker] "_s + key + u':') &&
                     read.errors.front().contains(u"by others"_s),
                 qPrintable(read.errors.front()));
        // A refused file must not leave its password in the configuration next to the error.
        QCOMPARE(read.config.broker.password, QString());
    }
}

// The example is read twice: as shipped, where the missing bus must be the only complaint, and
// with its settings uncommented, where they must be valid and equal to the program's defaults.
void TestGatewayParts::shippedExample()
{
    const QString example = QStringLiteral(MOTOR485_GATEWAY_EXAMPLE);
    const ReadConfig shipped = readGatewayConfig(example);
    QCOMPARE(shipped.errors.size(), 1);
    QVERIFY2(shipped.errors.front().contains(u"no bus"_s), qPrintable(shipped.errors.front()));

    QFile file(example);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // These keys name files that the test does not create, or go together with one, so their lines
    // stay commented out.
    const QStringList needFiles = {u"ca"_s, u"cert"_s, u"key"_s, u"user"_s, u"password-file"_s};
    // A setting is a semicolon directly followed by [a] or by key=value; prose with a space after
    // the semicolon does not match. From ";port=1883" group 2 is "port"; for ";[a]" it is empty
    // and so never among the keys left out.
    const QRegularExpression setting(u"^;(\\[a\\]|([a-z0-9.-]+)=.*)$"_s);
    QStringList lines;
    int uncommented = 0;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(u'\n')) {
        const QRegularExpressionMatch m = setting.match(line);
        if (m.hasMatch() && !needFiles.contains(m.captured(2))) {
            lines << line.mid(1);
            ++uncommented;
        } else {
            lines << line;
        }
    }
    // If the example's way of commenting changed, the pattern would match little or nothing. This
    // lower bound reports that directly and prints the resulting text.
    QVERIFY2(uncommented >= 13, qPrintable(lines.join(u'\n')));
    QTemporaryDir dir;
    const QString path = dir.filePath(u"gateway.conf"_s);
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(lines.join(u'\n').toUtf8());
    out.close();

    const ReadConfig read = readGatewayConfig(path);
    QCOMPARE(read.errors, QStringList());
    // A default-constructed BrokerConfig and BusConfig supply the expected values, so changing a
    // default in the code without changing the example fails here.
    const BrokerConfig broker;
    QCOMPARE(read.config.broker.host, broker.host);
    QCOMPARE(read.config.broker.port, broker.port);
    QCOMPARE(read.config.broker.base, broker.base);
    QCOMPARE(read.config.broker.discovery, broker.discovery);
    QCOMPARE(read.config.buses.size(), 1);
    const BusConfig &a = read.config.buses.front();
    const BusConfig defaults;
    QCOMPARE(a.name, u"a"_s);
    QCOMPARE(a.queue, defaults.queue);
    QCOMPARE(a.pollMs, defaults.pollMs);
    QCOMPARE(a.timeoutMs, defaults.timeoutMs);
    QCOMPARE(a.retries, defaults.retries);
    QCOMPARE(a.traffic, defaults.traffic);
    QCOMPARE(a.motors.size(), 2);
}

namespace {

// One base with one bus of one motor, as "base bus motor".
GatewayConfig oneMotor(const QString &where)
{
    // The text must have three words parted by single spaces; the parts are used without a check.
    const QStringList parts = where.split(u' ');
    GatewayConfig config;
    config.broker.base = parts[0];
    BusConfig bus;
    bus.name = parts[1];
    // Every motor gets the same address, so two configurations differ in nothing but the names
    // under test.
    bus.motors.append({parts[2], u"010203"_s});
    config.buses.append(bus);
    return config;
}

} // namespace

// In these pairs joining the names carelessly gives one id for both. With '_' as the joint, bus a
// with motor b_c and bus a_b with motor c would both become a_b_c.
void TestGatewayParts::discoveryIdsApart_data()
{
    QTest::addColumn<QString>("first"); // "base bus motor"
    QTest::addColumn<QString>("second");

    QTest::newRow("'_' in the bus or the motor") << u"m a b_c"_s << u"m a_b c"_s;
    QTest::newRow("'-' in the bus or the motor") << u"m a b-c"_s << u"m a-b c"_s;
    QTest::newRow("'_' against '-'") << u"m a b_c"_s << u"m a b-c"_s;
    QTest::newRow("a trailing '_' against a leading one") << u"m a_ b"_s << u"m a _b"_s;
    QTest::newRow("'-_' written out") << u"m a- _b"_s << u"m a -_b"_s;
    // A slash cannot stay inside one topic level, and if it simply became '_' these two bases
    // would be the same.
    QTest::newRow("bases a/b and a_b") << u"a/b x y"_s << u"a_b x y"_s;
    QTest::newRow("a base level against a bus") << u"a/b c d"_s << u"a b_c d"_s;
}

// Two (base, bus, motor) that differ give every announcement a topic and a
// unique_id of its own: no entity ever takes another's place.
void TestGatewayParts::discoveryIdsApart()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    // Each topic and each id goes into a set while count goes up by one. A set drops duplicates,
    // so at the end its size equals count only when all of them differ.
    QSet<QString> topics;
    QSet<QString> ids;
    int count = 0;
    for (const QString &where : {first, second})
        for (const DiscoveryMessage &m : discoveryMessages(oneMotor(where))) {
            const QJsonObject config = QJsonDocument::fromJson(m.payload).object();
            const QString component = m.topic.section(u'/', 1, 1);
            // One base and one bus are one sensor: then only the valves are
            // two.
            if (component == u"binary_sensor" && where == second &&
                first.section(u' ', 0, 1) == second.section(u' ', 0, 1))
                continue;
            ++count;
            topics.insert(m.topic);
            // The component is put in front because ids have to differ only within one component;
            // a valve and a binary_sensor may share one.
            ids.insert(component + u'/' + config[u"unique_id"_s].toString());
            const QStringList levels = m.topic.split(u'/');
            // The levels are prefix, component, node, object and "config". A slash from a base
            // such as a/b that was carried over unchanged would make it six.
            QCOMPARE(levels.size(), 5);
            static const QRegularExpression idChars(u"^[a-zA-Z0-9_-]+$"_s);
            QVERIFY2(idChars.match(levels[2]).hasMatch() && idChars.match(levels[3]).hasMatch(),
                     qPrintable(m.topic));
        }
    QCOMPARE(topics.size(), count);
    QCOMPARE(ids.size(), count);
}

// Stale means that the topic has the form of the gateway's own announcements, stands under its own
// node, and is not among those the present configuration yields. Everything else has to be left
// alone.
void TestGatewayParts::staleDiscoveryTopic_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("stale");

    QTest::newRow("announced") << u"homeassistant/valve/motor485_motor485/a_valve1/config"_s
                               << false;
    QTest::newRow("the bus, announced")
        << u"homeassistant/binary_sensor/motor485_motor485/a/config"_s << false;
    QTest::newRow("a removed motor")
        << u"homeassistant/valve/motor485_motor485/a_valve2/config"_s << true;
    QTest::newRow("a removed bus")
        << u"homeassistant/binary_sensor/motor485_motor485/b/config"_s << true;
    // The node carries another base, so the topic belongs to a different gateway on the same
    // broker.
    QTest::newRow("another node") << u"homeassistant/valve/motor485_plant/a_valve2/config"_s
                                  << false;
    QTest::newRow("a component never announced")
        << u"homeassistant/sensor/motor485_motor485/a_valve2/config"_s << false;
    QTest::newRow("not a config") << u"homeassistant/valve/motor485_motor485/a_valve2/state"_s
                                  << false;
    QTest::newRow("a level more") << u"homeassistant/valve/motor485_motor485/a/valve2/config"_s
                                  << false;
    QTest::newRow("another prefix")
        << u"dashboard/valve/motor485_motor485/a_valve2/config"_s << false;
}

// Only the gateway's own kinds of config under its own node are cleared.
void TestGatewayParts::staleDiscoveryTopic()
{
    QFETCH(QString, topic);
    QFETCH(bool, stale);
    const GatewayConfig config = oneMotor(u"motor485 a valve1"_s);
    QSet<QString> announced;
    // The set comes from discoveryMessages() itself, so the rows called "announced" also check
    // that their topics are spelled the way the gateway spells them.
    for (const DiscoveryMessage &m : discoveryMessages(config))
        announced.insert(m.topic);
    QCOMPARE(isStaleDiscoveryTopic(config.broker.base, announced, topic), stale);
}

// The gateway answers only inside the request's bus's reply space: never on
// a topic others read as a state, a command or a frame.
void TestGatewayParts::replyTopic_data()
{
    // Here true means the topic is accepted for an answer. All rows are judged for base motor485
    // and bus a.
    QTest::addColumn<QString>("topic");
    QTest::addColumn<bool>("taken");
    QTest::newRow("a line's own") << u"motor485/a/frames/reply/ops/motor485-line-x"_s << true;
    QTest::newRow("one level below the space") << u"motor485/a/frames/reply/dash"_s << true;
    QTest::newRow("the bridge state") << u"motor485/bridge/state"_s << false;
    QTest::newRow("a bus state") << u"motor485/a/state"_s << false;
    QTest::newRow("a motor's state") << u"motor485/a/valve1"_s << false;
    QTest::newRow("a set topic") << u"motor485/a/valve1/set"_s << false;
    QTest::newRow("frames/in") << u"motor485/a/frames/in"_s << false;
    QTest::newRow("the traffic") << u"motor485/a/traffic"_s << false;
    QTest::newRow("discovery") << u"homeassistant/valve/motor485_a_valve1/config"_s << false;
    // A topic elsewhere on the broker is refused even when its name suggests replies; only the
    // space below the bus's own "frames/reply/" counts.
    QTest::newRow("outside the base") << u"reply/client7"_s << false;
    QTest::newRow("another bus's space") << u"motor485/b/frames/reply/ops/x"_s << false;
    QTest::newRow("the space itself") << u"motor485/a/frames/reply/"_s << false;
    QTest::newRow("the space without its slash") << u"motor485/a/frames/reply"_s << false;
    // MQTT gives ".." no meaning: it is a level like any other, so this topic does not leave the
    // reply space and is accepted.
    QTest::newRow("climbing out") << u"motor485/a/frames/reply/../../bridge/state"_s << true;
    QTest::newRow("an empty level") << u"motor485/a/frames/reply//x"_s << false;
    // A wildcard is allowed only in subscriptions, and an answer is published.
    QTest::newRow("a wildcard") << u"motor485/a/frames/reply/+"_s << false;
    QTest::newRow("too long") << u"motor485/a/frames/reply/"_s + QString(300, u'x') << false;
}

void TestGatewayParts::replyTopic()
{
    QFETCH(QString, topic);
    QFETCH(bool, taken);
    // An empty text means no fault; the wording of a refusal is not checked here.
    const QString fault = replyTopicFault(u"motor485"_s, u"a"_s, topic);
    QCOMPARE(fault.isEmpty(), taken);
}

// Jobs named "<lane><n>", "." the bus taking the next one meanwhile: the
// order the bus takes them in.
void TestGatewayParts::lanes_data()
{
    QTest::addColumn<QStringList>("jobs");
    QTest::addColumn<QStringList>("order");
    QTest::newRow("one lane keeps its order")
        << QStringList{u"a1"_s, u"a2"_s, u"a3"_s} << QStringList{u"a1"_s, u"a2"_s, u"a3"_s};
    // The lanes take turns. After f1 it is lane s's turn, so s1 goes ahead of the three f jobs
    // that were queued before it.
    QTest::newRow("a flood and one other: the other goes second")
        << QStringList{u"f1"_s, u"f2"_s, u"f3"_s, u"f4"_s, u"s1"_s}
        << QStringList{u"f1"_s, u"s1"_s, u"f2"_s, u"f3"_s, u"f4"_s};
    QTest::newRow("three lanes in turn")
        << QStringList{u"a1"_s, u"a2"_s, u"b1"_s, u"b2"_s, u"c1"_s}
        << QStringList{u"a1"_s, u"b1"_s, u"c1"_s, u"a2"_s, u"b2"_s};
    // The broadcast ax was added first but comes after both ordinary jobs, even after a1 of its
    // own lane. The two broadcasts then follow in the order of their lanes.
    QTest::newRow("the broadcast (x) waits for every lane")
        << QStringList{u"ax"_s, u"a1"_s, u"b1"_s, u"bx"_s}
        << QStringList{u"a1"_s, u"b1"_s, u"ax"_s, u"bx"_s};
    // The dot takes f1 while only lane f is waiting. s1 then opens a new lane and goes before f2
    // instead of behind the rest of the flood.
    QTest::newRow("a stop beside a running flood goes next")
        << QStringList{u"f1"_s, u"f2"_s, u"f3"_s, u"."_s, u"s1"_s}
        << QStringList{u"f1"_s, u"s1"_s, u"f2"_s, u"f3"_s};
    // After f1 is taken, n1 goes next as the newcomer; m1 has to let f2 pass first. If every
    // newcomer went ahead, a stream of new lanes could hold back lane f for good.
    QTest::newRow("one newcomer at a time goes next, the next one last")
        << QStringList{u"f1"_s, u"f2"_s, u"f3"_s, u"f4"_s, u"."_s, u"n1"_s, u"m1"_s}
        << QStringList{u"f1"_s, u"n1"_s, u"f2"_s, u"m1"_s, u"f3"_s, u"f4"_s};
}

void TestGatewayParts::lanes()
{
    QFETCH(QStringList, jobs);
    QFETCH(QStringList, order);
    // Up to 8 jobs a lane and 32 for the bus: more than any row adds, so no job is refused for
    // lack of room.
    GatewayLanes lanes(8, 32);
    QStringList taken;
    for (const QString &name : jobs) {
        if (name == u".") {
            const std::optional<GatewayJob> next = lanes.takeNext();
            QVERIFY(next);
            taken << next->word;
            continue;
        }
        GatewayJob job;
        // The first letter is the lane and the whole name serves as the job's word, by which the
        // result is compared: "ax" is a broadcast in lane a.
        job.lane = name.left(1);
        job.word = name;
        job.code = name.endsWith(u'x') ? CommandCode::ReadAddress : CommandCode::ReadPosition;
        QVERIFY(lanes.add(job));
    }
    // takeNext() returns no value once nothing is waiting, which ends the loop.
    while (std::optional<GatewayJob> job = lanes.takeNext())
        taken << job->word;
    QCOMPARE(taken, order);
    // A lane must vanish with its last job; otherwise each client that ever sent something would
    // leave an empty one behind.
    QCOMPARE(lanes.laneCount(), 0);
}

// The bound holds per lane and per bus; an expired job leaves its lane.
void TestGatewayParts::lanesExpire()
{
    // At most 2 jobs in a lane and 3 on the bus, so that each limit can be reached separately.
    GatewayLanes lanes(2, 3);
    GatewayJob job;
    job.lane = u"a"_s;
    QVERIFY(lanes.add(job));
    QVERIFY(lanes.add(job));
    bool laneFull = false;
    QVERIFY(!lanes.add(job, &laneFull));
    // The flag tells the two refusals apart: true when the lane is full, false when the bus is.
    QVERIFY(laneFull);
    job.lane = u"b"_s;
    // A deadline of 0 ms has passed at once. add() still takes the job; it is takeExpired() that
    // looks for such jobs.
    job.deadline = QDeadlineTimer(0);
    QVERIFY(lanes.add(job, &laneFull));
    job.lane = u"c"_s;
    QVERIFY(!lanes.add(job, &laneFull));
    // Lane c is empty but the bus already holds a, a and b. The flag was true after the first
    // refusal, so add() has to set it back to false by now.
    QVERIFY(!laneFull);
    const QList<GatewayJob> expired = lanes.takeExpired();
    QCOMPARE(expired.size(), 1);
    QCOMPARE(expired.front().lane, u"b"_s);
    // The two jobs of lane a stay, having no deadline that has passed, and lane b is gone together
    // with its only job.
    QCOMPARE(lanes.size(), 2);
    QCOMPARE(lanes.laneCount(), 1);
}

// The tests need an application object but no display, so this main uses QCoreApplication. The
// .moc file is included after the class because Q_OBJECT is used in a .cpp file and the generated
// code needs the full declaration.
QTEST_GUILESS_MAIN(TestGatewayParts)
#include "test_gateway_parts.moc"
