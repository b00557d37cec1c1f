// The real motor485ctl against the real motor485-sim: the frames the
// simulator receives, the replies the program reads back, retries under
// faults, the exit statuses, and Ctrl-C; also through real serial servers
// (Debian's ser2net, pyserial's RFC 2217 server).
#include "serial/serial_link.h"
#include "tests/ctl/ctl_run.h"
#include "tests/network/pyserial_server.h"
#include "tests/network/scripted_server.h"
#include "tests/network/ser2net_server.h"
#include "tests/serial/pseudo_terminal.h"
#include "tests/sim/sim_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>

using namespace Qt::StringLiterals;

namespace {

// Fast by default: the tests are about bytes, not timing.
const QStringList kQuickSim = {u"--no-pacing"_s, u"--reply-delay"_s, u"0"_s};

// One JSON object per line, every line.
QList<QJsonObject> jsonLines(const QString &out)
{
    QList<QJsonObject> objects;
    for (const QString &line : out.split(u'\n', Qt::SkipEmptyParts)) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            return {};
        objects << doc.object();
    }
    return objects;
}

QString simPath()
{
    return QString::fromUtf8(MOTOR485_SIM_PATH);
}

// Why a real server cannot be had here; empty when it can.
QString serverMissing(const QString &server)
{
    if (server == u"ser2net")
        return Ser2netServer::program().isEmpty() ? u"ser2net is missing"_s : QString();
    return PyserialServer::available() ? QString() : u"pyserial is missing"_s;
}

} // namespace

enum class FailingLine {
    NoDeviceBehindServer,    // ser2net in front of a device that is not there
    ServerClosesAtFirstByte, // a raw server that drops us once our frame begins
    AdapterPulled,           // the device goes once the frame has reached it
    DeviceHeldElsewhere,     // ser2net's other accepter of the same device has a client
    AddressWrong,            // a TLS address whose query names a file it does not take
};

Q_DECLARE_METATYPE(FailingLine)

class TestCtlProcess : public QObject
{
    Q_OBJECT

private slots:
    void everyCommand_data();
    void everyCommand();
    void textLine();
    void twoMotorsAndTheBroadcast();
    void replyThatRepeatsTheFrame_data();
    void replyThatRepeatsTheFrame();
    void throughServers_data();
    void throughServers();
    void faults_data();
    void faults();
    void portHeld();
    void portNamesNoDevice();
    void portTheWindowRemembers_data();
    void portTheWindowRemembers();
    void badArguments_data();
    void badArguments();
    void passwordNeverShown_data();
    void passwordNeverShown();
    void interruptedRepeat_data();
    void interruptedRepeat();
    void monitor();
    void whenAReplyIsTaken_data();
    void whenAReplyIsTaken();
    void diagnose_data();
    void diagnose();
    void diagnoseFailingLine_data();
    void diagnoseFailingLine();
    void lostLineNamesTheLine_data();
    void lostLineNamesTheLine();
    void ports();
};

void TestCtlProcess::everyCommand_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("reply");
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("value");

    // Motors 010203 and ABCDEF, both at position 0; a fresh simulator per row.
    QTest::newRow("open, the window's start values")
        << QStringList{u"open"_s} << u"03 02 01 11 01 02 1A"_s << u"03 02 01 11 02 19"_s
        << u"010203"_s << 2;
    QTest::newRow("close") << QStringList{u"close"_s} << u"03 02 01 33 01 02 3C"_s
                           << u"03 02 01 33 00 39"_s << u"010203"_s << 0;
    QTest::newRow("stop") << QStringList{u"stop"_s} << u"03 02 01 55 01 02 5E"_s
                          << u"03 02 01 55 00 5B"_s << u"010203"_s << 0;
    QTest::newRow("full-open") << QStringList{u"full-open"_s} << u"03 02 01 1E 01 02 27"_s
                               << u"03 02 01 1E FF 23"_s << u"010203"_s << 255;
    QTest::newRow("full-close") << QStringList{u"full-close"_s} << u"03 02 01 3C 01 02 45"_s
                                << u"03 02 01 3C 00 42"_s << u"010203"_s << 0;
    QTest::newRow("proportional to 100")
        << QStringList{u"--count"_s, u"100"_s, u"proportional"_s} << u"03 02 01 04 01 64 6F"_s
        << u"03 02 01 04 64 6E"_s << u"010203"_s << 100;
    QTest::newRow("read-position, lower-case address, channel 7")
        << QStringList{u"--address"_s, u"abcdef"_s, u"--channel"_s, u"7"_s, u"read-position"_s}
        << u"EF CD AB 00 07 02 70"_s << u"EF CD AB 00 00 67"_s << u"ABCDEF"_s << 0;
    QTest::newRow("read-address ignores the address")
        << QStringList{u"--address"_s, u"5"_s, u"read-address"_s} << u"00 00 00 20 01 02 23"_s
        << u"03 02 01 20 00 26"_s << u"010203"_s << 0;
    QTest::newRow("pair ABCDEF, channel and count 255")
        << QStringList{u"--address"_s, u"ABCDEF"_s, u"--channel"_s, u"255"_s,
                       u"--count"_s,   u"255"_s,    u"pair"_s}
        << u"EF CD AB CC FF FF 31"_s << u"EF CD AB CC 00 33"_s << u"ABCDEF"_s << 0;
    QTest::newRow("a short address is completed with zeros")
        << QStringList{u"--address"_s, u"10203"_s, u"open"_s} << u"03 02 01 11 01 02 1A"_s
        << u"03 02 01 11 02 19"_s << u"010203"_s << 2;
}

// The frame that reaches the simulator, and the reply read back from it, as
// JSON read by a JSON parser.
void TestCtlProcess::everyCommand()
{
    QFETCH(QStringList, args);
    QFETCH(QString, sent);
    QFETCH(QString, reply);
    QFETCH(QString, address);
    QFETCH(int, value);

    SimFixture sim(simPath(), kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--motor"_s,
                                                      u"ABCDEF"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const CtlRun run = runCtl(sim.portDir(), QStringList{u"--port"_s, u"1"_s, u"--json"_s} + args);
    QVERIFY2(run.status == 0, qPrintable(run.out + run.err));
    QCOMPARE(run.err, QString());

    const QList<QJsonObject> lines = jsonLines(run.out);
    QCOMPARE(lines.size(), 1);
    const QJsonObject line = lines.front();
    QCOMPARE(line[u"type"_s].toString(), u"command"_s);
    QCOMPARE(line[u"command"_s].toString(), args.last());
    QCOMPARE(line[u"sent"_s].toString(), sent);
    QCOMPARE(line[u"ok"_s].toBool(), true);
    QCOMPARE(line[u"reply"_s].toString(), reply);
    QCOMPARE(line[u"address"_s].toString(), address);
    QCOMPARE(line[u"value"_s].toInt(-1), value);
    QCOMPARE(line[u"tries"_s].toInt(), 1);
    QCOMPARE(line[u"rejected"_s].toArray().size(), 0);
    QVERIFY(line[u"rtt_ms"_s].toDouble(-1) >= 0);

    QCOMPARE(sim.framesReceived(), QStringList{sent});
}

void TestCtlProcess::textLine()
{
    SimFixture sim(simPath(), kQuickSim);
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const CtlRun run = runCtl(sim.portDir(), {u"--port"_s, u"4"_s, u"open"_s});
    QCOMPARE(run.status, 0);
    static const QRegularExpression line(
        u"^open 03 02 01 11 01 02 1A -> 03 02 01 11 02 19  motor 010203 value 2  \\d+\\.\\d ms\n$"_s);
    QVERIFY2(line.match(run.out).hasMatch(), qPrintable(run.out));
}

// Each motor keeps its own position; the broadcast is answered by the first,
// which tells the address to send to next. --device reaches the same bus.
void TestCtlProcess::twoMotorsAndTheBroadcast()
{
    SimFixture sim(simPath(), kQuickSim + QStringList{u"--motor"_s, u"0A0B0C"_s, u"--motor"_s,
                                                      u"010203"_s, u"--ports"_s, u"1,2"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    auto value = [&](const QStringList &args) {
        const CtlRun run = runCtl(sim.portDir(), QStringList{u"--json"_s} + args);
        const QList<QJsonObject> lines = jsonLines(run.out);
        return run.status == 0 && lines.size() == 1
                   ? lines.front()[u"address"_s].toString() + u'=' +
                         QString::number(lines.front()[u"value"_s].toInt())
                   : u"status %1: %2%3"_s.arg(run.status).arg(run.out, run.err);
    };
    QCOMPARE(
        value({u"--port"_s, u"1"_s, u"--address"_s, u"010203"_s, u"--count"_s, u"5"_s, u"open"_s}),
        u"010203=5"_s);
    QCOMPARE(
        value({u"--port"_s, u"2"_s, u"--address"_s, u"a0b0c"_s, u"--count"_s, u"9"_s, u"open"_s}),
        u"0A0B0C=9"_s);
    QCOMPARE(value({u"--device"_s, sim.port(1), u"--address"_s, u"010203"_s, u"read-position"_s}),
             u"010203=5"_s);
    QCOMPARE(value({u"--port"_s, u"1"_s, u"read-address"_s}), u"0A0B0C=9"_s);
}

// Motor 010203 at position 1 answers read-position with channel 1 and count 7
// by 03 02 01 00 01 07: the frame's own first six, as its echo would read. A
// fresh port on auto never takes them for the reply and says why; told that
// the adapter does not echo, motor485ctl takes them.
void TestCtlProcess::replyThatRepeatsTheFrame_data()
{
    QTest::addColumn<QStringList>("echo");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("shown");
    QTest::newRow("auto: withheld, with the reason")
        << QStringList{} << 1
        << u"no valid reply after 1 try[^\n]*\n  note: the frame's first six bytes read as a reply of their own"_s;
    QTest::newRow("--echo off: the reply") << QStringList{u"--echo"_s, u"off"_s} << 0
                                           << u"-> 03 02 01 00 01 07  motor 010203 value 1 "_s;
}

void TestCtlProcess::replyThatRepeatsTheFrame()
{
    QFETCH(QStringList, echo);
    QFETCH(int, status);
    QFETCH(QString, shown);
    SimFixture sim(simPath(), kQuickSim);
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const CtlRun moved =
        runCtl(sim.portDir(), {u"--port"_s, u"4"_s, u"--count"_s, u"1"_s, u"proportional"_s});
    QCOMPARE(moved.status, 0);
    const CtlRun run = runCtl(sim.portDir(), QStringList{u"--port"_s, u"4"_s, u"--retries"_s,
                                                         u"0"_s, u"--count"_s, u"7"_s} +
                                                 echo + QStringList{u"read-position"_s});
    QCOMPARE(run.status, status);
    QVERIFY2(QRegularExpression(shown).match(run.out).hasMatch(), qPrintable(run.out + run.err));
    QVERIFY2(sim.framesReceived().contains(u"03 02 01 00 01 07 0E"_s),
             "the frame reached the motor");
}

void TestCtlProcess::throughServers_data()
{
    QTest::addColumn<QString>("server");
    QTest::newRow("ser2net, RFC 2217") << u"ser2net"_s;
    QTest::newRow("pyserial's RFC 2217 server") << u"pyserial"_s;
}

// Commands through a real RFC 2217 server in front of the simulator, replies
// with 0D among them; every try reaches the line. The motor answers after
// 20 ms, as real ones take their time: a server that has just opened its
// port may still be setting it up when an instant answer comes.
void TestCtlProcess::throughServers()
{
    QFETCH(QString, server);
    if (const QString missing = serverMissing(server); !missing.isEmpty()) {
        if (qgetenv("CI") == "true")
            QFAIL(qPrintable(missing + u" (scripts/lib.sh installs it)"_s));
        QSKIP(qPrintable(missing));
    }
    SimFixture sim(simPath(), {u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const QString device = QFileInfo(sim.port(1)).canonicalFilePath();
    std::unique_ptr<Ser2netServer> ser2net;
    std::unique_ptr<PyserialServer> pyserial;
    QString url;
    if (server == u"ser2net") {
        ser2net = std::make_unique<Ser2netServer>(Ser2netServer::Mode::Rfc2217, device);
        QVERIFY2(ser2net->start(), qPrintable(ser2net->output()));
        url = ser2net->url();
    } else {
        pyserial = std::make_unique<PyserialServer>(device);
        QVERIFY2(pyserial->start(), qPrintable(pyserial->output()));
        url = pyserial->url();
    }

    const std::pair<QStringList, QString> steps[] = {
        {{u"--count"_s, u"13"_s, u"open"_s}, u"03 02 01 11 0D 24"_s},
        {{u"read-position"_s}, u"03 02 01 00 0D 13"_s},
        {{u"read-address"_s}, u"03 02 01 20 0D 33"_s},
    };
    QStringList frames;
    for (const auto &[args, reply] : steps) {
        const CtlRun run =
            runCtl(sim.portDir(),
                   QStringList{u"--device"_s, url, u"--json"_s, u"--retries"_s, u"6"_s} + args);
        QVERIFY2(run.status == 0, qPrintable(run.out + run.err));
        const QList<QJsonObject> lines = jsonLines(run.out);
        QCOMPARE(lines.size(), 1);
        QCOMPARE(lines.front()[u"reply"_s].toString(), reply);
        frames +=
            QStringList(lines.front()[u"tries"_s].toInt(), lines.front()[u"sent"_s].toString());
    }
    QCOMPARE(sim.framesReceived(), frames);
}

void TestCtlProcess::faults_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("ctlArgs");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("tries");
    QTest::addColumn<QStringList>("rejected"); // "try:why" in order

    // A try that nothing answers lasts its whole wait: short. One that the
    // simulator answers must leave it time to be scheduled on a loaded
    // machine, or its bytes come after the try and are never reported.
    const QStringList quick = {u"--timeout"_s, u"200"_s};
    const QStringList answered = {u"--timeout"_s, u"1000"_s};
    QTest::newRow("every checksum wrong: three tries, status 1")
        << QStringList{u"--corrupt"_s, u"1"_s} << answered << 1 << 3
        << QStringList{u"1:bad checksum"_s, u"2:bad checksum"_s, u"3:bad checksum"_s};
    QTest::newRow("every byte dropped: no answer to three tries")
        << QStringList{u"--drop"_s, u"1"_s} << quick << 1 << 3 << QStringList{};
    QTest::newRow("no retries") << QStringList{u"--corrupt"_s, u"1"_s}
                                << answered + QStringList{u"--retries"_s, u"0"_s} << 1 << 1
                                << QStringList{u"1:bad checksum"_s};
    QTest::newRow("five retries") << QStringList{u"--drop"_s, u"1"_s}
                                  << quick + QStringList{u"--retries"_s, u"5"_s} << 1 << 6
                                  << QStringList{};
    // Seed 1 spoils the first reply and not the second.
    QTest::newRow("a spoiled reply, then a good one")
        << QStringList{u"--corrupt"_s, u"0.5"_s, u"--seed"_s, u"1"_s} << answered << 0 << 2
        << QStringList{u"1:bad checksum"_s};
    QTest::newRow("a byte too many is no reply")
        << QStringList{u"--noise"_s, u"1"_s, u"--seed"_s, u"3"_s}
        << answered + QStringList{u"--retries"_s, u"0"_s} << 1 << 1 << QStringList{};
}

// Every try reaches the simulator; every try without a valid reply is in the
// report, with the bytes that came.
void TestCtlProcess::faults()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, ctlArgs);
    QFETCH(int, status);
    QFETCH(int, tries);
    QFETCH(QStringList, rejected);

    SimFixture sim(simPath(), kQuickSim + simArgs);
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const CtlRun run = runCtl(sim.portDir(), QStringList{u"--port"_s, u"1"_s, u"--json"_s} +
                                                 ctlArgs + QStringList{u"read-position"_s});
    QCOMPARE(run.status, status);
    const QList<QJsonObject> lines = jsonLines(run.out);
    QCOMPARE(lines.size(), 1);
    const QJsonObject line = lines.front();
    QCOMPARE(line[u"ok"_s].toBool(), status == 0);
    QCOMPARE(line[u"tries"_s].toInt(), tries);
    QStringList why;
    for (const QJsonValue &r : line[u"rejected"_s].toArray())
        why << u"%1:%2"_s.arg(r[u"try"_s].toInt()).arg(r[u"why"_s].toString());
    // Noise bytes come at random: what matters is that each try's bytes are
    // there and the six with a noise byte among them were not taken.
    if (QByteArray(QTest::currentDataTag()).contains("too many")) {
        QVERIFY2(!why.isEmpty(), qPrintable(run.out));
        for (const QString &w : why)
            QVERIFY2(w.startsWith(u"1:"_s), qPrintable(run.out));
    } else {
        QCOMPARE(why, rejected);
    }
    QCOMPARE(sim.framesReceived(), QStringList(tries, u"03 02 01 00 01 02 09"_s));
}

// The window holds the port: status 3 with the reason, nothing sent.
void TestCtlProcess::portHeld()
{
    SimFixture sim(simPath(), kQuickSim + QStringList{u"--ports"_s, u"1,2"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    qputenv("MOTOR485_PORT_DIR", sim.portDir().toLocal8Bit());
    SerialLink window; // the window's own link, in this process
    window.setPortNumber(1);
    QCOMPARE(window.start(), 1);

    // Another name of the same device is held all the same.
    for (const QString &port : {u"1"_s, u"2"_s}) {
        const CtlRun run = runCtl(sim.portDir(), {u"--port"_s, port, u"open"_s});
        QCOMPARE(run.status, 3);
        QCOMPARE(run.out, QString());
        QVERIFY2(run.err.startsWith(u"motor485ctl: port %1 ("_s.arg(port)), qPrintable(run.err));
        // The reason that the window's tooltip gives: held, by this process.
        QVERIFY2(run.err.contains(u"cannot be opened: "_s) &&
                     run.err.contains(u"is in use by another program"_s) &&
                     run.err.contains(QString::number(QCoreApplication::applicationPid())),
                 qPrintable(run.err));
    }
    QTest::qWait(100);
    QCOMPARE(sim.framesReceived(), QStringList());
    qunsetenv("MOTOR485_PORT_DIR");
}

void TestCtlProcess::portNamesNoDevice()
{
    SimFixture sim(simPath(), kQuickSim + QStringList{u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const CtlRun run = runCtl(sim.portDir(), {u"--port"_s, u"9"_s, u"open"_s});
    QCOMPARE(run.status, 3);
    QCOMPARE(run.out, QString());
    QCOMPARE(run.err,
             u"motor485ctl: port 9 cannot be opened: no serial device has this port number\n"_s);
    // Scripts reading JSON get the failure by its name on the output.
    const CtlRun json = runCtl(sim.portDir(), {u"--json"_s, u"--port"_s, u"9"_s, u"open"_s});
    QCOMPARE(json.status, 3);
    const QList<QJsonObject> lines = jsonLines(json.out);
    QCOMPARE(lines.size(), 1);
    QCOMPARE(lines.front()[u"type"_s].toString(), u"port"_s);
    QCOMPARE(lines.front()[u"event"_s].toString(), u"not-opened"_s);
    QCOMPARE(lines.front()[u"failure"_s].toString(), u"no-device"_s);
    QCOMPARE(json.err, run.err);
}

void TestCtlProcess::portTheWindowRemembers_data()
{
    QTest::addColumn<QByteArray>("portFile"); // beside the program; empty: none
    QTest::addColumn<int>("status");
    QTest::newRow("the window's port 2") << QByteArray("2") << 0;
    QTest::newRow("no port file: port 1") << QByteArray() << 3;
}

// Without --port, the port that the window beside it remembers. A copy of
// the program in a folder of its own keeps its port file there.
void TestCtlProcess::portTheWindowRemembers()
{
    QFETCH(QByteArray, portFile);
    QFETCH(int, status);
    SimFixture sim(simPath(), kQuickSim + QStringList{u"--ports"_s, u"2"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    QTemporaryDir folder;
    const QString program = folder.filePath(u"motor485ctl"_s);
    QVERIFY(QFile::copy(QString::fromUtf8(MOTOR485_CTL_PATH), program));
    const QString file = folder.filePath(u"端口列表.TXT"_s);
    if (!portFile.isEmpty()) {
        QFile f(file);
        QVERIFY(f.open(QIODevice::WriteOnly) && f.write(portFile) == portFile.size());
    }

    QProcess ctl;
    ctl.setProcessEnvironment(environmentFor(sim.portDir()));
    ctl.start(program, {u"read-position"_s});
    QVERIFY(ctl.waitForFinished(kCtlRunLimitMs));
    QCOMPARE(ctl.exitCode(), status);
    if (status == 3)
        QVERIFY(ctl.readAllStandardError().startsWith("motor485ctl: port 1 cannot be opened"));
    else
        QCOMPARE(sim.framesReceived(), QStringList{u"03 02 01 00 01 02 09"_s});
    QCOMPARE(QFile::exists(file), !portFile.isEmpty()); // never made by ctl
}

void TestCtlProcess::badArguments_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("mentions");
    QTest::newRow("no command") << QStringList{u"--port"_s, u"1"_s} << u"no command"_s;
    QTest::newRow("echo neither auto, on nor off")
        << QStringList{u"--echo"_s, u"maybe"_s, u"open"_s}
        << u"--echo: \"maybe\" is not auto, on or off"_s;
    QTest::newRow("echo with ports")
        << QStringList{u"--echo"_s, u"on"_s, u"ports"_s} << u"--echo does not go with ports"_s;
    QTest::newRow("address not hex")
        << QStringList{u"--address"_s, u"xyz"_s, u"open"_s} << u"\"xyz\""_s;
    QTest::newRow("count out of range")
        << QStringList{u"--count"_s, u"300"_s, u"open"_s} << u"--count"_s;
    QTest::newRow("unknown command")
        << QStringList{u"--port"_s, u"1"_s, u"spin"_s} << u"\"spin\""_s;
    QTest::newRow("timeout not a number")
        << QStringList{u"--timeout"_s, u"soon"_s, u"open"_s} << u"--timeout"_s;
}

void TestCtlProcess::badArguments()
{
    QFETCH(QStringList, args);
    QFETCH(QString, mentions);
    SimFixture sim(simPath(), kQuickSim + QStringList{u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const CtlRun run = runCtl(sim.portDir(), args);
    QCOMPARE(run.status, 2);
    QCOMPARE(run.out, QString());
    QVERIFY2(run.err.startsWith(u"motor485ctl: "_s) && run.err.contains(mentions) &&
                 run.err.contains(u"--help"_s),
             qPrintable(run.err));
    // A partial frame would show after 50 ms of silence.
    QTest::qWait(150);
    QCOMPARE(sim.framesReceived(), QStringList());
}

void TestCtlProcess::passwordNeverShown_data()
{
    // Port 3 is pinned to `line`, port 4 is a link to that pin file; {line}
    // in the arguments is `line`.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("shown"); // what is shown of `line`

    const QString bus = u"mqtt://bob:S3cret@127.0.0.1:1/a"_s;
    const QString busShown = u"mqtt://bob@127.0.0.1:1/a"_s;
    const QStringList given{u"--device"_s, u"{line}"_s, u"read-position"_s};
    const QStringList givenJson = QStringList{u"--json"_s} + given;
    const QStringList diagnose{u"--port"_s, u"3"_s, u"diagnose"_s};
    const QStringList diagnoseJson = QStringList{u"--json"_s} + diagnose;
    const QStringList ports{u"ports"_s};
    const QStringList portsJson{u"--json"_s, u"ports"_s};
    QTest::newRow("bus, given") << bus << given << busShown;
    QTest::newRow("bus, given, json") << bus << givenJson << busShown;
    QTest::newRow("bus, pinned") << bus << QStringList{u"--port"_s, u"3"_s, u"read-position"_s}
                                 << busShown;
    QTest::newRow("bus, ports") << bus << ports << busShown;
    QTest::newRow("bus, ports, json") << bus << portsJson << busShown;
    QTest::newRow("bus, diagnose") << bus << diagnose << busShown;
    QTest::newRow("bus, diagnose, json") << bus << diagnoseJson << busShown;
    // An address Qt cannot parse (the port) keeps its password to itself too.
    const QString server = u"rfc2217://op:S3cret@127.0.0.1:99999"_s;
    const QString serverShown = u"rfc2217://op@127.0.0.1:99999"_s;
    QTest::newRow("bad port, given") << server << given << serverShown;
    QTest::newRow("bad port, given, json") << server << givenJson << serverShown;
    QTest::newRow("bad port, ports") << server << ports << serverShown;
    QTest::newRow("bad port, ports, json") << server << portsJson << serverShown;
    QTest::newRow("bad port, a linked pin, json")
        << server << QStringList{u"--json"_s, u"--port"_s, u"4"_s, u"read-position"_s}
        << serverShown;
    QTest::newRow("bad port, diagnose") << server << diagnose << serverShown;
    QTest::newRow("bad port, diagnose, json") << server << diagnoseJson << serverShown;
    const QString tls = u"tcp+tls://op:S3cret@127.0.0.1:1?ca=/etc/m/ca.crt"_s;
    QTest::newRow("TLS, given, json")
        << tls << givenJson << u"tcp+tls://op@127.0.0.1:1?ca=/etc/m/ca.crt"_s;
    const QString item = u"tcp+tls://127.0.0.1:1?ca=/etc/m/ca.crt&password=S3cret"_s;
    QTest::newRow("a password query item, diagnose")
        << item << diagnose << u"tcp+tls://127.0.0.1:1?ca=/etc/m/ca.crt&password="_s;
}

// A password put in an address is refused, and never repeated where the
// address is shown: a terminal, a log, a script's output.
void TestCtlProcess::passwordNeverShown()
{
    QFETCH(QString, line);
    QFETCH(QStringList, args);
    QFETCH(QString, shown);
    QTemporaryDir ports;
    QFile pin(ports.filePath(u"com3"_s));
    QVERIFY(pin.open(QIODevice::WriteOnly));
    pin.write(line.toUtf8() + '\n');
    pin.close();
    QVERIFY(QFile::link(pin.fileName(), ports.filePath(u"com4"_s)));
    args.replaceInStrings(u"{line}"_s, line);
    const CtlRun run = runCtl(ports.path(), args);
    QVERIFY2(run.status >= 0, qPrintable(run.out + run.err));
    QVERIFY2(run.out.contains(shown) || run.err.contains(shown), qPrintable(run.out + run.err));
    QVERIFY2(!run.out.contains(u"S3cret"_s) && !run.err.contains(u"S3cret"_s),
             qPrintable(run.out + run.err));
}

void TestCtlProcess::interruptedRepeat_data()
{
    QTest::addColumn<bool>("json");
    QTest::newRow("text") << false;
    QTest::newRow("json") << true;
}

// Ctrl-C ends an endless run between or during commands: every finished
// command has its line, then the summary, status 0 when all had replies.
void TestCtlProcess::interruptedRepeat()
{
    QFETCH(bool, json);
    SimFixture sim(simPath(), QStringList{u"--ports"_s, u"1"_s}); // paced, 20 ms reply delay
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    QProcess ctl;
    ctl.setProcessEnvironment(environmentFor(sim.portDir()));
    QStringList args{u"--port"_s, u"1"_s, u"--repeat"_s, u"0"_s, u"--interval"_s, u"5"_s};
    if (json)
        args << u"--json"_s;
    ctl.start(QString::fromUtf8(MOTOR485_CTL_PATH), args << u"read-position"_s);
    QByteArray out;
    QVERIFY(waitForText(ctl, out, json ? "\n{" : "\nread-position", kCtlRunLimitMs)); // two lines
    ::kill(pid_t(ctl.processId()), SIGINT);
    QVERIFY(ctl.waitForFinished(kCtlRunLimitMs));
    QCOMPARE(ctl.exitStatus(), QProcess::NormalExit);
    QCOMPARE(ctl.exitCode(), 0);
    out += ctl.readAllStandardOutput();
    const QStringList lines = QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts);

    int replies = 0;
    for (const QString &line : lines.mid(0, lines.size() - 1)) {
        if (json) {
            const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
            QCOMPARE(o[u"type"_s].toString(), u"command"_s);
            replies += o[u"ok"_s].toBool() ? 1 : 0;
            if (!o[u"ok"_s].toBool())
                QCOMPARE(o[u"end"_s].toString(), u"interrupted"_s);
        } else {
            QVERIFY2(line.startsWith(u"read-position 03 02 01 00 01 02 09 -> "_s),
                     qPrintable(line));
            replies += line.contains(u"value 0"_s) ? 1 : 0;
        }
    }
    QVERIFY(replies >= 2);
    const QString summary = lines.last();
    if (json) {
        const QJsonObject o = QJsonDocument::fromJson(summary.toUtf8()).object();
        QCOMPARE(o[u"type"_s].toString(), u"summary"_s);
        QCOMPARE(o[u"commands"_s].toInt(), replies);
        QCOMPARE(o[u"replied"_s].toInt(), replies);
        QCOMPARE(o[u"interrupted"_s].toBool(), true);
        QVERIFY(o[u"rtt_median_ms"_s].toDouble() > 0);
    } else {
        QVERIFY2(summary.startsWith(
                     u"summary: %1 commands, %1 with a valid reply, 0 without"_s.arg(replies)),
                 qPrintable(summary));
        QVERIFY2(summary.endsWith(u"; interrupted"_s), qPrintable(summary));
    }
}

// The monitor sends nothing and prints what the bus carries: here the test
// plays the bus on a pseudo-terminal, a command, its reply, and noise.
void TestCtlProcess::monitor()
{
    PseudoTerminal bus;
    QTemporaryDir portDir;
    QVERIFY(bus.isValid() && portDir.isValid());
    QVERIFY(QFile::link(bus.slavePath(), portDir.filePath(u"com1"_s)));

    QProcess ctl;
    ctl.setProcessEnvironment(environmentFor(portDir.path()));
    ctl.start(QString::fromUtf8(MOTOR485_CTL_PATH), {u"--port"_s, u"1"_s, u"monitor"_s});
    QVERIFY(ctl.waitForStarted());
    // Bytes sent before the monitor has set the line up would be echoed or
    // flushed: wait until its settings (raw, no echo) are on the line.
    QTRY_VERIFY_WITH_TIMEOUT(!(bus.slaveSettings().c_lflag & (ECHO | ICANON)), kCtlRunLimitMs);
    QTest::qWait(100); // the flush right after the settings
    QVERIFY(bus.send(QByteArray::fromHex("0302011101021a")));
    QTest::qWait(60);
    QVERIFY(bus.send(QByteArray::fromHex("030201110219")));
    QTest::qWait(60);
    QVERIFY(bus.send(QByteArray::fromHex("5a030201000208")));
    QTest::qWait(100);
    ::kill(pid_t(ctl.processId()), SIGINT);
    QVERIFY(ctl.waitForFinished(kCtlRunLimitMs));
    QCOMPARE(ctl.exitCode(), 0);
    QCOMPARE(bus.takeReceived(), QByteArray()); // nothing sent

    QStringList notes;
    const QStringList lines =
        QString::fromUtf8(ctl.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    static const QRegularExpression stamp(u"^\\d+\\.\\d{3} RX "_s);
    for (const QString &line : lines)
        notes << (stamp.match(line).hasMatch() ? line.mid(line.indexOf(u"RX "_s)) : line);
    const QStringList expected = {
        u"RX 03 02 01 11 01 02 1A  Open motor 010203 channel 1 count 2"_s,
        u"RX 03 02 01 11 02 19  reply motor 010203 value 2"_s,
        u"RX 5A  no valid frame"_s,
        u"RX 03 02 01 00 02 08  reply motor 010203 value 2"_s,
        u"summary: 2 replies, 1 commands, 1 stray bytes"_s,
    };
    QCOMPARE(notes, expected);
}

void TestCtlProcess::whenAReplyIsTaken_data()
{
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("frame");  // what ctl must send
    QTest::addColumn<QString>("answer"); // what the bus says, a stray byte 5A right behind
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("rejected");

    QTest::newRow("to one motor: its address and code, taken at once")
        << QStringList{u"read-position"_s} << u"03 02 01 00 01 02 09"_s << u"03 02 01 00 02 08"_s
        << true << QString();
    // Never the reply, quiet or not; the stray byte begins another six.
    QTest::newRow("to one motor: another motor's address, rejected at once")
        << QStringList{u"read-position"_s} << u"03 02 01 00 01 02 09"_s << u"06 05 04 00 02 11"_s
        << false << u"another motor's reply;incomplete"_s;
    QTest::newRow("to one motor: another code, rejected at once")
        << QStringList{u"read-position"_s} << u"03 02 01 00 01 02 09"_s << u"03 02 01 11 02 19"_s
        << false << u"reply to another command;incomplete"_s;
    QTest::newRow("broadcast: any address, so the quiet decides")
        << QStringList{u"read-address"_s} << u"00 00 00 20 01 02 23"_s << u"0c 0b 0a 20 00 41"_s
        << false << u"more bytes followed;incomplete"_s; // the stray byte begins another six
}

// A reply that carries what was asked is taken at its sixth byte, a byte
// right behind it notwithstanding, and one that carries something else is
// never taken; one that cannot be checked must be followed by quiet. The
// test plays the bus: ctl's wait leaves a loaded machine time to schedule it.
void TestCtlProcess::whenAReplyIsTaken()
{
    QFETCH(QStringList, command);
    QFETCH(QString, frame);
    QFETCH(QString, answer);
    QFETCH(bool, taken);
    QFETCH(QString, rejected);

    PseudoTerminal bus;
    QVERIFY(bus.isValid());
    QProcess ctl;
    ctl.start(QString::fromUtf8(MOTOR485_CTL_PATH),
              QStringList{u"--device"_s, bus.slavePath(), u"--json"_s, u"--retries"_s, u"0"_s,
                          u"--timeout"_s, u"1000"_s} +
                  command);
    QVERIFY(ctl.waitForStarted());
    QCOMPARE(bus.takeReceived(7, kCtlRunLimitMs).toHex(' '), frame.toLatin1());
    QVERIFY(bus.send(QByteArray::fromHex(answer.toLatin1()) + "\x5a"));
    QVERIFY(ctl.waitForFinished(kCtlRunLimitMs));
    QCOMPARE(ctl.exitCode(), taken ? 0 : 1);
    const QJsonObject line =
        QJsonDocument::fromJson(ctl.readAllStandardOutput().split('\n').first()).object();
    QCOMPARE(line[u"ok"_s].toBool(), taken);
    QStringList why;
    for (const QJsonValue &r : line[u"rejected"_s].toArray())
        why << r[u"why"_s].toString();
    QCOMPARE(why.join(u';'), rejected);
    if (taken)
        QCOMPARE(line[u"reply"_s].toString(), answer.toUpper());
}

void TestCtlProcess::diagnose_data()
{
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<QStringList>("ctlArgs");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("address"); // who answered, if anyone

    QTest::newRow("ok") << QStringList{} << QStringList{u"--port"_s, u"1"_s} << u"ok"_s << 0
                        << u"010203"_s;
    QTest::newRow("another motor answers the broadcast")
        << QStringList{u"--motor"_s, u"0A0B0C"_s}
        << QStringList{u"--port"_s, u"1"_s, u"--address"_s, u"010203"_s} << u"other-address"_s << 1
        << u"0A0B0C"_s;
    QTest::newRow("ok through the adapter's echo")
        << QStringList{u"--echo"_s} << QStringList{u"--port"_s, u"1"_s} << u"ok"_s << 0
        << u"010203"_s;
    QTest::newRow("ok behind a 16 ms latency timer")
        << QStringList{u"--latency"_s, u"16"_s} << QStringList{u"--port"_s, u"1"_s} << u"ok"_s << 0
        << u"010203"_s;
    QTest::newRow("silent") << QStringList{u"--silent"_s} << QStringList{u"--port"_s, u"1"_s}
                            << u"silent"_s << 1 << QString();
    QTest::newRow("only the echo comes back")
        << QStringList{u"--silent"_s, u"--echo"_s} << QStringList{u"--port"_s, u"1"_s}
        << u"echo-only"_s << 1 << QString();
    QTest::newRow("garbled: the motor at another baud rate")
        << QStringList{u"--baud-mismatch"_s, u"--seed"_s, u"1"_s}
        << QStringList{u"--port"_s, u"1"_s} << u"garbled"_s << 1 << QString();
    // Seed 7 spoils every other reply from the first: read-position's, never
    // the broadcast's, in both runs. The motor that answers is the one asked
    // for: no other address to advise.
    QTest::newRow("garbled: a spoiled reply, then the same motor answers the broadcast")
        << QStringList{u"--corrupt"_s, u"0.5"_s, u"--seed"_s, u"7"_s}
        << QStringList{u"--port"_s, u"1"_s, u"--address"_s, u"010203"_s} << u"garbled"_s << 1
        << QString();
    QTest::newRow("no device behind the number")
        << QStringList{} << QStringList{u"--port"_s, u"9"_s} << u"no-device"_s << 3 << QString();
    QTest::newRow("held by another program")
        << QStringList{} << QStringList{u"--port"_s, u"2"_s} << u"in-use"_s << 3 << QString();
}

// The verdict as a script reads it, against the simulator. Both numbers reach
// its one terminal; port 2 is held by this process for the in-use row.
void TestCtlProcess::diagnose()
{
    QFETCH(QStringList, simArgs);
    QFETCH(QStringList, ctlArgs);
    QFETCH(QString, verdict);
    QFETCH(int, status);
    QFETCH(QString, address);

    SimFixture sim(simPath(), kQuickSim + QStringList{u"--ports"_s, u"1,2"_s} + simArgs);
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    qputenv("MOTOR485_PORT_DIR", sim.portDir().toLocal8Bit());
    SerialLink holder;
    holder.setPortNumber(2);
    if (verdict == u"in-use")
        QCOMPARE(holder.start(), 1);

    const CtlRun run = runCtl(sim.portDir(), ctlArgs + QStringList{u"--json"_s, u"diagnose"_s});
    QCOMPARE(run.status, status);
    const QList<QJsonObject> lines = jsonLines(run.out);
    QCOMPARE(lines.size(), 1);
    const QJsonObject report = lines.front();
    QCOMPARE(report[u"verdict"_s].toString(), verdict);
    QVERIFY2(!report[u"summary"_s].toString().isEmpty(), qPrintable(run.out));
    if (verdict == u"garbled")
        QVERIFY2(!report[u"bytes"_s].toString().isEmpty(), qPrintable(run.out));
    QCOMPARE(report[u"address"_s].toString(), address);
    if (verdict != u"ok")
        QVERIFY2(!report[u"advice"_s].toArray().isEmpty(), qPrintable(run.out));

    // The text form says the same verdict on a line of its own.
    const CtlRun text = runCtl(sim.portDir(), ctlArgs + QStringList{u"diagnose"_s});
    QCOMPARE(text.status, status);
    QVERIFY2(text.out.contains(u"\nverdict: %1: "_s.arg(verdict)), qPrintable(text.out));
}

void TestCtlProcess::diagnoseFailingLine_data()
{
    QTest::addColumn<FailingLine>("line");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("failure");      // the JSON field
    QTest::addColumn<QStringList>("mentions"); // in the summary or the advice

    QTest::newRow("ser2net with no device behind the port")
        << FailingLine::NoDeviceBehindServer << u"no-device"_s << u"server-no-device"_s
        << QStringList{u"cannot open its serial device"_s, u"check the serial server's device"_s};
    QTest::newRow("a raw server drops the connection at the first byte")
        << FailingLine::ServerClosesAtFirstByte << u"lost"_s << u"connection-lost"_s
        << QStringList{u"the connection to serial server"_s, u"check the serial server"_s};
    QTest::newRow("the adapter is pulled during the probes")
        << FailingLine::AdapterPulled << u"lost"_s << u"device-lost"_s
        << QStringList{u"went away"_s, u"check the adapter's plug"_s};
    QTest::newRow("ser2net's other accepter holds the device")
        << FailingLine::DeviceHeldElsewhere << u"in-use"_s << u"in-use"_s
        << QStringList{u"Port's device already in use"_s,
                       u"the other client of the serial server"_s};
    QTest::newRow("an address with a query item it does not take")
        << FailingLine::AddressWrong << u"bad-url"_s << u"bad-url"_s
        << QStringList{u"the query item crl=/x is none of"_s, u"tcp+tls://HOST:PORT"_s,
                       u"correct the address"_s};
}

// Lines that fail the operator in ways a simulator cannot play: the verdict
// says what went, the exit status is a port's that fails, as text and JSON.
void TestCtlProcess::diagnoseFailingLine()
{
    QFETCH(FailingLine, line);
    QFETCH(QString, verdict);
    QFETCH(QString, failure);
    QFETCH(QStringList, mentions);

    for (const bool json : {true, false}) {
        std::unique_ptr<Ser2netServer> ser2net;
        std::unique_ptr<ScriptedServer> scripted;
        PseudoTerminal adapter;
        QTcpSocket holder;
        QString device;
        switch (line) {
        case FailingLine::NoDeviceBehindServer:
            if (const QString missing = serverMissing(u"ser2net"_s); !missing.isEmpty()) {
                if (qgetenv("CI") == "true")
                    QFAIL(qPrintable(missing));
                QSKIP(qPrintable(missing));
            }
            ser2net = std::make_unique<Ser2netServer>(Ser2netServer::Mode::Raw,
                                                      u"/dev/motor485-no-such-device"_s);
            QVERIFY2(ser2net->start(), qPrintable(ser2net->output()));
            device = ser2net->url();
            break;
        case FailingLine::ServerClosesAtFirstByte:
            scripted =
                std::make_unique<ScriptedServer>(QByteArray(), "\x03"_ba, QByteArray(), true);
            QVERIFY(scripted->port() != 0);
            device = u"tcp://127.0.0.1:%1"_s.arg(scripted->port());
            break;
        case FailingLine::AdapterPulled:
            QVERIFY(adapter.isValid());
            device = adapter.slavePath();
            break;
        case FailingLine::DeviceHeldElsewhere:
            if (const QString missing = serverMissing(u"ser2net"_s); !missing.isEmpty()) {
                if (qgetenv("CI") == "true")
                    QFAIL(qPrintable(missing));
                QSKIP(qPrintable(missing));
            }
            QVERIFY(adapter.isValid());
            ser2net =
                std::make_unique<Ser2netServer>(Ser2netServer::Mode::Raw, adapter.slavePath());
            ser2net->alsoServe(Ser2netServer::Mode::Raw);
            QVERIFY2(ser2net->start(), qPrintable(ser2net->output()));
            holder.connectToHost(QHostAddress::LocalHost, ser2net->port());
            QVERIFY(holder.waitForConnected(5000));
            // A byte through: ser2net holds the device for the holder now.
            holder.write("\x55");
            QVERIFY(holder.waitForBytesWritten(5000));
            QCOMPARE(adapter.takeReceived(1, kCtlRunLimitMs), "\x55"_ba);
            device = ser2net->secondUrl();
            break;
        case FailingLine::AddressWrong:
            device = u"tcp+tls://127.0.0.1:1?crl=/x"_s;
            break;
        }
        QStringList args{u"--device"_s, device, u"diagnose"_s};
        if (json)
            args.prepend(u"--json"_s);
        QProcess ctl;
        ctl.start(QString::fromUtf8(MOTOR485_CTL_PATH), args);
        QVERIFY(ctl.waitForStarted());
        if (line == FailingLine::AdapterPulled) {
            QCOMPARE(adapter.takeReceived(7, kCtlRunLimitMs).toHex(' '), "03 02 01 00 01 02 09"_ba);
            adapter.closeMaster();
        }
        QVERIFY(ctl.waitForFinished(kCtlRunLimitMs));
        const QString out = QString::fromUtf8(ctl.readAllStandardOutput());
        QVERIFY2(ctl.exitCode() == 3, qPrintable(out));
        QString said = out;
        if (json) {
            const QList<QJsonObject> lines = jsonLines(out);
            QCOMPARE(lines.size(), 1);
            const QJsonObject report = lines.front();
            QCOMPARE(report[u"verdict"_s].toString(), verdict);
            QCOMPARE(report[u"failure"_s].toString(), failure);
            said = report[u"summary"_s].toString() + u'\n' +
                   report[u"advice"_s].toVariant().toStringList().join(u'\n');
        } else {
            QVERIFY2(out.contains(u"\nverdict: %1: "_s.arg(verdict)), qPrintable(out));
        }
        for (const QString &words : mentions)
            QVERIFY2(said.contains(words), qPrintable(out));
    }
}

void TestCtlProcess::lostLineNamesTheLine_data()
{
    QTest::addColumn<FailingLine>("line");
    QTest::addColumn<QString>("failure");
    QTest::newRow("a raw server drops the connection at the first byte")
        << FailingLine::ServerClosesAtFirstByte << u"connection-lost"_s;
    QTest::newRow("the adapter is pulled") << FailingLine::AdapterPulled << u"device-lost"_s;
}

// A line lost under way: the JSON line names it as the operator gave it, as
// the not-opened line does, whatever the failure's own text names.
void TestCtlProcess::lostLineNamesTheLine()
{
    QFETCH(FailingLine, line);
    QFETCH(QString, failure);
    std::unique_ptr<ScriptedServer> scripted;
    PseudoTerminal adapter;
    QString device;
    if (line == FailingLine::ServerClosesAtFirstByte) {
        scripted = std::make_unique<ScriptedServer>(QByteArray(), "\x03"_ba, QByteArray(), true);
        QVERIFY(scripted->port() != 0);
        device = u"TCP://127.0.0.1:%1/"_s.arg(scripted->port());
    } else {
        QVERIFY(adapter.isValid());
        device = adapter.slavePath();
    }
    QProcess ctl;
    ctl.start(QString::fromUtf8(MOTOR485_CTL_PATH),
              {u"--json"_s, u"--device"_s, device, u"read-position"_s});
    QVERIFY(ctl.waitForStarted());
    if (line == FailingLine::AdapterPulled) {
        QCOMPARE(adapter.takeReceived(7, kCtlRunLimitMs).toHex(' '), "03 02 01 00 01 02 09"_ba);
        adapter.closeMaster();
    }
    QVERIFY(ctl.waitForFinished(kCtlRunLimitMs));
    QCOMPARE(ctl.exitCode(), 3);
    const QString out = QString::fromUtf8(ctl.readAllStandardOutput());
    QJsonObject lost;
    for (const QJsonObject &object : jsonLines(out))
        if (object[u"type"_s].toString() == u"port")
            lost = object;
    QCOMPARE(lost[u"event"_s].toString(), u"lost"_s);
    QCOMPARE(lost[u"failure"_s].toString(), failure);
    QCOMPARE(lost[u"device"_s].toString(), device);
}

// The table: a free port opens, a held one and a file that is no serial port
// do not, and say why.
void TestCtlProcess::ports()
{
    PseudoTerminal free, held;
    QTemporaryDir portDir;
    QVERIFY(free.isValid() && held.isValid() && portDir.isValid());
    QVERIFY(QFile::link(free.slavePath(), portDir.filePath(u"com1"_s)));
    QVERIFY(QFile::link(held.slavePath(), portDir.filePath(u"com2"_s)));
    QFile plain(portDir.filePath(u"com5"_s));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();

    qputenv("MOTOR485_PORT_DIR", portDir.path().toLocal8Bit());
    SerialLink holder;
    holder.setPortNumber(2);
    QCOMPARE(holder.start(), 1);
    const CtlRun run = runCtl(portDir.path(), {u"--json"_s, u"ports"_s});
    QCOMPARE(run.status, 0);
    QStringList rows;
    for (const QJsonObject &o : jsonLines(run.out))
        rows << u"%1 %2 %3 %4"_s.arg(o[u"port"_s].toInt())
                    .arg(o[u"device"_s].toString())
                    .arg(o[u"opens"_s].toBool() ? u"yes"_s : u"no"_s)
                    .arg(o[u"failure"_s].toString());
    const QString file = QFileInfo(plain.fileName()).canonicalFilePath();
    const QString pid = QString::number(QCoreApplication::applicationPid());
    QCOMPARE(rows.size(), 3);
    QCOMPARE(rows[0], u"1 %1 yes "_s.arg(free.slavePath()));
    QCOMPARE(rows[1], u"2 %1 no in-use"_s.arg(held.slavePath()));
    QCOMPARE(rows[2], u"5 %1 no not-serial-port"_s.arg(file));
    // The text table says the same.
    const CtlRun text = runCtl(portDir.path(), {u"ports"_s});
    qunsetenv("MOTOR485_PORT_DIR");
    const QStringList lines = text.out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[0].startsWith(u"port"_s));
    QVERIFY2(lines[1].startsWith(u"1 "_s) && lines[1].endsWith(u" yes"_s), qPrintable(lines[1]));
    QVERIFY2(lines[2].contains(u"no: %1 is in use by another program"_s.arg(held.slavePath())) &&
                 lines[2].contains(pid),
             qPrintable(lines[2]));
    QVERIFY2(lines[3].endsWith(u"no: %1 is not a serial device"_s.arg(file)), qPrintable(lines[3]));
}

QTEST_GUILESS_MAIN(TestCtlProcess)
#include "test_ctl_process.moc"
