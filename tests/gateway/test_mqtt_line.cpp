// motor485ctl on a bus behind the real motor485-gateway (--device
// mqtt://HOST:PORT/BUS), through Debian's mosquitto to the real simulator:
// the frames it writes reach the bus byte for byte and the replies come back
// to its own receiver; and, row by row, why such a bus does not open, with
// the failure's stable name.
#include "tests/ctl/ctl_run.h"
#include "tests/gateway/gateway_fixture.h"
#include "tests/sim/sim_process.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <memory>

using namespace Qt::StringLiterals;
using namespace gateway_fixture;

namespace {

QString simPath()
{
    return QString::fromUtf8(MOTOR485_SIM_PATH);
}

// Bus a on the simulator's com1; bus b on a device that is not there.
QString buses(SimFixture &sim)
{
    return QStringLiteral("[a]\nline=%1\n[b]\nline=%2/no-such-device\n")
        .arg(sim.port(1), sim.portDir());
}

// mosquitto_pub of one message; `extra` adds its options (MQTT 5's
// properties) or the login.
bool publishOne(int port, const QString &topic, const QByteArray &payload,
                const QStringList &extra = {}, bool stdinPayload = false)
{
    QProcess pub;
    QStringList args{u"-p"_s, QString::number(port), u"-q"_s, u"1"_s, u"-t"_s, topic};
    if (!extra.contains(u"-h"_s))
        args << u"-h"_s << u"127.0.0.1"_s;
    args << extra;
    args << (stdinPayload ? QStringList{u"-s"_s} : QStringList{u"-m"_s, QString::fromUtf8(payload)});
    pub.start(QString::fromUtf8(MOSQUITTO_PUB), args);
    if (stdinPayload) {
        pub.write(payload);
        pub.closeWriteChannel();
    }
    return pub.waitForFinished(kWaitMs) && pub.exitStatus() == QProcess::NormalExit &&
           pub.exitCode() == 0;
}

QString busUrl(int port, const QString &bus)
{
    return QStringLiteral("mqtt://127.0.0.1:%1/%2").arg(port).arg(bus);
}

} // namespace

class TestMqttLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void commands_data();
    void commands();
    void notOpened_data();
    void notOpened();
    void refusedFiles_data();
    void refusedFiles();
    void lostWhileOpen_data();
    void lostWhileOpen();
    void portsAndDiagnose();
    void tlsAndLogin_data();
    void tlsAndLogin();
    void retainedStatesTellTheTruth();
    void refusalsReachTheLine();
    void nothingAbandonedMoves_data();
    void nothingAbandonedMoves();
    void forgedAnswers();
    void patternAcl();
};

void TestMqttLine::initTestCase()
{
    for (const char *program :
         {MOSQUITTO_BROKER, MOSQUITTO_SUB, MOSQUITTO_PASSWD, MOTOR485_OPENSSL})
        if (!QFileInfo(QString::fromUtf8(program)).isExecutable())
            QSKIP("Debian's mosquitto, mosquitto-clients and openssl are not all installed");
}

void TestMqttLine::commands_data()
{
    QTest::addColumn<bool>("pinned"); // as port 7, the URL the first line of its pin
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("reply");

    // Motor 010203 at position 0.
    QTest::newRow("read-position")
        << false << QStringList{u"--address"_s, u"010203"_s, u"read-position"_s}
        << u"03 02 01 00 01 02 09"_s << u"03 02 01 00 00 06"_s;
    QTest::newRow("proportional to 100")
        << false
        << QStringList{u"--address"_s, u"010203"_s, u"--count"_s, u"100"_s, u"proportional"_s}
        << u"03 02 01 04 01 64 6F"_s << u"03 02 01 04 64 6E"_s;
    QTest::newRow("the broadcast read-address")
        << false << QStringList{u"read-address"_s} << u"00 00 00 20 01 02 23"_s
        << u"03 02 01 20 00 26"_s;
    QTest::newRow("read-position on a pinned port")
        << true << QStringList{u"--address"_s, u"010203"_s, u"read-position"_s}
        << u"03 02 01 00 01 02 09"_s << u"03 02 01 00 00 06"_s;
}

// The frame motor485ctl builds is the one frame the simulator receives, and
// the motor's reply is the one motor485ctl prints.
void TestMqttLine::commands()
{
    QFETCH(bool, pinned);
    QFETCH(QStringList, args);
    QFETCH(QString, sent);
    QFETCH(QString, reply);

    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), buses(sim));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")"));

    QStringList line{u"--device"_s, busUrl(broker.port(), u"a"_s)};
    if (pinned) {
        writeFile(sim.port(7), (busUrl(broker.port(), u"a"_s) + u"\n"_s).toUtf8());
        line = QStringList{u"--port"_s, u"7"_s};
    }
    const CtlRun run = runCtl(sim.portDir(), line + args);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains(sent + u" -> "_s + reply), qPrintable(run.out));
    QCOMPARE(sim.framesReceived(), QStringList{sent});
}

void TestMqttLine::notOpened_data()
{
    enum Gateway { Running, Stopped, Killed, NoBroker };
    QTest::addColumn<QString>("bus");
    QTest::addColumn<int>("gateway");
    QTest::addColumn<QString>("failure"); // its stable name
    QTest::addColumn<QString>("reason");  // a part of the English text

    QTest::newRow("no broker") << u"a"_s << int(NoBroker) << u"broker-unreachable"_s
                               << u"cannot be reached: cannot connect"_s;
    QTest::newRow("a bus the gateway does not have")
        << u"zz"_s << int(Running) << u"bus-unknown"_s << u"has no bus zz"_s;
    QTest::newRow("a bus whose line does not open")
        << u"b"_s << int(Running) << u"bus-offline"_s
        << u"bus b of the gateway is offline: device "_s;
    QTest::newRow("the gateway stopped")
        << u"a"_s << int(Stopped) << u"gateway-offline"_s << u"no gateway is online"_s;
    QTest::newRow("the gateway killed: its last will")
        << u"a"_s << int(Killed) << u"gateway-offline"_s << u"no gateway is online"_s;
}

// Status 3, the failure by its stable name, and the reason, for a bus
// behind a gateway that cannot serve; nothing reaches the simulator.
void TestMqttLine::notOpened()
{
    enum Gateway { Running, Stopped, Killed, NoBroker };
    QFETCH(QString, bus);
    QFETCH(int, gateway);
    QFETCH(QString, failure);
    QFETCH(QString, reason);

    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess process(broker.port(), buses(sim));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")"));
    QVERIFY(waitForRetained(broker.port(), u"motor485/b/state"_s, R"("state":"offline")"));
    int port = broker.port();
    if (gateway == Stopped) {
        process.terminate();
        QVERIFY(process.waitForFinished(kWaitMs));
    } else if (gateway == Killed) {
        ::kill(pid_t(process.processId()), SIGKILL);
        QVERIFY(process.waitForFinished(kWaitMs));
    } else if (gateway == NoBroker) {
        port = freePort();
    }
    if (gateway == Stopped || gateway == Killed)
        QVERIFY(waitForRetained(broker.port(), u"motor485/bridge/state"_s, R"("state":"offline")"));

    const CtlRun run = runCtl(sim.portDir(), {u"--json"_s, u"--device"_s, busUrl(port, bus),
                                              u"--address"_s, u"010203"_s, u"read-position"_s});
    QCOMPARE(run.status, 3);
    const QJsonObject said = QJsonDocument::fromJson(run.out.toUtf8()).object();
    QCOMPARE(said[u"event"_s].toString(), u"not-opened"_s);
    QCOMPARE(said[u"failure"_s].toString(), failure);
    QVERIFY2(said[u"reason"_s].toString().contains(reason), qPrintable(run.out));
    QVERIFY2(run.err.contains(reason), qPrintable(run.err));
    QCOMPARE(sim.framesReceived(), QStringList());
}

void TestMqttLine::refusedFiles_data()
{
    QTest::addColumn<QString>("query"); // the address's query; FOLDER stands for the files'
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("failure"); // its stable name
    QTest::addColumn<QString>("reason");  // a part of the English text

    QTest::newRow("a password file others may read")
        << u"?password-file=FOLDER/open-pw"_s << u"op@"_s << u"key-readable-by-others"_s
        << u"password file FOLDER/open-pw is readable by others (mode 0644)"_s;
    QTest::newRow("a password file others may write")
        << u"?password-file=FOLDER/writable-pw"_s << u"op@"_s << u"key-readable-by-others"_s
        << u"password file FOLDER/writable-pw is readable by others (mode 0602)"_s;
    QTest::newRow("no password file")
        << u"?password-file=FOLDER/none"_s << u"op@"_s << u"tls-file-missing"_s
        << u"password file FOLDER/none not found"_s;
    QTest::newRow("a key others may read")
        << u"?cert=FOLDER/op.crt&key=FOLDER/open.key"_s << QString() << u"key-readable-by-others"_s
        << u"key file FOLDER/open.key is readable by others (mode 0640)"_s;
    QTest::newRow("a password in the address") << QString() << u"op:secret@"_s << u"bad-url"_s
                                               << u"is not the address of a bus behind a gateway"_s;
}

// A file the address names that is not there or that others may read, and
// a password in the address itself, refuse the line before anything goes on
// the network; the reason never repeats a password.
void TestMqttLine::refusedFiles()
{
    QFETCH(QString, query);
    QFETCH(QString, user);
    QFETCH(QString, failure);
    QFETCH(QString, reason);

    QTemporaryDir folder;
    const auto secret = [&](const char *name, QFile::Permissions mode) {
        writeFile(folder.filePath(QString::fromLatin1(name)), "secret\n");
        QFile::setPermissions(folder.filePath(QString::fromLatin1(name)), mode);
    };
    secret("open-pw", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    secret("writable-pw", QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther);
    secret("op.crt", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    secret("open.key", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    query.replace(u"FOLDER"_s, folder.path());
    reason.replace(u"FOLDER"_s, folder.path());

    // Nothing listens there: a line that got as far as the network would
    // say the broker cannot be reached.
    const QString scheme = query.contains(u"key="_s) ? u"mqtts"_s : u"mqtt"_s;
    const QString url = QStringLiteral("%1://%2%3:%4/a%5")
                            .arg(scheme, user, u"127.0.0.1"_s, QString::number(freePort()), query);
    const CtlRun run = runCtl(folder.path(), {u"--json"_s, u"--device"_s, url, u"read-position"_s});
    QCOMPARE(run.status, 3);
    const QJsonObject said = QJsonDocument::fromJson(run.out.toUtf8()).object();
    QCOMPARE(said[u"failure"_s].toString(), failure);
    QVERIFY2(said[u"reason"_s].toString().contains(reason), qPrintable(run.out));
    QVERIFY2(!said[u"reason"_s].toString().contains(u"secret"_s), qPrintable(run.out));
}

void TestMqttLine::lostWhileOpen_data()
{
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("failure");

    QTest::newRow("the gateway stops") << u"stop gateway"_s << u"gateway-offline"_s;
    QTest::newRow("the gateway dies: its last will") << u"kill gateway"_s << u"gateway-offline"_s;
    QTest::newRow("the bus's line goes") << u"kill sim"_s << u"bus-offline"_s;
    // Killed: a broker that stops cleanly publishes the gateway's last will
    // to the line first, which then reads as the gateway's going.
    QTest::newRow("the broker dies") << u"kill broker"_s << u"broker-unreachable"_s;
}

// A line that goes while motor485ctl polls through it is lost with the
// failure that took it, and motor485ctl ends.
void TestMqttLine::lostWhileOpen()
{
    QFETCH(QString, what);
    QFETCH(QString, failure);

    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    auto sim = std::make_unique<SimFixture>(
        simPath(), kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim->isReady(), sim->monitor().constData());
    const QString portDir = sim->portDir();
    GatewayProcess gateway(broker.port(), buses(*sim));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")"));

    QProcess ctl;
    ctl.setProcessEnvironment(environmentFor(portDir));
    ctl.start(QString::fromUtf8(MOTOR485_CTL_PATH),
              {u"--json"_s, u"--device"_s, busUrl(broker.port(), u"a"_s), u"--address"_s,
               u"010203"_s, u"--repeat"_s, u"100000"_s, u"--interval"_s, u"50"_s,
               u"read-position"_s});
    QByteArray out;
    QDeadlineTimer deadline(kWaitMs);
    while (!out.contains(R"("address":"010203")") && !deadline.hasExpired() &&
           ctl.state() != QProcess::NotRunning) {
        ctl.waitForReadyRead(50);
        out += ctl.readAllStandardOutput();
    }
    QVERIFY2(out.contains(R"("address":"010203")"), out.constData());

    if (what == u"stop gateway")
        gateway.terminate();
    else if (what == u"kill gateway")
        ::kill(pid_t(gateway.processId()), SIGKILL);
    else if (what == u"kill sim")
        sim.reset();
    else
        broker.kill();
    QVERIFY(ctl.waitForFinished(kCtlRunLimitMs));
    out += ctl.readAllStandardOutput();
    QCOMPARE(ctl.exitCode(), 3);
    QJsonObject lost;
    for (const QByteArray &line : out.split('\n'))
        if (line.contains(R"("event":"lost")"))
            lost = QJsonDocument::fromJson(line).object();
    QVERIFY2(!lost.isEmpty(), out.right(1000).constData());
    QCOMPARE(lost[u"failure"_s].toString(), failure);
}

// Ports pinned to buses behind a gateway: `ports` tells which opens and,
// by name, why the others do not; `diagnose` tells a silent gateway and a
// silent bus from a silent motor.
void TestMqttLine::portsAndDiagnose()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), buses(sim));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")"));
    QVERIFY(waitForRetained(broker.port(), u"motor485/b/state"_s, R"("state":"offline")"));
    QTemporaryDir pins;
    const QStringList busesPinned{u"a"_s, u"b"_s, u"zz"_s};
    for (int i = 0; i < busesPinned.size(); ++i)
        writeFile(pins.filePath(u"com%1"_s.arg(4 + i)),
                  (busUrl(broker.port(), busesPinned[i]) + u"\n"_s).toUtf8());

    const CtlRun ports = runCtl(pins.path(), {u"--json"_s, u"ports"_s});
    QCOMPARE(ports.status, 0);
    QStringList seen;
    for (const QString &line : ports.out.split(u'\n', Qt::SkipEmptyParts)) {
        const QJsonObject port = QJsonDocument::fromJson(line.toUtf8()).object();
        seen << u"%1 %2 %3"_s.arg(port[u"port"_s].toInt())
                    .arg(port[u"opens"_s].toBool() ? u"opens"_s : u"closed"_s)
                    .arg(port[u"failure"_s].toString());
    }
    QCOMPARE(seen,
             (QStringList{u"4 opens "_s, u"5 closed bus-offline"_s, u"6 closed bus-unknown"_s}));

    const auto verdictOn = [&](int port, const QString &address) {
        const CtlRun run = runCtl(pins.path(), {u"--json"_s, u"--port"_s, QString::number(port),
                                                u"--address"_s, address, u"diagnose"_s});
        return QJsonDocument::fromJson(run.out.toUtf8()).object()[u"verdict"_s].toString();
    };
    QCOMPARE(verdictOn(4, u"010203"_s), u"ok"_s);
    QCOMPARE(verdictOn(4, u"ABCDEF"_s), u"other-address"_s); // 010203 answers the broadcast
    QCOMPARE(verdictOn(5, u"010203"_s), u"bus-offline"_s);
    QCOMPARE(verdictOn(6, u"010203"_s), u"bus-unknown"_s);
    ::kill(pid_t(gateway.processId()), SIGKILL);
    QVERIFY(gateway.waitForFinished(kWaitMs));
    QVERIFY(waitForRetained(broker.port(), u"motor485/bridge/state"_s, R"("state":"offline")"));
    QCOMPARE(verdictOn(4, u"010203"_s), u"gateway-offline"_s);
    broker.stop();
    QCOMPARE(verdictOn(4, u"010203"_s), u"broker"_s);
}

void TestMqttLine::tlsAndLogin_data()
{
    QTest::addColumn<QString>("ca"); // the address's ca= in the secrets' folder; empty none
    QTest::addColumn<QString>("user");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QString>("failure"); // empty: the motor answers
    QTest::addColumn<QString>("reason");

    QTest::newRow("the operator, the broker's CA")
        << u"ca.crt"_s << u"operator"_s << "oppass"_ba << QString() << QString();
    QTest::newRow("a wrong password")
        << u"ca.crt"_s << u"operator"_s << "nope"_ba << u"not-authorised"_s
        << u"the broker refused the connection: Not authorized"_s;
    QTest::newRow("a user who may only read the bus")
        << u"ca.crt"_s << u"viewer"_s << "vpass"_ba << u"not-authorised"_s
        << u"may not publish to motor485/a/frames/reply/"_s;
    QTest::newRow("a CA that did not sign the broker's certificate")
        << u"other.crt"_s << u"operator"_s << "oppass"_ba << u"broker-unreachable"_s
        << u"certificate verify failed"_s;
    QTest::newRow("the system's CAs, which do not know the test's")
        << QString() << u"operator"_s << "oppass"_ba << u"broker-unreachable"_s
        << u"certificate verify failed"_s;
}

// mqtts:// with the broker's certificate checked against the address's ca=
// (or the system's CAs) and the name the address gives, and the user's
// password from its file: the motor answers through the gateway, or the
// line says why not.
void TestMqttLine::tlsAndLogin()
{
    QFETCH(QString, ca);
    QFETCH(QString, user);
    QFETCH(QByteArray, password);
    QFETCH(QString, failure);
    QFETCH(QString, reason);

    Secrets secrets;
    QVERIFY(secrets.ok);
    Broker broker(secrets.brokerSecurity());
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), buses(sim),
                           u"host=localhost\n"_s + secrets.gatewayLogin(u"ca.crt"_s));
    const QString passwordFile = secrets.path(u"operator.password"_s);
    writeFile(passwordFile, password + '\n');
    QVERIFY(QFile::setPermissions(passwordFile, QFile::ReadOwner | QFile::WriteOwner));

    QString url = QStringLiteral("mqtts://%1@localhost:%2/a?password-file=%3")
                      .arg(user)
                      .arg(broker.port())
                      .arg(passwordFile);
    if (!ca.isEmpty())
        url += u"&ca="_s + secrets.path(ca);
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")",
                            secrets.client(u"operator"_s, u"oppass"_s)));
    const CtlRun run = runCtl(sim.portDir(), {u"--json"_s, u"--device"_s, url, u"--address"_s,
                                              u"010203"_s, u"read-position"_s});
    if (failure.isEmpty()) {
        QVERIFY2(run.status == 0, qPrintable(run.out + run.err));
        QCOMPARE(sim.framesReceived(), QStringList{u"03 02 01 00 01 02 09"_s});
        return;
    }
    QCOMPARE(run.status, 3);
    const QJsonObject said = QJsonDocument::fromJson(run.out.toUtf8()).object();
    QCOMPARE(said[u"failure"_s].toString(), failure);
    QVERIFY2(said[u"reason"_s].toString().contains(reason), qPrintable(run.out));
    QVERIFY(!said[u"reason"_s].toString().contains(QString::fromUtf8(password)));
}

// Only retained messages on `topic` (as anyone), gathered for a moment: the
// broker hands them over at once on subscribing.
QByteArray retainedNow(int port, const QString &topic)
{
    QProcess sub;
    sub.start(QString::fromUtf8(MOSQUITTO_SUB),
              {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(port), u"-t"_s, topic, u"-v"_s,
               u"-W"_s, u"1"_s, u"--retained-only"_s});
    sub.waitForFinished(kWaitMs);
    return sub.readAllStandardOutput();
}

// What a reply seen through a line says is what the broker retains for the
// motor, also after the broker forgot everything; a gateway killed and
// started again without a bus leaves no state of that bus behind (--check
// names it first), so a line to it is told the bus is unknown instead of
// opening onto nothing.
void TestMqttLine::retainedStatesTellTheTruth()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    SimFixture simY(simPath(),
                    kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(simY.isReady(), simY.monitor().constData());
    const QString busA = QStringLiteral("[a]\nline=%1\n").arg(sim.port(1));
    const QString busY = QStringLiteral("[y]\nline=%1\nmotor.valve9=010203\n").arg(simY.port(1));
    auto first = std::make_unique<GatewayProcess>(broker.port(), busA + busY);
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")"));
    QVERIFY(waitForRetained(broker.port(), u"motor485/y/state"_s, R"("state":"online")"));

    const CtlRun moved =
        runCtl(sim.portDir(), {u"--device"_s, busUrl(broker.port(), u"a"_s), u"--address"_s,
                               u"010203"_s, u"--count"_s, u"54"_s, u"proportional"_s});
    QVERIFY2(moved.status == 0, qPrintable(moved.out + moved.err));
    QVERIFY2(moved.out.contains(u"value 54"_s), qPrintable(moved.out));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/010203"_s,
                            R"("command":"proportional","frame":"03 02 01 04 36 40")"));
    // A broker without persistence forgets it; the gateway tells it again.
    broker.stop();
    broker.start();
    QVERIFY2(broker.isReady(), broker.output().constData());
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/010203"_s, R"("value":54)"));

    // A bus's state and a motor's, retained, then the gateway gone without a word.
    const CtlRun toY = runCtl(sim.portDir(), {u"--device"_s, busUrl(broker.port(), u"y"_s),
                                              u"--address"_s, u"010203"_s, u"read-position"_s});
    QVERIFY2(toY.status == 0, qPrintable(toY.out + toY.err));
    QVERIFY(waitForRetained(broker.port(), u"motor485/y/valve9"_s, R"("command":"read-position")"));
    ::kill(pid_t(first->processId()), SIGKILL);
    QVERIFY(first->waitForFinished(kWaitMs));
    first.reset();
    QVERIFY(waitForRetained(broker.port(), u"motor485/bridge/state"_s, R"("state":"offline")"));

    QTemporaryDir dir;
    const QString conf = dir.filePath(u"gateway.conf"_s);
    writeFile(conf, QStringLiteral("[broker]\nhost=127.0.0.1\nport=%1\n%2")
                        .arg(broker.port())
                        .arg(busA)
                        .toUtf8());
    QProcess check;
    check.start(QString::fromUtf8(MOTOR485_GATEWAY_PATH), {u"--config"_s, conf, u"--check"_s});
    QVERIFY(check.waitForFinished(30'000));
    const QString checked = QString::fromUtf8(check.readAllStandardOutput());
    QCOMPARE(check.exitCode(), 0);
    QVERIFY2(checked.contains(u"retained motor485/y/state: no such bus in this configuration; "
                              "the gateway clears it when it starts"_s),
             qPrintable(checked));

    GatewayProcess second(broker.port(), busA);
    QVERIFY(waitForRetained(broker.port(), u"motor485/bridge/state"_s, R"("state":"online")"));
    QDeadlineTimer deadline(kWaitMs);
    while (retainedNow(broker.port(), u"motor485/y/#"_s).contains("motor485/y/") &&
           !deadline.hasExpired())
        QThread::msleep(100);
    QCOMPARE(retainedNow(broker.port(), u"motor485/y/#"_s), QByteArray());
    const CtlRun gone =
        runCtl(sim.portDir(), {u"--json"_s, u"--device"_s, busUrl(broker.port(), u"y"_s),
                               u"--address"_s, u"010203"_s, u"read-position"_s});
    QCOMPARE(gone.status, 3);
    QCOMPARE(QJsonDocument::fromJson(gone.out.toUtf8()).object()[u"failure"_s].toString(),
             u"bus-unknown"_s);
}

// A frame the gateway refuses ends the line's wait at once with the
// gateway's words: motor485ctl reports gateway-refused instead of three
// tries of silence, and diagnose gives it its own verdict.
void TestMqttLine::refusalsReachTheLine()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    // One command per client may wait and four in all; a motor that is not
    // there holds the bus 2 s a command.
    GatewayProcess gateway(broker.port(), QStringLiteral("[a]\nline=%1\nqueue=1\ntimeout=2000\n"
                                                         "retries=0\n")
                                              .arg(sim.port(1)));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")"));
    for (int client = 1; client <= 5; ++client)
        QVERIFY(publishOne(broker.port(), u"motor485/a/0A0B0C/set"_s, "STOP",
                           {u"-V"_s, u"mqttv5"_s, u"-D"_s, u"publish"_s, u"user-property"_s,
                            u"client"_s, u"c%1"_s.arg(client)}));

    QElapsedTimer took;
    took.start();
    const CtlRun run = runCtl(sim.portDir(), {u"--json"_s, u"--device"_s,
                                              busUrl(broker.port(), u"a"_s), u"--address"_s,
                                              u"010203"_s, u"read-position"_s});
    QVERIFY2(took.elapsed() < 1500, qPrintable(QString::number(took.elapsed())));
    QVERIFY2(run.status == 3, qPrintable(run.out + run.err));
    QJsonObject said;
    for (const QString &line : run.out.split(u'\n', Qt::SkipEmptyParts))
        if (line.contains(u"\"event\":\"lost\""_s))
            said = QJsonDocument::fromJson(line.toUtf8()).object();
    QCOMPARE(said[u"failure"_s].toString(), u"gateway-refused"_s);
    QVERIFY2(said[u"reason"_s].toString().contains(u"queue is full"_s), qPrintable(run.out));

    const CtlRun diagnose = runCtl(sim.portDir(), {u"--json"_s, u"--device"_s,
                                                   busUrl(broker.port(), u"a"_s), u"--address"_s,
                                                   u"010203"_s, u"diagnose"_s});
    const QJsonObject verdict = QJsonDocument::fromJson(diagnose.out.toUtf8()).object();
    QCOMPARE(verdict[u"verdict"_s].toString(), u"gateway-refused"_s);
    QVERIFY(!sim.framesReceived().contains(u"03 02 01 00 01 02 09"_s));
}

// The bus is busy with read-positions for a motor that is not there, 2.5 s
// each, when motor485ctl sends an open through it. Its frame waits in the
// gateway's queue no longer than its own wait: with the wait shorter than the
// queue it is answered expired and never written (no Open after motor485ctl
// gave up); with a longer wait it goes out once, and the wait for its reply
// counts from the bus, not from the queue (no second try piles up behind).
void TestMqttLine::nothingAbandonedMoves_data()
{
    QTest::addColumn<QStringList>("wait");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("opens");
    QTest::newRow("wait shorter than the queue: expired, never written")
        << QStringList{} << 3 << 0;
    QTest::newRow("wait longer than the queue: one open, its queue time told")
        << QStringList{u"--timeout"_s, u"9000"_s} << 0 << 1;
}

void TestMqttLine::nothingAbandonedMoves()
{
    QFETCH(QStringList, wait);
    QFETCH(int, status);
    QFETCH(int, opens);
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"0A0B0C"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), QStringLiteral("[a]\nline=%1\ntimeout=2500\nretries=0\n")
                                              .arg(sim.port(1)));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")"));
    QElapsedTimer busy;
    busy.start();
    for (int read = 0; read < 3; ++read)
        QVERIFY(publishOne(broker.port(), u"motor485/a/0D0E0F/set"_s,
                           R"({"command":"read-position"})"));

    const auto opensSeen = [&sim] {
        int seen = 0;
        for (const QString &frame : sim.framesReceived())
            seen += frame.startsWith(u"0C 0B 0A 11"_s) ? 1 : 0;
        return seen;
    };
    const CtlRun run = runCtl(sim.portDir(), QStringList{u"--json"_s, u"--device"_s,
                                                         busUrl(broker.port(), u"a"_s),
                                                         u"--address"_s, u"0A0B0C"_s, u"--count"_s,
                                                         u"10"_s}
                                                 << wait << u"open"_s);
    QVERIFY2(run.status == status, qPrintable(run.out + run.err));
    const int opensAtExit = opensSeen();
    // Past every frame's deadline and the three read-positions' turns.
    QTest::qWait(int(std::max<qint64>(0, 3 * 2500 + 1500 - busy.elapsed())));
    QCOMPARE(opensSeen(), opens);
    if (status != 0) {
        QCOMPARE(opensAtExit, 0);
        QVERIFY2(run.out.contains(u"gateway-refused"_s) && run.out.contains(u"expired"_s),
                 qPrintable(run.out));
        return;
    }
    QJsonObject command;
    for (const QString &line : run.out.split(u'\n', Qt::SkipEmptyParts))
        if (line.contains(u"\"type\":\"command\""_s))
            command = QJsonDocument::fromJson(line.toUtf8()).object();
    QCOMPARE(command[u"tries"_s].toInt(), 1);
    QCOMPARE(command[u"value"_s].toInt(-1), 10);
    // Behind at least the read-position that was on the bus when it came.
    QVERIFY2(command[u"queued_ms"_s].toDouble() > 500, qPrintable(run.out));
    QVERIFY2(command[u"rtt_ms"_s].toDouble() < 1000, qPrintable(run.out));
}

// Whoever publishes on a line's reply topic, directly or by giving it to
// the gateway as its own response topic, puts nothing on the line: only
// answers with the correlation data of the line's own frames count.
void TestMqttLine::forgedAnswers()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(), kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--motor"_s,
                                                      u"0A0B0C"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), buses(sim));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")"));

    // The eavesdropper learns the victim's reply topic from its first message.
    QProcess spy;
    spy.start(QString::fromUtf8(MOSQUITTO_SUB),
              {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(broker.port()), u"-t"_s,
               u"motor485/a/frames/reply/#"_s, u"-F"_s, u"%t"_s});
    QVERIFY(spy.waitForStarted());
    QThread::msleep(200);
    QProcess victim;
    victim.setProcessEnvironment(environmentFor(sim.portDir()));
    victim.start(QString::fromUtf8(MOTOR485_CTL_PATH),
                 {u"--json"_s, u"--device"_s, busUrl(broker.port(), u"a"_s), u"--address"_s,
                  u"010203"_s, u"--repeat"_s, u"40"_s, u"--interval"_s, u"50"_s,
                  u"read-position"_s});
    QString replyTopic;
    QDeadlineTimer deadline(kWaitMs);
    while (replyTopic.isEmpty() && !deadline.hasExpired()) {
        spy.waitForReadyRead(50);
        replyTopic = QString::fromUtf8(spy.readLine().trimmed());
    }
    QVERIFY(!replyTopic.isEmpty());
    const QByteArray forged = R"({"frame":"03 02 01 00 01 02 09","status":"ok",)"
                              R"("received":"0C 0B 0A 00 00 21"})";
    const QByteArray otherMotor = QByteArray::fromHex("0C0B0A00010224");
    for (int i = 0; i < 8 && victim.state() != QProcess::NotRunning; ++i) {
        QVERIFY(publishOne(broker.port(), replyTopic, forged));
        QVERIFY(publishOne(broker.port(), replyTopic, forged,
                           {u"-V"_s, u"mqttv5"_s, u"-D"_s, u"publish"_s, u"correlation-data"_s,
                            u"guess"_s}));
        QVERIFY(publishOne(broker.port(), u"motor485/a/frames/in"_s, otherMotor,
                           {u"-V"_s, u"mqttv5"_s, u"-D"_s, u"publish"_s, u"response-topic"_s,
                            replyTopic},
                           true));
    }
    QVERIFY(victim.waitForFinished(kCtlRunLimitMs));
    spy.kill();
    spy.waitForFinished();
    QCOMPARE(victim.exitCode(), 0);
    int replies = 0;
    for (const QByteArray &line : victim.readAllStandardOutput().split('\n')) {
        const QJsonObject said = QJsonDocument::fromJson(line).object();
        if (said[u"type"_s].toString() != u"command")
            continue;
        ++replies;
        QVERIFY2(said[u"ok"_s].toBool(), line.constData());
        QVERIFY2(said[u"address"_s].toString() == u"010203"_s, line.constData());
        QVERIFY2(said[u"rejected"_s].toArray().isEmpty(), line.constData());
    }
    QCOMPARE(replies, 40);
}

// README's ACL with Debian's mosquitto: a line user reads only its own
// reply topic, so another user sees none of its answers; both work.
void TestMqttLine::patternAcl()
{
    Secrets secrets;
    QVERIFY(secrets.ok);
    // The ACL exactly as README gives it.
    QFile readme(QString::fromUtf8(MOTOR485_README));
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QByteArray text = readme.readAll();
    const qsizetype from = text.indexOf("# /etc/mosquitto/acl\n");
    QVERIFY(from >= 0);
    const qsizetype to = text.indexOf("```", from);
    QVERIFY(to > from);
    // The test's gateway logs in as "gateway", the package's as its system user.
    QByteArray acl = text.mid(from, to - from);
    QVERIFY(acl.contains("user motor485-gateway\n"));
    acl.replace("user motor485-gateway\n", "user gateway\n");
    QVERIFY(acl.contains("pattern readwrite motor485/+/frames/reply/%u/#"));
    writeFile(secrets.path(u"acl"_s), acl);
    Broker broker(secrets.brokerSecurity());
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), buses(sim),
                           u"host=localhost\n"_s + secrets.gatewayLogin(u"ca.crt"_s));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")",
                            secrets.client(u"viewer"_s, u"vpass"_s)));
    QProcess spy; // the viewer, on everything it may read
    spy.start(QString::fromUtf8(MOSQUITTO_SUB),
              secrets.client(u"viewer"_s, u"vpass"_s) +
                  QStringList{u"-p"_s, QString::number(broker.port()), u"-t"_s, u"motor485/#"_s,
                              u"-F"_s, u"%t"_s});
    QVERIFY(spy.waitForStarted());
    QThread::msleep(300);

    for (const auto &[user, password] :
         {std::pair{u"operator"_s, "oppass"_ba}, std::pair{u"viewer"_s, "vpass"_ba}}) {
        const QString passwordFile = secrets.path(user + u".password"_s);
        writeFile(passwordFile, password + '\n');
        QVERIFY(QFile::setPermissions(passwordFile, QFile::ReadOwner | QFile::WriteOwner));
        const QString url = QStringLiteral("mqtts://%1@localhost:%2/a?password-file=%3&ca=%4")
                                .arg(user)
                                .arg(broker.port())
                                .arg(passwordFile, secrets.path(u"ca.crt"_s));
        const CtlRun run = runCtl(sim.portDir(), {u"--json"_s, u"--device"_s, url,
                                                  u"--address"_s, u"010203"_s, u"read-position"_s});
        QVERIFY2(run.status == 0, qPrintable(run.out + run.err));
    }
    QThread::msleep(300);
    spy.kill();
    spy.waitForFinished();
    const QString seen = QString::fromUtf8(spy.readAllStandardOutput());
    QVERIFY2(seen.contains(u"motor485/a/frames/reply/viewer/"_s), qPrintable(seen));
    QVERIFY2(!seen.contains(u"motor485/a/frames/reply/operator/"_s), qPrintable(seen));
    QCOMPARE(sim.framesReceived().size(), 2);
}

QTEST_GUILESS_MAIN(TestMqttLine)
#include "test_mqtt_line.moc"
