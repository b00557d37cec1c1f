// The real motor485-gateway between Debian's mosquitto (started here on
// 127.0.0.1, on a free port, with a configuration of the test's own) and the
// real motor485-sim on pseudo-terminals, driven and watched with Debian's
// mosquitto_pub and mosquitto_sub: every command answered once with its own
// transaction, refusals that never reach the bus, the queue's bound, the
// retained states and the last will.
#include "protocol/traffic_line.h"
#include "tests/ctl/ctl_run.h"
#include "tests/gateway/gateway_fixture.h"
#include "tests/gateway/mqtt_clients.h"
#include "tests/network/ser2net_server.h"
#include "tests/sim/sim_process.h"

#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <mutex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace gateway_fixture;

namespace {

// What a subscriber that comes late is told first on `topic`: the retained message.
std::optional<Message> retainedOn(int port, const QString &topic)
{
    Subscriber late(port);
    if (!late.waitFor(topic))
        return std::nullopt;
    return late.on(topic).front();
}

// A broker that speaks only MQTT 3.1.1 answers a version-5 CONNECT with
// CONNACK "unacceptable protocol version" (return code 1) and closes the
// connection, as that version's standard has it. Debian's mosquitto speaks
// 3.1, 3.1.1 and 5 on every listener (a listener's "protocol" chooses between
// mqtt and websockets, not a version), so here it stands behind this front:
// a version-5 CONNECT is refused so, any other connection is passed through to
// mosquitto byte for byte. On a thread of its own, since the test waits in
// blocking calls.
class Mqtt311Front : public QThread
{
public:
    explicit Mqtt311Front(int brokerPort) : m_brokerPort(brokerPort)
    {
        start();
        m_listening.acquire();
    }
    ~Mqtt311Front() override
    {
        quit();
        wait();
    }
    int port() const { return m_port; }
    // The protocol level of each CONNECT, in arrival order: 5 or 4 (3.1.1).
    QList<int> levels()
    {
        const std::lock_guard lock(m_mutex);
        return m_levels;
    }

protected:
    void run() override
    {
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost, 0))
            m_port = server.serverPort();
        QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
            while (QTcpSocket *client = server.nextPendingConnection())
                serve(client);
        });
        m_listening.release();
        exec();
    }

private:
    // The CONNECT's protocol level: after the fixed header's byte, the
    // remaining length (1 to 4 bytes) and the protocol name ("MQTT");
    // -1 while the bytes are not all there.
    static int protocolLevel(const QByteArray &head)
    {
        qsizetype i = 1;
        while (i < head.size() && (head[i] & 0x80))
            ++i;
        const qsizetype name = i + 1; // its two length bytes
        if (head.size() < name + 2)
            return -1;
        const qsizetype level = name + 2 + ((quint8(head[name]) << 8) | quint8(head[name + 1]));
        return level < head.size() ? quint8(head[level]) : -1;
    }

    void serve(QTcpSocket *client)
    {
        connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
        auto *head = new QByteArray;
        connect(client, &QObject::destroyed, [head] { delete head; });
        connect(client, &QTcpSocket::readyRead, client, [this, client, head] {
            if (client->property("passed").toBool())
                return;
            *head += client->readAll();
            const int level = protocolLevel(*head);
            if (level < 0)
                return;
            {
                const std::lock_guard lock(m_mutex);
                m_levels << level;
            }
            client->setProperty("passed", true);
            if (level == 5) {
                client->write(QByteArray::fromHex("20020001"));
                client->disconnectFromHost();
                return;
            }
            auto *broker = new QTcpSocket(client);
            connect(broker, &QTcpSocket::connected, client,
                    [broker, head] { broker->write(*head); });
            connect(broker, &QTcpSocket::readyRead, client,
                    [client, broker] { client->write(broker->readAll()); });
            connect(client, &QTcpSocket::readyRead, broker,
                    [client, broker] { broker->write(client->readAll()); });
            connect(broker, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
            connect(client, &QTcpSocket::disconnected, broker, &QTcpSocket::disconnectFromHost);
            broker->connectToHost(QHostAddress::LocalHost, quint16(m_brokerPort));
        });
    }

    int m_brokerPort;
    int m_port = 0;
    QSemaphore m_listening;
    std::mutex m_mutex;
    QList<int> m_levels;
};

// A traffic log's line without its time, which the gateway and the test do
// not share: "TX 03 02 01 11 01 02 1A  Open motor 010203 channel 1 count 2".
QString untimed(const QString &line)
{
    return line.section(u' ', 1);
}

QString logLine(std::string_view direction, const QByteArray &bytes, const std::string &note)
{
    return untimed(QString::fromStdString(
        formatLogLine(0, direction, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), note)));
}

QString simPath()
{
    return QString::fromUtf8(MOTOR485_SIM_PATH);
}

// Bus a on the simulator's com1: motor valve1 is 010203.
QString busOn(SimFixture &sim, const QString &more = QString())
{
    return QStringLiteral("[a]\nline=%1\nmotor.valve1=010203\n%2").arg(sim.port(1), more);
}

// A serial server that never answers: its one-place backlog is taken, so
// anyone else's connection attempt gets no answer at all, as when a
// server's network goes dark.
class DarkServer
{
public:
    DarkServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_listener < 0 ||
            ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
            ::listen(m_listener, 0) != 0 ||
            ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0)
            return;
        m_port = ntohs(address.sin_port);
        for (int &filler : m_fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), size);
        }
    }
    ~DarkServer()
    {
        for (const int filler : m_fillers)
            ::close(filler);
        ::close(m_listener);
    }
    DarkServer(const DarkServer &) = delete;
    DarkServer &operator=(const DarkServer &) = delete;

    QString url() const { return QStringLiteral("tcp://127.0.0.1:%1").arg(m_port); }

private:
    int m_listener = -1;
    int m_fillers[3] = {-1, -1, -1};
    quint16 m_port = 0;
};

} // namespace

class TestGatewayProcess : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyCommand_data();
    void everyCommand();
    void refused_data();
    void refused();
    void queueBound();
    void broadcastWhenIdle();
    void mqtt5ResponseTopic_data();
    void mqtt5ResponseTopic();
    void staleRequests();
    void movingCommandWrittenOnce_data();
    void movingCommandWrittenOnce();
    void rawFrames_data();
    void rawFrames();
    void busOffline_data();
    void busOffline();
    void bridgeStateAndWill();
    void brokerRestart();
    void discovery();
    void poll();
    void discoveryOff();
    void traffic();
    void mqtt311Broker();
    void lineLostAndBack();
    void serialServerKilledAndBack();
    void badConfiguration();
    void shippedExampleRefused();
    void check_data();
    void check();
    void tlsPasswordAndAcl();
    void wrongCa();
    void oneGatewayPerBase();
    void staleOnlineState();
    void deafGateway();
    void lineThrough311Broker();
};

void TestGatewayProcess::initTestCase()
{
    for (const char *program :
         {MOSQUITTO_BROKER, MOSQUITTO_PUB, MOSQUITTO_SUB, MOSQUITTO_PASSWD, MOTOR485_OPENSSL})
        if (!QFileInfo(QString::fromUtf8(program)).isExecutable())
            QSKIP("Debian's mosquitto, mosquitto-clients and openssl are not all installed");
}

void TestGatewayProcess::everyCommand_data()
{
    QTest::addColumn<QString>("motor");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("sent");
    QTest::addColumn<QString>("replyAddress");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("stateTopic");   // the retained last reply
    QTest::addColumn<bool>("reportsPosition"); // the state carries it

    // Motors 010203 (valve1) and ABCDEF, both at position 0; fresh per row.
    QTest::newRow("open, start values")
        << u"valve1"_s << R"({"command":"open","transaction":"t1"})"_ba << u"03 02 01 11 01 02 1A"_s
        << u"010203"_s << 2 << u"valve1"_s << true;
    QTest::newRow("close") << u"valve1"_s << R"({"command":"close","transaction":"t1"})"_ba
                           << u"03 02 01 33 01 02 3C"_s << u"010203"_s << 0 << u"valve1"_s << true;
    QTest::newRow("stop") << u"valve1"_s << R"({"command":"stop","transaction":"t1"})"_ba
                          << u"03 02 01 55 01 02 5E"_s << u"010203"_s << 0 << u"valve1"_s << true;
    QTest::newRow("full-open") << u"valve1"_s << R"({"command":"full-open","transaction":"t1"})"_ba
                               << u"03 02 01 1E 01 02 27"_s << u"010203"_s << 255 << u"valve1"_s
                               << true;
    QTest::newRow("full-close") << u"valve1"_s
                                << R"({"command":"full-close","transaction":"t1"})"_ba
                                << u"03 02 01 3C 01 02 45"_s << u"010203"_s << 0 << u"valve1"_s
                                << true;
    QTest::newRow("proportional to 100")
        << u"valve1"_s << R"({"command":"proportional","count":100,"transaction":"t1"})"_ba
        << u"03 02 01 04 01 64 6F"_s << u"010203"_s << 100 << u"valve1"_s << true;
    QTest::newRow("read-position of an unnamed motor, channel 7")
        << u"abcdef"_s << R"({"command":"read-position","channel":7,"transaction":"t1"})"_ba
        << u"EF CD AB 00 07 02 70"_s << u"ABCDEF"_s << 0 << u"ABCDEF"_s << true;
    QTest::newRow("read-address, answered by whoever is there")
        << u"valve1"_s << R"({"command":"read-address","transaction":"t1"})"_ba
        << u"00 00 00 20 01 02 23"_s << u"010203"_s << 0 << u"valve1"_s << false;
    QTest::newRow("pair, channel and count 255")
        << u"ABCDEF"_s << R"({"command":"pair","channel":255,"count":255,"transaction":"t1"})"_ba
        << u"EF CD AB CC FF FF 31"_s << u"ABCDEF"_s << 0 << u"ABCDEF"_s << false;
    QTest::newRow("plain OPEN") << u"valve1"_s << "OPEN"_ba << u"03 02 01 11 01 02 1A"_s
                                << u"010203"_s << 2 << u"valve1"_s << true;
    QTest::newRow("plain CLOSE to the address")
        << u"010203"_s << "CLOSE"_ba << u"03 02 01 33 01 02 3C"_s << u"010203"_s << 0 << u"valve1"_s
        << true;
    QTest::newRow("bare 128: Home Assistant's set-position")
        << u"valve1"_s << "128"_ba << u"03 02 01 04 01 80 8B"_s << u"010203"_s << 128 << u"valve1"_s
        << true;
    QTest::newRow("plain STOP") << u"valve1"_s << "STOP"_ba << u"03 02 01 55 01 02 5E"_s
                                << u"010203"_s << 0 << u"valve1"_s << true;
}

// The frame that reaches the simulator, the one response with the request's
// transaction, and the motor's retained last reply.
void TestGatewayProcess::everyCommand()
{
    QFETCH(QString, motor);
    QFETCH(QByteArray, payload);
    QFETCH(QString, sent);
    QFETCH(QString, replyAddress);
    QFETCH(int, value);
    QFETCH(QString, stateTopic);
    QFETCH(bool, reportsPosition);

    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(), kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--motor"_s,
                                                      u"ABCDEF"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), busOn(sim));
    Subscriber sub(broker.port());
    const qsizetype up = sub.waitForState(u"motor485/a/state"_s, u"online"_s);
    QVERIFY(up >= 0);
    QCOMPARE(sub.on(u"motor485/a/state"_s).at(up).json()[u"line"_s].toString(), sim.port(1));

    const QString base = u"motor485/a/"_s + motor;
    QJsonObject response;
    QVERIFY(sub.ask(base, payload, response));
    const bool plain = !payload.startsWith('{');
    QCOMPARE(response[u"transaction"_s], plain ? QJsonValue() : QJsonValue(u"t1"_s));
    QCOMPARE(response[u"status"_s].toString(), u"ok"_s);
    QCOMPARE(response[u"tries"_s].toInt(), 1);
    QCOMPARE(response[u"reply"_s][u"address"_s].toString(), replyAddress);
    QCOMPARE(response[u"reply"_s][u"value"_s].toInt(-1), value);
    QVERIFY(!response.contains(u"error"_s));

    const QString stateOf = u"motor485/a/"_s + stateTopic;
    QVERIFY(sub.waitFor(stateOf));
    const QJsonObject state = sub.on(stateOf).front().json();
    QCOMPARE(state[u"address"_s].toString(), replyAddress);
    QCOMPARE(state[u"value"_s].toInt(-1), value);
    QCOMPARE(state.value(u"position"_s),
             reportsPosition ? QJsonValue(value) : QJsonValue(QJsonValue::Undefined));
    QVERIFY(QDateTime::fromString(state[u"time"_s].toString(), Qt::ISODateWithMs).isValid());

    QCOMPARE(sim.framesReceived(), QStringList{sent});
    // Exactly one response, also once the bus has long been idle.
    QVERIFY(!sub.waitFor(base + u"/response"_s, 2, 300));
}

void TestGatewayProcess::refused_data()
{
    QTest::addColumn<QString>("topic");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QJsonValue>("transaction");
    QTest::addColumn<QString>("error");

    QTest::newRow("not JSON") << u"motor485/a/valve1/set"_s << "{open"_ba << QJsonValue()
                              << u"neither a JSON object"_s;
    QTest::newRow("an unknown command")
        << u"motor485/a/valve1/set"_s << R"({"command":"spin","transaction":"r1"})"_ba
        << QJsonValue(u"r1"_s) << u"unknown command"_s;
    QTest::newRow("a channel out of range")
        << u"motor485/a/valve1/set"_s << R"({"command":"open","channel":300,"transaction":7})"_ba
        << QJsonValue(7) << u"channel: not a whole number"_s;
    QTest::newRow("a malformed address")
        << u"motor485/a/01020G/set"_s << R"({"command":"open","transaction":"r2"})"_ba
        << QJsonValue(u"r2"_s) << u"neither a motor of bus a"_s;
    QTest::newRow("an address too short")
        << u"motor485/a/10203/set"_s << R"({"command":"open","transaction":"r3"})"_ba
        << QJsonValue(u"r3"_s) << u"nor six hex digits"_s;
    QTest::newRow("an unknown bus")
        << u"motor485/z/valve1/set"_s << R"({"command":"open","transaction":"r4"})"_ba
        << QJsonValue(u"r4"_s) << u"no bus \"z\""_s;
    QTest::newRow("a payload too long")
        << u"motor485/a/valve1/set"_s
        << QByteArray(R"({"command":"open","transaction":"r5","x":")" + QByteArray(2000, 'x') +
                      R"("})")
        << QJsonValue() << u"more than 1024"_s;
}

// One error response, matched to the request where it named a transaction;
// nothing reaches the bus, and the next good command is the first frame there.
void TestGatewayProcess::refused()
{
    QFETCH(QString, topic);
    QFETCH(QByteArray, payload);
    QFETCH(QJsonValue, transaction);
    QFETCH(QString, error);

    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), busOn(sim));
    Subscriber sub(broker.port());
    QVERIFY(sub.waitFor(u"motor485/a/state"_s));

    const QString motorTopic = topic.chopped(4); // without "/set"
    const QString responseTopic = motorTopic + u"/response"_s;
    QJsonObject response;
    QVERIFY(sub.ask(motorTopic, payload, response));
    QCOMPARE(response[u"status"_s].toString(), u"error"_s);
    QCOMPARE(response[u"transaction"_s], transaction);
    QCOMPARE(response[u"tries"_s].toInt(-1), 0);
    QVERIFY2(response[u"error"_s].toString().contains(error),
             qPrintable(response[u"error"_s].toString()));

    QJsonObject stop;
    QVERIFY(sub.ask(u"motor485/a/valve1"_s, "STOP", stop,
                    topic.startsWith(u"motor485/a/valve1/") ? 2 : 1));
    QCOMPARE(stop[u"status"_s].toString(), u"ok"_s);
    QCOMPARE(sim.framesReceived(), QStringList{u"03 02 01 55 01 02 5E"_s});
    QCOMPARE(sub.on(responseTopic).size(), topic.startsWith(u"motor485/a/valve1/") ? 2 : 1);
}

// queue=2: while the first command waits for its slow reply, two more wait
// behind it and the rest are answered at once with an error; each of the six
// gets exactly one response with its own transaction, in order on the bus.
void TestGatewayProcess::queueBound()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(), {u"--no-pacing"_s, u"--reply-delay"_s, u"1000"_s, u"--motor"_s,
                               u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), busOn(sim, u"queue=2\ntimeout=3000\n"_s));
    Subscriber sub(broker.port());
    QVERIFY(sub.waitFor(u"motor485/a/state"_s));

    QByteArray lines;
    for (int count = 1; count <= 6; ++count)
        lines += QStringLiteral(R"({"command":"proportional","count":%1,"transaction":"q%1"})")
                     .arg(count)
                     .toUtf8() +
                 '\n';
    QVERIFY(publish(broker.port(), u"motor485/a/valve1/set"_s, {}, {}, lines));
    QVERIFY(sub.waitFor(u"motor485/a/valve1/response"_s, 6));

    QMap<QString, QJsonObject> byTransaction;
    for (const Message &m : sub.on(u"motor485/a/valve1/response"_s)) {
        const QJsonObject response = m.json();
        const QString transaction = response[u"transaction"_s].toString();
        QVERIFY2(!byTransaction.contains(transaction), qPrintable(transaction));
        byTransaction.insert(transaction, response);
    }
    QCOMPARE(byTransaction.size(), 6);
    for (int count = 1; count <= 6; ++count) {
        const QJsonObject response = byTransaction.value(u"q"_s + QString::number(count));
        if (count <= 3) {
            QCOMPARE(response[u"status"_s].toString(), u"ok"_s);
            QCOMPARE(response[u"reply"_s][u"value"_s].toInt(-1), count);
        } else {
            QCOMPARE(response[u"status"_s].toString(), u"error"_s);
            QVERIFY2(response[u"error"_s].toString().contains(u"queue is full"_s),
                     qPrintable(response[u"error"_s].toString()));
        }
    }
    QCOMPARE(sim.framesReceived(),
             (QStringList{u"03 02 01 04 01 01 0C"_s, u"03 02 01 04 01 02 0D"_s,
                          u"03 02 01 04 01 03 0E"_s}));
}

// Commands that wait keep their order, but the broadcast read-address goes
// only once no other command waits.
void TestGatewayProcess::broadcastWhenIdle()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(), {u"--no-pacing"_s, u"--reply-delay"_s, u"1000"_s, u"--motor"_s,
                               u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), busOn(sim, u"timeout=3000\n"_s));
    Subscriber sub(broker.port());
    QVERIFY(sub.waitFor(u"motor485/a/state"_s));

    const QByteArray lines = R"({"command":"open","transaction":"b1"})"
                             "\n"
                             R"({"command":"read-address","transaction":"b2"})"
                             "\n"
                             R"({"command":"close","transaction":"b3"})"
                             "\n";
    QVERIFY(publish(broker.port(), u"motor485/a/valve1/set"_s, {}, {}, lines));
    QVERIFY(sub.waitFor(u"motor485/a/valve1/response"_s, 3));
    QStringList order;
    for (const Message &m : sub.on(u"motor485/a/valve1/response"_s)) {
        QCOMPARE(m.json()[u"status"_s].toString(), u"ok"_s);
        order << m.json()[u"transaction"_s].toString();
    }
    QCOMPARE(order, (QStringList{u"b1"_s, u"b3"_s, u"b2"_s}));
    QCOMPARE(sim.framesReceived(),
             (QStringList{u"03 02 01 11 01 02 1A"_s, u"03 02 01 33 01 02 3C"_s,
                          u"00 00 00 20 01 02 23"_s}));
}

// Under MQTT 5 the answer goes to the request's response topic too, with its
// correlation data, when that lies in the bus's reply space; any other is
// refused on the default response topic alone, and nothing is published there.
void TestGatewayProcess::mqtt5ResponseTopic_data()
{
    QTest::addColumn<QString>("responseTopic");
    QTest::addColumn<bool>("taken");
    QTest::newRow("in the reply space") << u"motor485/a/frames/reply/dash/7"_s << true;
    QTest::newRow("the bridge state") << u"motor485/bridge/state"_s << false;
    QTest::newRow("a bus state") << u"motor485/a/state"_s << false;
    QTest::newRow("another motor's set") << u"motor485/a/valve2/set"_s << false;
    QTest::newRow("discovery") << u"homeassistant/valve/x/config"_s << false;
    QTest::newRow("outside the base") << u"reply/client7"_s << false;
}

void TestGatewayProcess::mqtt5ResponseTopic()
{
    QFETCH(QString, responseTopic);
    QFETCH(bool, taken);
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), busOn(sim));
    Subscriber sub(broker.port());
    QVERIFY(sub.waitFor(u"motor485/a/state"_s));
    const int before = sub.on(responseTopic).size();

    QVERIFY(publish(broker.port(), u"motor485/a/valve1/set"_s,
                    R"({"command":"read-position","transaction":"c1"})",
                    {u"-V"_s, u"mqttv5"_s, u"-D"_s, u"publish"_s, u"response-topic"_s,
                     responseTopic, u"-D"_s, u"publish"_s, u"correlation-data"_s, u"req-42"_s}));
    QVERIFY(sub.waitFor(u"motor485/a/valve1/response"_s));
    const QJsonObject answer = sub.on(u"motor485/a/valve1/response"_s).front().json();
    QCOMPARE(answer[u"transaction"_s].toString(), u"c1"_s);
    if (taken) {
        QCOMPARE(answer[u"status"_s].toString(), u"ok"_s);
        QVERIFY(sub.waitFor(responseTopic));
        const Message direct = sub.on(responseTopic).front();
        QCOMPARE(direct.correlation, "req-42"_ba);
        QCOMPARE(direct.payload, sub.on(u"motor485/a/valve1/response"_s).front().payload);
        QCOMPARE(sim.framesReceived().size(), 1);
    } else {
        QCOMPARE(answer[u"status"_s].toString(), u"error"_s);
        QVERIFY2(answer[u"error"_s].toString().contains(u"is not inside motor485/a/frames/reply/#"_s),
                 qPrintable(answer[u"error"_s].toString()));
        // A command behind it is answered: the refusal has been published.
        QJsonObject after;
        QVERIFY(sub.ask(u"motor485/a/valve1"_s, R"({"command":"stop","transaction":"c2"})", after,
                        2));
        QCOMPARE(sub.on(responseTopic).size(), before);
        QCOMPARE(sim.framesReceived(), QStringList{u"03 02 01 55 01 02 5E"_s});
    }
}

// A command or frame the broker kept (retained) is never run, at any start
// of the gateway; a request whose expiry passes while it waits is answered
// expired and never written.
void TestGatewayProcess::staleRequests()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(), {u"--no-pacing"_s, u"--reply-delay"_s, u"0"_s, u"--motor"_s,
                               u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    QVERIFY(publish(broker.port(), u"motor485/a/valve1/set"_s, "CLOSE", {u"-r"_s}));
    QVERIFY(publishBytes(broker.port(), u"motor485/a/frames/in"_s,
                         QByteArray::fromHex("0302013301023C"), {u"-r"_s}));
    // A motor that is not there holds the bus for its three tries of a
    // read-position.
    const QString config = busOn(sim, u"timeout=700\nretries=2\n"_s);
    for (int start = 1; start <= 2; ++start) {
        Subscriber sub(broker.port());
        GatewayProcess gateway(broker.port(), config);
        QVERIFY(sub.waitFor(u"motor485/a/valve1/response"_s));
        QVERIFY(sub.waitFor(u"motor485/a/frames/response"_s));
        for (const QString &topic : {u"motor485/a/valve1/response"_s, u"motor485/a/frames/response"_s}) {
            const QJsonObject refusal = sub.on(topic).front().json();
            QCOMPARE(refusal[u"status"_s].toString(), u"error"_s);
            QVERIFY2(refusal[u"error"_s].toString().startsWith(u"retained:"_s),
                     qPrintable(refusal[u"error"_s].toString()));
        }
    }
    QCOMPARE(sim.framesReceived(), QStringList());

    Subscriber sub(broker.port());
    GatewayProcess gateway(broker.port(), config);
    // This gateway's own bus state, sent live: the one retained by the last
    // gateway comes at once, before this one serves, and commands sent then
    // are lost or find the bus not yet open, so the one behind them ran.
    auto live = [&] {
        const QList<Message> states = sub.on(u"motor485/a/state"_s);
        return std::any_of(states.begin(), states.end(),
                           [](const Message &m) { return !m.retained; });
    };
    for (QDeadlineTimer deadline(kWaitMs); !live() && !deadline.hasExpired();)
        sub.waitFor(u"motor485/a/state"_s, int(sub.on(u"motor485/a/state"_s).size()) + 1, 100);
    QVERIFY(live());
    // Four read-positions for it, in one go, hold the bus for 8 s, so the
    // command behind them is queued when it comes even when starting a
    // process takes seconds on a loaded machine (one alone held it 2 s, and a
    // late second publish found the bus free).
    QVERIFY(publish(broker.port(), u"motor485/a/0A0B0C/set"_s, {}, {},
                    "{\"command\":\"read-position\"}\n{\"command\":\"read-position\"}\n"
                    "{\"command\":\"read-position\"}\n{\"command\":\"read-position\"}\n"));
    QVERIFY(publish(broker.port(), u"motor485/a/valve1/set"_s, "OPEN",
                    {u"-V"_s, u"mqttv5"_s, u"-D"_s, u"publish"_s, u"message-expiry-interval"_s,
                     u"1"_s}));
    QVERIFY(sub.waitFor(u"motor485/a/valve1/response"_s, 2));
    const QJsonObject expired = sub.on(u"motor485/a/valve1/response"_s).back().json();
    QVERIFY2(expired[u"error"_s].toString().startsWith(u"expired"_s),
             qPrintable(expired[u"error"_s].toString()));
    QVERIFY(sub.waitFor(u"motor485/a/0A0B0C/response"_s));
    QVERIFY(!sim.framesReceived().contains(u"03 02 01 11 01 02 1A"_s));
}

// A set command that moves a motor is written once, whatever the bus's
// retries: an open whose reply was lost has moved the motor, and a second
// try would move it again. A read is tried as often as the bus says.
void TestGatewayProcess::movingCommandWrittenOnce_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<int>("frames");
    QTest::newRow("open: once") << "OPEN"_ba << 1;
    QTest::newRow("proportional: once") << "40"_ba << 1;
    QTest::newRow("read-position: three tries") << R"({"command":"read-position"})"_ba << 3;
    QTest::newRow("stop: three tries") << "STOP"_ba << 3;
}

void TestGatewayProcess::movingCommandWrittenOnce()
{
    QFETCH(QByteArray, payload);
    QFETCH(int, frames);
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    // No motor 0A0B0C on the bus: every try goes unanswered.
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), busOn(sim, u"timeout=300\nretries=2\n"_s));
    Subscriber sub(broker.port());
    QVERIFY(sub.waitForState(u"motor485/a/state"_s, u"online"_s) >= 0);
    QVERIFY(publish(broker.port(), u"motor485/a/0A0B0C/set"_s, payload));
    QVERIFY(sub.waitFor(u"motor485/a/0A0B0C/response"_s));
    const QJsonObject response = sub.on(u"motor485/a/0A0B0C/response"_s).front().json();
    QCOMPARE(response[u"status"_s].toString(), u"error"_s);
    QCOMPARE(response[u"tries"_s].toInt(), frames);
    QCOMPARE(sim.framesReceived().size(), frames);
}

void TestGatewayProcess::rawFrames_data()
{
    QTest::addColumn<QString>("bus");
    QTest::addColumn<QByteArray>("frame");
    QTest::addColumn<QString>("received"); // the answer's bytes; the bus's whole turn
    QTest::addColumn<QString>("error");    // a part of the refusal; empty: sent

    // Motor 010203 at position 0; ABCDEF is not on the bus.
    QTest::newRow("read-position, its reply")
        << u"a"_s << QByteArray::fromHex("03020100010209") << u"03 02 01 00 00 06"_s << QString();
    QTest::newRow("open, its reply")
        << u"a"_s << QByteArray::fromHex("0302011101021A") << u"03 02 01 11 02 19"_s << QString();
    QTest::newRow("broadcast read-address")
        << u"a"_s << QByteArray::fromHex("00000020010223") << u"03 02 01 20 00 26"_s << QString();
    QTest::newRow("a motor that is not there: the turn ends silent")
        << u"a"_s << QByteArray::fromHex("EFCDAB0001026A") << QString() << QString();
    QTest::newRow("six bytes") << u"a"_s << QByteArray::fromHex("030201000102") << QString()
                               << u"6 bytes, not a frame of 7"_s;
    QTest::newRow("eight bytes") << u"a"_s << QByteArray::fromHex("0302010001020900") << QString()
                                 << u"8 bytes, not a frame of 7"_s;
    QTest::newRow("a bad checksum") << u"a"_s << QByteArray::fromHex("0302010001020A") << QString()
                                    << u"bad checksum: byte 7 is 0A"_s;
    QTest::newRow("no command's code") << u"a"_s << QByteArray::fromHex("030201990102A2")
                                       << QString() << u"99 is not a command's code"_s;
    QTest::newRow("an unknown bus")
        << u"z"_s << QByteArray::fromHex("03020100010209") << QString() << u"no bus \"z\""_s;
}

// A client's own seven bytes reach the bus unchanged in the bus's turn, and
// its answer, on its response topic with its correlation data and on
// ".../frames/response", holds every byte the bus returned; a payload that is
// no command frame is refused with the reason and nothing reaches the bus.
void TestGatewayProcess::rawFrames()
{
    QFETCH(QString, bus);
    QFETCH(QByteArray, frame);
    QFETCH(QString, received);
    QFETCH(QString, error);

    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), busOn(sim));
    Subscriber sub(broker.port());
    QVERIFY(sub.waitForState(u"motor485/a/state"_s, u"online"_s) >= 0);

    const QString replyTopic = u"motor485/"_s + bus + u"/frames/reply/ops/window1"_s;
    QVERIFY(publishBytes(broker.port(), u"motor485/"_s + bus + u"/frames/in"_s, frame,
                         {u"-V"_s, u"mqttv5"_s, u"-D"_s, u"publish"_s, u"response-topic"_s,
                          replyTopic, u"-D"_s, u"publish"_s, u"correlation-data"_s, u"f-1"_s}));
    // A frame that reaches the bus is told "out" first, with its time in the
    // queue (none on an idle bus), then answered.
    const bool sent = error.isEmpty();
    QVERIFY(sub.waitFor(replyTopic, sent ? 2 : 1));
    if (sent) {
        const Message out = sub.on(replyTopic).front();
        QCOMPARE(out.correlation, "f-1"_ba);
        QCOMPARE(out.json()[u"status"_s].toString(), u"out"_s);
        const qint64 queuedMs = out.json()[u"queued_ms"_s].toInteger(-1);
        QVERIFY2(queuedMs >= 0 && queuedMs < 100, out.payload.constData());
    }
    const Message direct = sub.on(replyTopic).at(sent ? 1 : 0);
    QCOMPARE(direct.correlation, "f-1"_ba);
    const QJsonObject answer = direct.json();
    QCOMPARE(answer[u"frame"_s].toString(), hexText(frame));
    QVERIFY(sub.waitFor(u"motor485/"_s + bus + u"/frames/response"_s));
    QCOMPARE(sub.on(u"motor485/"_s + bus + u"/frames/response"_s).front().payload, direct.payload);

    if (error.isEmpty()) {
        QCOMPARE(answer[u"status"_s].toString(), u"ok"_s);
        QCOMPARE(answer[u"received"_s].toString(u"missing"_s), received);
        QVERIFY(!answer.contains(u"error"_s));
        QCOMPARE(sim.framesReceived(), QStringList{hexText(frame)});
        return;
    }
    QCOMPARE(answer[u"status"_s].toString(), u"error"_s);
    QVERIFY2(answer[u"error"_s].toString().contains(error), direct.payload.constData());
    QVERIFY(!answer.contains(u"received"_s));
    // The next frame is the first the bus sees.
    QVERIFY(publishBytes(broker.port(), u"motor485/a/frames/in"_s,
                         QByteArray::fromHex("0302015501025E")));
    QVERIFY(sub.waitForPayload(
        u"motor485/a/frames/response"_s,
        R"({"frame":"03 02 01 55 01 02 5E","received":"03 02 01 55 00 5B","status":"ok"})"));
    QCOMPARE(sim.framesReceived(), QStringList{u"03 02 01 55 01 02 5E"_s});
}

// A bus whose line cannot be opened is offline with its line and the reason;
// its commands are answered at once with an error, and the other bus serves.
// A bus whose line does not open is offline with its reason, answers its
// commands with errors, and holds up no other bus: not even one whose
// serial server never answers, which the line would wait for.
void TestGatewayProcess::busOffline_data()
{
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<QString>("given"); // the line, when neither of the two above
    QTest::addColumn<QString>("shown"); // `given` as the state and the log show it
    QTest::newRow("device missing") << false << u"device-missing"_s << QString() << QString();
    QTest::newRow("serial server dark") << true << u"connect-timeout"_s << QString() << QString();
    QTest::newRow("a password in the line's address")
        << false << u"bad-url"_s << u"rfc2217://op:S3cret@127.0.0.1:99999"_s
        << u"rfc2217://op@127.0.0.1:99999"_s;
}

void TestGatewayProcess::busOffline()
{
    QFETCH(bool, dark);
    QFETCH(QString, failure);
    QFETCH(QString, given);
    QFETCH(QString, shown);
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const DarkServer server;
    const QString line = !given.isEmpty() ? given
                         : dark           ? server.url()
                                          : sim.portDir() + u"/no-such-device"_s;
    const QString lineShown = given.isEmpty() ? line : shown;
    GatewayProcess gateway(broker.port(),
                           busOn(sim) +
                               QStringLiteral("[b]\nline=%1\nmotor.valve9=010203\n").arg(line));
    Subscriber sub(broker.port());
    QVERIFY(sub.waitFor(u"motor485/b/state"_s));
    const std::optional<Message> retained = retainedOn(broker.port(), u"motor485/b/state"_s);
    QVERIFY(retained);
    QVERIFY(retained->retained);
    const Message state = *retained;
    QCOMPARE(state.json()[u"state"_s].toString(), u"offline"_s);
    QCOMPARE(state.json()[u"line"_s].toString(), lineShown);
    const QString where = dark ? line.mid(line.indexOf(u"//"_s) + 2) : lineShown;
    QVERIFY2(state.json()[u"reason"_s].toString().contains(where), state.payload.constData());
    QCOMPARE(state.json()[u"failure"_s].toString(), failure);
    QString log;
    QTRY_VERIFY2((log += gateway.errors()).contains(u"bus b (%1) is offline: "_s.arg(lineShown)),
                 qPrintable(log));
    if (!given.isEmpty())
        QVERIFY2(!state.payload.contains("S3cret") && !log.contains(u"S3cret"_s), qPrintable(log));

    QJsonObject response;
    QVERIFY(sub.ask(u"motor485/b/valve9"_s, R"({"command":"open","transaction":"o1"})", response));
    QCOMPARE(response[u"status"_s].toString(), u"error"_s);
    QCOMPARE(response[u"transaction"_s].toString(), u"o1"_s);
    QVERIFY2(response[u"error"_s].toString().startsWith(u"bus b is offline"_s),
             qPrintable(response[u"error"_s].toString()));

    QJsonObject open;
    QVERIFY(sub.ask(u"motor485/a/valve1"_s, "OPEN", open));
    QCOMPARE(open[u"status"_s].toString(), u"ok"_s);
    QCOMPARE(sim.framesReceived(), QStringList{u"03 02 01 11 01 02 1A"_s});
}

// Retained online while it runs; offline, bus by bus, on SIGTERM with exit
// status 0; and the broker's last will when the process dies without a word.
void TestGatewayProcess::bridgeStateAndWill()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    // The states name the gateway's instance: its host and a random part.
    auto state = [](const char *online, const QString &instance) {
        return QStringLiteral(R"({"instance":"%1","state":"%2"})")
            .arg(instance, QLatin1StringView(online))
            .toUtf8();
    };
    const QRegularExpression named(u"^"_s + QRegularExpression::escape(QHostInfo::localHostName()) +
                                   u"-[0-9a-f]{8}$"_s);
    QString first;
    {
        GatewayProcess gateway(broker.port(), busOn(sim));
        Subscriber sub(broker.port());
        const qsizetype up = sub.waitForState(u"motor485/bridge/state"_s, u"online"_s);
        QVERIFY(up >= 0);
        first = sub.on(u"motor485/bridge/state"_s).at(up).json()[u"instance"_s].toString();
        QVERIFY2(named.match(first).hasMatch(), qPrintable(first));
        const std::optional<Message> retained =
            retainedOn(broker.port(), u"motor485/bridge/state"_s);
        QVERIFY(retained);
        QVERIFY(retained->retained);
        QCOMPARE(retained->payload, state("online", first));
        QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s,
                                QStringLiteral(R"("instance":"%1")").arg(first).toUtf8()));

        const qsizetype seen = sub.on(u"motor485/bridge/state"_s).size();
        ::kill(pid_t(gateway.processId()), SIGTERM);
        QVERIFY(gateway.waitForFinished(kWaitMs));
        QCOMPARE(gateway.exitStatus(), QProcess::NormalExit);
        QCOMPARE(gateway.exitCode(), 0);
        QVERIFY(sub.waitFor(u"motor485/bridge/state"_s, int(seen) + 1));
        QCOMPARE(sub.on(u"motor485/bridge/state"_s).at(seen).payload, state("offline", first));
        const qsizetype busOffline = sub.waitForState(u"motor485/a/state"_s, u"offline"_s);
        QVERIFY(busOffline >= 0);
        const QJsonObject bus = sub.on(u"motor485/a/state"_s).at(busOffline).json();
        QCOMPARE(bus[u"reason"_s].toString(), u"the gateway stopped"_s);
        QVERIFY2(!bus.contains(u"failure"_s), qPrintable(bus[u"failure"_s].toString()));
    }
    // A subscriber that comes later is told the retained offline state.
    const std::optional<Message> afterStop = retainedOn(broker.port(), u"motor485/bridge/state"_s);
    QVERIFY(afterStop);
    QVERIFY(afterStop->retained);
    QCOMPARE(afterStop->payload, state("offline", first));
    {
        GatewayProcess gateway(broker.port(), busOn(sim));
        Subscriber sub(broker.port());
        const qsizetype up = sub.waitForState(u"motor485/bridge/state"_s, u"online"_s);
        QVERIFY(up >= 0);
        const QString second =
            sub.on(u"motor485/bridge/state"_s).at(up).json()[u"instance"_s].toString();
        QVERIFY2(named.match(second).hasMatch() && second != first, qPrintable(second));
        // What comes after "online" is the will: the retained "offline" of
        // the stop above may come first.
        const qsizetype seen = sub.on(u"motor485/bridge/state"_s).size();
        QCOMPARE(sub.on(u"motor485/bridge/state"_s).last().payload, state("online", second));
        ::kill(pid_t(gateway.processId()), SIGKILL);
        QVERIFY(gateway.waitForFinished(kWaitMs));
        QVERIFY(sub.waitFor(u"motor485/bridge/state"_s, int(seen) + 1));
        QCOMPARE(sub.on(u"motor485/bridge/state"_s).at(seen).payload, state("offline", second));
        const std::optional<Message> will = retainedOn(broker.port(), u"motor485/bridge/state"_s);
        QVERIFY(will);
        QVERIFY(will->retained);
        QCOMPARE(will->payload, state("offline", second));
    }
}

// The broker goes away and comes back empty: the gateway connects again,
// subscribes again and publishes its retained states again.
void TestGatewayProcess::brokerRestart()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), busOn(sim));
    {
        Subscriber sub(broker.port());
        QVERIFY(sub.waitForState(u"motor485/bridge/state"_s, u"online"_s) >= 0);
    }
    broker.stop();
    broker.start();
    QVERIFY2(broker.isReady(), broker.output().constData());

    Subscriber sub(broker.port());
    QVERIFY(sub.waitForState(u"motor485/bridge/state"_s, u"online"_s) >= 0);
    QVERIFY(sub.waitFor(u"motor485/a/state"_s));
    QCOMPARE(sub.on(u"motor485/a/state"_s).front().json()[u"state"_s].toString(), u"online"_s);
    // Subscribed again: a command is answered. The subscription may follow
    // the states by a moment, so the command is sent until one is.
    QDeadlineTimer deadline(kWaitMs);
    while (!sub.waitFor(u"motor485/a/valve1/response"_s, 1, 500) && !deadline.hasExpired())
        QVERIFY(publish(broker.port(), u"motor485/a/valve1/set"_s,
                        R"({"command":"read-position","transaction":"after"})"));
    QCOMPARE(sub.on(u"motor485/a/valve1/response"_s).front().json()[u"transaction"_s].toString(),
             u"after"_s);
}

// The simulator, and with it the bus's device, goes away while a command
// waits for its slow reply: the command is answered with an error, the bus is
// offline with the line's reason; when a simulator serves the same device
// path again the bus is back online and serves.
void TestGatewayProcess::lineLostAndBack()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    QTemporaryDir dir;
    const QString portDir = dir.filePath(u"ports"_s);
    const QStringList simArgs{u"--port-dir"_s, portDir,      u"--no-pacing"_s, u"--motor"_s,
                              u"010203"_s,     u"--ports"_s, u"1"_s,           u"--reply-delay"_s};
    auto sim = std::make_unique<SimProcess>();
    QByteArray seen;
    sim->start(simPath(), simArgs + QStringList{u"2000"_s});
    QVERIFY(waitForText(*sim, seen, "# ready\n"));
    GatewayProcess gateway(
        broker.port(),
        QStringLiteral("[a]\nline=%1/com1\nmotor.valve1=010203\ntimeout=5000\n").arg(portDir));
    Subscriber sub(broker.port());
    const qsizetype up = sub.waitForState(u"motor485/a/state"_s, u"online"_s);
    QVERIFY(up >= 0);
    QCOMPARE(sub.on(u"motor485/a/state"_s).at(up).json()[u"line"_s].toString(),
             portDir + u"/com1"_s);

    QVERIFY(publish(broker.port(), u"motor485/a/valve1/set"_s,
                    R"({"command":"open","transaction":"lost"})"));
    QVERIFY(waitForText(*sim, seen, " RX "));
    sim.reset(); // SIGTERM: its pseudo-terminals close

    QVERIFY(sub.waitFor(u"motor485/a/valve1/response"_s));
    const QJsonObject response = sub.on(u"motor485/a/valve1/response"_s).front().json();
    QCOMPARE(response[u"transaction"_s].toString(), u"lost"_s);
    QCOMPARE(response[u"status"_s].toString(), u"error"_s);
    const qsizetype wentOffline = sub.waitForState(u"motor485/a/state"_s, u"offline"_s);
    QVERIFY(wentOffline > 0);
    const QJsonObject offline = sub.on(u"motor485/a/state"_s).at(wentOffline).json();
    QVERIFY(!offline[u"reason"_s].toString().isEmpty());
    QCOMPARE(offline[u"failure"_s].toString(), u"device-lost"_s);

    sim = std::make_unique<SimProcess>();
    seen.clear();
    sim->start(simPath(), simArgs + QStringList{u"0"_s});
    QVERIFY(waitForText(*sim, seen, "# ready\n"));
    QVERIFY(sub.waitForState(u"motor485/a/state"_s, u"online"_s, wentOffline) > wentOffline);
    QJsonObject back;
    QVERIFY(sub.ask(u"motor485/a/valve1"_s, R"({"command":"stop","transaction":"back"})", back, 2));
    QCOMPARE(back[u"transaction"_s].toString(), u"back"_s);
    QVERIFY2(back[u"status"_s].toString() == u"ok"_s, qPrintable(back[u"error"_s].toString()));
}

// Each configured motor announced as a valve, field by field, and again when
// Home Assistant says it is back.
void TestGatewayProcess::discovery()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    Subscriber sub(broker.port());
    GatewayProcess gateway(broker.port(), busOn(sim, u"motor.valve2=0A0B0C\n"_s));
    const QString topic = u"homeassistant/valve/motor485_motor485/a_valve1/config"_s;
    QVERIFY(sub.waitFor(topic));
    QVERIFY(sub.waitFor(u"homeassistant/valve/motor485_motor485/a_valve2/config"_s));

    const QJsonObject config = sub.on(topic).front().json();
    QVERIFY(config[u"name"_s].isNull()); // the device's name, valve1
    QCOMPARE(config[u"device"_s][u"name"_s].toString(), u"valve1"_s);
    QCOMPARE(config[u"unique_id"_s].toString(), u"motor485_motor485_a_valve1"_s);
    QCOMPARE(config[u"command_topic"_s].toString(), u"motor485/a/valve1/set"_s);
    // A valve that reports its position is sent positions, never open or close payloads.
    QVERIFY(!config.contains(u"payload_open"_s));
    QVERIFY(!config.contains(u"payload_close"_s));
    QCOMPARE(config[u"payload_stop"_s].toString(), u"STOP"_s);
    QCOMPARE(config[u"state_topic"_s].toString(), u"motor485/a/valve1"_s);
    QCOMPARE(config[u"value_template"_s].toString(), u"{{ value_json.position }}"_s);
    QCOMPARE(config[u"reports_position"_s].toBool(), true);
    QCOMPARE(config[u"position_open"_s].toInt(), 255);
    QCOMPARE(config[u"position_closed"_s].toInt(-1), 0);
    QCOMPARE(config[u"availability_mode"_s].toString(), u"all"_s);
    QCOMPARE(config[u"payload_available"_s].toString(), u"online"_s);
    QCOMPARE(config[u"payload_not_available"_s].toString(), u"offline"_s);
    const QJsonArray availability = config[u"availability"_s].toArray();
    QCOMPARE(availability.size(), 2);
    QCOMPARE(availability[0][u"topic"_s].toString(), u"motor485/bridge/state"_s);
    QCOMPARE(availability[1][u"topic"_s].toString(), u"motor485/a/state"_s);
    for (const QJsonValue &a : availability)
        QCOMPARE(a[u"value_template"_s].toString(), u"{{ value_json.state }}"_s);
    QCOMPARE(config[u"device"_s][u"identifiers"_s].toArray(),
             QJsonArray{u"motor485_motor485_a_valve1"_s});
    QCOMPARE(config[u"device"_s][u"via_device"_s].toString(), u"motor485_motor485_bridge"_s);
    const QString bus = u"homeassistant/binary_sensor/motor485_motor485/a/config"_s;
    QVERIFY(sub.waitFor(bus));
    QCOMPARE(sub.on(bus).front().json()[u"device"_s][u"identifiers"_s].toArray(),
             QJsonArray{u"motor485_motor485_bridge"_s});

    const std::optional<Message> retained = retainedOn(broker.port(), topic);
    QVERIFY(retained && retained->retained);

    // The announcement's command topic drives the motor.
    QVERIFY(config[u"command_topic"_s].toString().endsWith(u"/set"_s));
    QJsonObject open;
    QVERIFY(sub.ask(config[u"command_topic"_s].toString().chopped(4),
                    QByteArray::number(config[u"position_open"_s].toInt()), open));
    QCOMPARE(open[u"status"_s].toString(), u"ok"_s);
    QCOMPARE(sim.framesReceived(), QStringList{u"03 02 01 04 01 FF 0A"_s});

    QVERIFY(publish(broker.port(), u"homeassistant/status"_s, "online"));
    QVERIFY(sub.waitFor(topic, 2));
    QCOMPARE(sub.on(topic).at(1).payload, sub.on(topic).front().payload);
}

// discovery=false: no announcement before the first answer, nor after
// Home Assistant's "online".
void TestGatewayProcess::discoveryOff()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    Subscriber sub(broker.port());
    GatewayProcess gateway(broker.port(), busOn(sim), u"discovery=false\n"_s);
    QVERIFY(sub.waitFor(u"motor485/a/state"_s));
    QVERIFY(publish(broker.port(), u"homeassistant/status"_s, "online"));
    QJsonObject stop;
    QVERIFY(sub.ask(u"motor485/a/valve1"_s, "STOP", stop));
    for (const Message &m : sub.messages())
        QVERIFY2(!m.topic.startsWith(u"homeassistant/valve/"_s), qPrintable(m.topic));
}

// traffic=true: each frame and each reply on "<bus>/traffic", a message a
// line as the traffic log writes it; a bus without the key publishes none.
void TestGatewayProcess::traffic()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    const QStringList simArgs =
        kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s};
    SimFixture sim(simPath(), simArgs);
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    SimFixture simB(simPath(), simArgs); // bus b's own line
    QVERIFY2(simB.isReady(), simB.monitor().constData());
    GatewayProcess gateway(
        broker.port(), busOn(sim, u"traffic=true\n"_s) +
                           QStringLiteral("[b]\nline=%1\nmotor.valve2=010203\n").arg(simB.port(1)));
    Subscriber sub(broker.port());
    QVERIFY(sub.waitFor(u"motor485/a/state"_s));
    QVERIFY(sub.waitFor(u"motor485/b/state"_s));

    QJsonObject open;
    QVERIFY(sub.ask(u"motor485/a/valve1"_s, "OPEN", open));
    QCOMPARE(open[u"status"_s].toString(), u"ok"_s);
    QJsonObject stop;
    QVERIFY(sub.ask(u"motor485/b/valve2"_s, "STOP", stop));
    QVERIFY2(stop[u"status"_s].toString() == u"ok"_s, qPrintable(stop[u"error"_s].toString()));
    // Published before the answers, on the same connection: all are here.
    QCOMPARE(sub.on(u"motor485/b/traffic"_s).size(), 0);

    const QByteArray sent = QByteArray::fromHex("0302011101021A");
    const QByteArray replied =
        QByteArray::fromHex(open[u"reply"_s][u"frame"_s].toString().toLatin1());
    CommandFrame command{};
    std::copy(sent.begin(), sent.end(), command.bytes.begin());
    StatusFrame reply{};
    QCOMPARE(replied.size(), qsizetype(reply.bytes.size()));
    std::copy(replied.begin(), replied.end(), reply.bytes.begin());
    const QStringList expected{logLine("TX", sent, commandNote(command)),
                               logLine("RX", replied, replyNote(reply))};

    QStringList lines;
    const QRegularExpression time(u"^\\d+\\.\\d{3} "_s);
    for (const Message &m : sub.on(u"motor485/a/traffic"_s)) {
        QVERIFY(!m.retained);
        if (m.payload.startsWith('#'))
            continue; // the port's starts and stops
        QVERIFY2(time.match(QString::fromUtf8(m.payload)).hasMatch(), m.payload.constData());
        lines << untimed(QString::fromUtf8(m.payload));
    }
    QCOMPARE(lines, expected);
}

// Behind a broker that speaks only MQTT 3.1.1 the gateway's version-5
// CONNECT is refused; it speaks 3.1.1 on the next try and serves as before,
// without the response topics that 3.1.1 does not carry; its last will holds.
void TestGatewayProcess::mqtt311Broker()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    Mqtt311Front front(broker.port());
    QVERIFY(front.port() > 0);
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(front.port(), busOn(sim));
    Subscriber sub(broker.port());
    QVERIFY(sub.waitForState(u"motor485/bridge/state"_s, u"online"_s) >= 0);
    QVERIFY(sub.waitFor(u"motor485/a/state"_s));
    QCOMPARE(front.levels(), (QList<int>{5, 4}));

    QJsonObject open;
    QVERIFY(sub.ask(
        u"motor485/a/valve1"_s, R"({"command":"open","transaction":"v311"})", open, 1,
        {u"-V"_s, u"mqttv5"_s, u"-D"_s, u"publish"_s, u"response-topic"_s, u"motor485/a/frames/reply/dash/7"_s}));
    QCOMPARE(open[u"transaction"_s].toString(), u"v311"_s);
    QCOMPARE(open[u"status"_s].toString(), u"ok"_s);
    QJsonObject stop;
    QVERIFY(sub.ask(u"motor485/a/valve1"_s, "STOP", stop, 2));
    QCOMPARE(stop[u"status"_s].toString(), u"ok"_s);
    // Anything on the response topic would have come before the second answer.
    QCOMPARE(sub.on(u"motor485/a/frames/reply/dash/7"_s).size(), 0);
    QCOMPARE(sim.framesReceived(),
             (QStringList{u"03 02 01 11 01 02 1A"_s, u"03 02 01 55 01 02 5E"_s}));
    QString said;
    QDeadlineTimer deadline(kWaitMs);
    while (!said.contains(u"(MQTT 3.1.1)"_s) && !deadline.hasExpired()) {
        gateway.waitForReadyRead(100);
        said += gateway.errors();
    }
    QVERIFY2(said.contains(u"connected to 127.0.0.1:%1 (MQTT 3.1.1)"_s.arg(front.port())),
             qPrintable(said));

    const qsizetype seen = sub.on(u"motor485/bridge/state"_s).size();
    ::kill(pid_t(gateway.processId()), SIGKILL);
    QVERIFY(gateway.waitForFinished(kWaitMs));
    QVERIFY(sub.waitForState(u"motor485/bridge/state"_s, u"offline"_s, seen) >= 0);
    QCOMPARE(front.levels(), (QList<int>{5, 4}));
}

// Over TLS with the server's name checked, a password from a file and an
// ACL: the operator's command moves the motor; the viewer's, which the ACL
// does not let through, never reaches the bus.
void TestGatewayProcess::tlsPasswordAndAcl()
{
    Secrets secrets;
    QVERIFY(secrets.ok);
    Broker broker(secrets.brokerSecurity());
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), busOn(sim),
                           u"host=localhost\n"_s + secrets.gatewayLogin(u"ca.crt"_s));
    const QStringList operatorLogin = secrets.client(u"operator"_s, u"oppass"_s);
    Subscriber sub(broker.port(), operatorLogin);
    QVERIFY(sub.waitForState(u"motor485/bridge/state"_s, u"online"_s) >= 0);
    QVERIFY(sub.waitFor(u"motor485/a/state"_s));

    QVERIFY(publish(broker.port(), u"motor485/a/valve1/set"_s,
                    R"({"command":"open","transaction":"viewer"})",
                    secrets.client(u"viewer"_s, u"vpass"_s)));
    QJsonObject answer;
    QVERIFY(sub.ask(u"motor485/a/valve1"_s, R"({"command":"stop","transaction":"operator"})",
                    answer, 1, operatorLogin));
    const QList<Message> responses = sub.on(u"motor485/a/valve1/response"_s);
    QCOMPARE(responses.size(), 1);
    QCOMPARE(responses.front().json()[u"transaction"_s].toString(), u"operator"_s);
    QCOMPARE(responses.front().json()[u"status"_s].toString(), u"ok"_s);
    QCOMPARE(sim.framesReceived(), QStringList{u"03 02 01 55 01 02 5E"_s});
}

// A gateway that trusts another CA refuses the broker and says why.
void TestGatewayProcess::wrongCa()
{
    Secrets secrets;
    QVERIFY(secrets.ok);
    Broker broker(secrets.brokerSecurity());
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(), kQuickSim + QStringList{u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(broker.port(), busOn(sim),
                           u"host=localhost\n"_s + secrets.gatewayLogin(u"other.crt"_s));
    QString errors;
    QDeadlineTimer deadline(kWaitMs);
    while (!errors.contains(u"certificate verify failed"_s) && !deadline.hasExpired()) {
        gateway.waitForReadyRead(100);
        errors += gateway.errors();
    }
    QVERIFY2(errors.contains(u"TLS"_s) && errors.contains(u"certificate verify failed"_s),
             qPrintable(errors));
    QVERIFY2(!errors.contains(u"connected to"_s), qPrintable(errors));
}

// With poll set, each configured motor's position is read without a request:
// its retained state follows, and no response is published for it.
void TestGatewayProcess::poll()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(), kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--motor"_s,
                                                      u"0A0B0C"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    Subscriber sub(broker.port());
    GatewayProcess gateway(broker.port(), busOn(sim, u"motor.valve2=0A0B0C\npoll=50\n"_s));
    for (const QString &motor : {u"valve1"_s, u"valve2"_s}) {
        QVERIFY(sub.waitFor(u"motor485/a/"_s + motor, 2));
        const QJsonObject state = sub.on(u"motor485/a/"_s + motor).front().json();
        QCOMPARE(state[u"command"_s].toString(), u"read-position"_s);
        QCOMPARE(state[u"value"_s].toInt(-1), 0);
    }
    QCOMPARE(sub.on(u"motor485/a/valve1/response"_s).size(), 0);
    // Stopped first: the simulator's monitor is read until the line is quiet.
    ::kill(pid_t(gateway.processId()), SIGTERM);
    QVERIFY(gateway.waitForFinished(kWaitMs));
    const QStringList frames = sim.framesReceived();
    QVERIFY(frames.contains(u"03 02 01 00 01 02 09"_s));
    QVERIFY(frames.contains(u"0C 0B 0A 00 01 02 24"_s));
}

// A bus behind Debian's ser2net (RFC 2217): served; the server killed takes
// the bus offline with the reason; a server on the same port brings it back.
void TestGatewayProcess::serialServerKilledAndBack()
{
    if (Ser2netServer::program().isEmpty())
        QSKIP("ser2net is missing (scripts/lib.sh installs it)");
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const QString device = QFileInfo(sim.port(1)).canonicalFilePath();
    auto server = std::make_unique<Ser2netServer>(Ser2netServer::Mode::Rfc2217, device);
    QVERIFY2(server->start(), qPrintable(server->output()));
    const quint16 port = server->port();
    const QString url = server->url();
    GatewayProcess gateway(
        broker.port(), QStringLiteral("[a]\nline=%1\nretries=6\nmotor.valve1=010203\n").arg(url));
    Subscriber sub(broker.port());
    const qsizetype online = sub.waitForState(u"motor485/a/state"_s, u"online"_s);
    QVERIFY(online >= 0);
    QCOMPARE(sub.on(u"motor485/a/state"_s).at(online).json()[u"line"_s].toString(), url);

    QJsonObject first;
    QVERIFY(sub.ask(u"motor485/a/valve1"_s, R"({"command":"open","transaction":"s1"})", first));
    QCOMPARE(first[u"status"_s].toString(), u"ok"_s);

    server->kill();
    const qsizetype offline = sub.waitForState(u"motor485/a/state"_s, u"offline"_s, online);
    QVERIFY(offline > online);
    const QJsonObject offlineState = sub.on(u"motor485/a/state"_s).at(offline).json();
    QVERIFY(!offlineState[u"reason"_s].toString().isEmpty());
    QCOMPARE(offlineState[u"failure"_s].toString(), u"connection-lost"_s);

    server =
        std::make_unique<Ser2netServer>(Ser2netServer::Mode::Rfc2217, device, u"9600n81"_s, port);
    QVERIFY2(server->start(), qPrintable(server->output()));
    QVERIFY(sub.waitForState(u"motor485/a/state"_s, u"online"_s, offline) > offline);
    QJsonObject back;
    QVERIFY(sub.ask(u"motor485/a/valve1"_s, R"({"command":"stop","transaction":"s2"})", back, 2));
    QCOMPARE(back[u"transaction"_s].toString(), u"s2"_s);
    QCOMPARE(back[u"status"_s].toString(), u"ok"_s);
}

void TestGatewayProcess::check_data()
{
    QTest::addColumn<bool>("brokerUp");
    QTest::addColumn<bool>("busThere");
    QTest::addColumn<int>("status");

    QTest::newRow("all answer") << true << true << 0;
    QTest::newRow("no broker") << false << true << 1;
    QTest::newRow("a bus that is not there") << true << false << 1;
}

// --check tries the broker and each bus once, says line by line what
// answered and why not, and ends.
void TestGatewayProcess::check()
{
    QFETCH(bool, brokerUp);
    QFETCH(bool, busThere);
    QFETCH(int, status);

    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    if (!brokerUp)
        broker.stop();
    SimFixture sim(simPath(), kQuickSim + QStringList{u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const QString line = busThere ? sim.port(1) : sim.portDir() + u"/gone"_s;

    QTemporaryDir dir;
    const QString conf = dir.filePath(u"gateway.conf"_s);
    writeFile(conf, QStringLiteral("[broker]\nhost=127.0.0.1\nport=%1\n[a]\nline=%2\n")
                        .arg(broker.port())
                        .arg(line)
                        .toUtf8());
    QProcess gateway;
    gateway.start(QString::fromUtf8(MOTOR485_GATEWAY_PATH), {u"--config"_s, conf, u"--check"_s});
    QVERIFY(gateway.waitForFinished(30'000));
    QCOMPARE(gateway.exitCode(), status);
    const QStringList lines =
        QString::fromUtf8(gateway.readAllStandardOutput()).split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    const QString brokerLine = QStringLiteral("broker 127.0.0.1:%1: ").arg(broker.port());
    QVERIFY2(lines[0].startsWith(brokerLine), qPrintable(lines[0]));
    QCOMPARE(lines[0] == brokerLine + u"ok"_s, brokerUp);
    const QString busLine = QStringLiteral("bus a (%1): ").arg(line);
    QVERIFY2(lines[1].startsWith(busLine), qPrintable(lines[1]));
    QCOMPARE(lines[1] == busLine + u"ok"_s, busThere);
    if (!busThere)
        QVERIFY2(lines[1].contains(line, Qt::CaseSensitive) && lines[1].size() > busLine.size(),
                 qPrintable(lines[1]));
}

// A bad file is refused at start, each fault naming its key; the broker
// never hears of the gateway.
void TestGatewayProcess::badConfiguration()
{
    GatewayProcess gateway(1, u"[a]\nline=1\nqueue=many\nmotor.v=12345\n"_s);
    QVERIFY(gateway.waitForFinished(kWaitMs));
    QCOMPARE(gateway.exitCode(), 2);
    const QString errors = gateway.errors();
    QVERIFY2(errors.contains(u"[a] queue: \"many\" is not a whole number"_s), qPrintable(errors));
    QVERIFY2(errors.contains(u"[a] motor.v: \"12345\" is not an address"_s), qPrintable(errors));
}

// The configuration the package ships names no bus: the gateway, as its
// service starts it, says so in one line naming the file and ends with
// status 2, the status the service does not restart on.
void TestGatewayProcess::shippedExampleRefused()
{
    const QString example = QStringLiteral(MOTOR485_GATEWAY_EXAMPLE);
    QProcess gateway;
    gateway.start(QString::fromUtf8(MOTOR485_GATEWAY_PATH), {u"--config"_s, example});
    QVERIFY(gateway.waitForFinished(kWaitMs));
    QCOMPARE(gateway.exitStatus(), QProcess::NormalExit);
    QCOMPARE(gateway.exitCode(), 2);
    const QString said = QString::fromUtf8(gateway.readAllStandardError());
    const QStringList lines = said.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.front().startsWith(u"motor485-gateway: "_s + example + u": no bus"_s),
             qPrintable(said));
    QCOMPARE(lines.front().count(example), 1);
}

// A second gateway on the base of one that is online refuses to start with
// the first one's name and publishes nothing: the first one's state stays,
// and a command is answered once, by it. --check says the same.
void TestGatewayProcess::oneGatewayPerBase()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    SimFixture simB(simPath(), kQuickSim + QStringList{u"--ports"_s, u"1"_s});
    QVERIFY2(simB.isReady(), simB.monitor().constData());
    GatewayProcess first(broker.port(), busOn(sim));
    Subscriber sub(broker.port());
    const qsizetype up = sub.waitForState(u"motor485/bridge/state"_s, u"online"_s);
    QVERIFY(up >= 0);
    QVERIFY(sub.waitForState(u"motor485/a/state"_s, u"online"_s) >= 0);
    const QByteArray firstState = sub.on(u"motor485/bridge/state"_s).at(up).payload;
    const QString instance = QJsonDocument::fromJson(firstState)[u"instance"_s].toString();
    QVERIFY(!instance.isEmpty());

    const QString busB = QStringLiteral("[b]\nline=%1\n").arg(simB.port(1));
    GatewayProcess second(broker.port(), busB);
    QVERIFY(second.waitForFinished(kWaitMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 2);
    const QString said = second.errors();
    QVERIFY2(said.contains(QStringLiteral("another gateway (%1) is online on motor485: this one "
                                          "does not start")
                               .arg(instance)),
             qPrintable(said));
    QJsonObject answer;
    QVERIFY(sub.ask(u"motor485/a/valve1"_s, R"({"command":"stop","transaction":"once"})", answer));
    QCOMPARE(answer[u"status"_s].toString(), u"ok"_s);
    QVERIFY(!sub.waitFor(u"motor485/a/valve1/response"_s, 2, 500));
    QByteArray states;
    for (const Message &m : sub.on(u"motor485/bridge/state"_s))
        states += m.payload + ' ' + (m.retained ? "retained\n" : "\n");
    QVERIFY2(sub.on(u"motor485/bridge/state"_s).size() == up + 1, states.constData());
    QCOMPARE(sub.on(u"motor485/b/state"_s).size(), 0);
    const std::optional<Message> retained = retainedOn(broker.port(), u"motor485/bridge/state"_s);
    QVERIFY(retained);
    QCOMPARE(retained->payload, firstState);

    QTemporaryDir dir;
    const QString conf = dir.filePath(u"gateway.conf"_s);
    writeFile(conf, QStringLiteral("[broker]\nhost=127.0.0.1\nport=%1\n%2")
                        .arg(broker.port())
                        .arg(busB)
                        .toUtf8());
    QProcess check;
    check.start(QString::fromUtf8(MOTOR485_GATEWAY_PATH), {u"--config"_s, conf, u"--check"_s});
    QVERIFY(check.waitForFinished(30'000));
    const QString checked = QString::fromUtf8(check.readAllStandardOutput());
    QCOMPARE(check.exitCode(), 1);
    QVERIFY2(checked.contains(QStringLiteral("broker 127.0.0.1:%1: another gateway (%2) is online "
                                             "on motor485: this one would not start")
                                  .arg(broker.port())
                                  .arg(instance)),
             qPrintable(checked));
}

// A retained "online" whose gateway is gone without its will (a power cut, a
// broker that lost the session) keeps no gateway from starting: nobody
// answers the ping, so --check says it would take over and the gateway does,
// saying so. Once it serves, a client's ping is answered only on the
// gateway's own topic whatever response topic it names, a long one not at
// all, and a forged "online" naming that gone gateway does not let a second
// one start beside the live one.
void TestGatewayProcess::staleOnlineState()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const QByteArray gone = R"({"instance":"gone-0badcafe","state":"online"})";
    QVERIFY(publish(broker.port(), u"motor485/bridge/state"_s, gone, {u"-r"_s}));

    QTemporaryDir dir;
    const QString conf = dir.filePath(u"gateway.conf"_s);
    writeFile(conf, QStringLiteral("[broker]\nhost=127.0.0.1\nport=%1\n%2")
                        .arg(broker.port())
                        .arg(busOn(sim))
                        .toUtf8());
    QProcess check;
    check.start(QString::fromUtf8(MOTOR485_GATEWAY_PATH), {u"--config"_s, conf, u"--check"_s});
    QVERIFY(check.waitForFinished(30'000));
    const QString checked = QString::fromUtf8(check.readAllStandardOutput());
    QCOMPARE(check.exitCode(), 0);
    QVERIFY2(checked.contains(u"retained motor485/bridge/state: gateway gone-0badcafe online, "
                              "but no gateway answered within 3 s; the gateway takes over"_s),
             qPrintable(checked));

    Subscriber sub(broker.port());
    GatewayProcess first(broker.port(), busOn(sim));
    QVERIFY(sub.waitForState(u"motor485/a/state"_s, u"online"_s) >= 0);
    const QList<Message> states = sub.on(u"motor485/bridge/state"_s);
    QVERIFY(!states.isEmpty());
    const QString instance = states.last().json()[u"instance"_s].toString();
    QVERIFY2(!instance.isEmpty() && instance != u"gone-0badcafe"_s,
             states.last().payload.constData());
    QCOMPARE(states.last().json()[u"state"_s].toString(), u"online"_s);
    const QString takeOver = u"says gateway gone-0badcafe is online, but no gateway answered "
                             "within 3 s: it is gone without its last will, this one takes over"_s;
    QString said;
    for (QDeadlineTimer deadline(kWaitMs); !said.contains(takeOver) && !deadline.hasExpired();
         first.waitForReadyRead(100))
        said += first.errors();
    QVERIFY2(said.contains(u"says gateway gone-0badcafe is online, but no gateway answered "
                           "within 3 s: it is gone without its last will, this one takes over"_s),
             qPrintable(said));
    QJsonObject answer;
    QVERIFY(sub.ask(u"motor485/a/valve1"_s, R"({"command":"stop","transaction":"t"})", answer));
    QCOMPARE(answer[u"status"_s].toString(), u"ok"_s);

    // A client's pings: one naming the bridge's state as its response topic,
    // one too long to be a gateway's, then a plain one behind them.
    const qsizetype stateCount = sub.on(u"motor485/bridge/state"_s).size();
    QVERIFY(publish(broker.port(), u"motor485/bridge/ping"_s, "steer",
                    {u"-V"_s, u"mqttv5"_s, u"-D"_s, u"publish"_s, u"response-topic"_s,
                     u"motor485/bridge/state"_s}));
    QVERIFY(publish(broker.port(), u"motor485/bridge/ping"_s, QByteArray(65, 'x')));
    QVERIFY(publish(broker.port(), u"motor485/bridge/ping"_s, "last"));
    const QString alive = u"motor485/bridge/alive/"_s + instance;
    QVERIFY(sub.waitFor(alive, 2));
    QCOMPARE(sub.on(alive).at(0).payload, QByteArray("steer"));
    QCOMPARE(sub.on(alive).at(1).payload, QByteArray("last"));
    QVERIFY(!sub.waitFor(alive, 3, 500));
    QCOMPARE(sub.on(u"motor485/bridge/state"_s).size(), stateCount);
    for (const Message &m : sub.messages())
        QVERIFY2(!m.topic.startsWith(u"motor485/bridge/alive/"_s) || m.topic == alive,
                 qPrintable(m.topic));

    // A forged "online" of the gone gateway over the live one's state.
    QVERIFY(publish(broker.port(), u"motor485/bridge/state"_s, gone, {u"-r"_s}));
    GatewayProcess second(broker.port(), busOn(sim));
    QVERIFY(second.waitForFinished(kWaitMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 2);
    said = second.errors();
    QVERIFY2(said.contains(QStringLiteral("another gateway (%1) is online on motor485: this one "
                                          "does not start")
                               .arg(instance)),
             qPrintable(said));
    QVERIFY(sub.ask(u"motor485/a/valve1"_s, R"({"command":"stop","transaction":"u"})", answer, 2));
    QCOMPARE(answer[u"status"_s].toString(), u"ok"_s);
}

// Over TLS with passwords, a gateway user whose ACL lets it publish but not
// read the base: --check fails naming each subscription refused; at run time
// the log names them and the bridge's state carries them.
void TestGatewayProcess::deafGateway()
{
    Secrets secrets;
    QVERIFY(secrets.ok);
    writeFile(secrets.path(u"acl"_s), "user gateway\ntopic write motor485/#\n"
                                      "topic readwrite homeassistant/#\n"
                                      "user operator\ntopic readwrite motor485/#\n");
    Broker broker(secrets.brokerSecurity());
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const QString login = u"host=localhost\n"_s + secrets.gatewayLogin(u"ca.crt"_s);

    QTemporaryDir dir;
    const QString conf = dir.filePath(u"gateway.conf"_s);
    writeFile(conf, QStringLiteral("[broker]\n%1port=%2\n%3")
                        .arg(login)
                        .arg(broker.port())
                        .arg(busOn(sim))
                        .toUtf8());
    QProcess check;
    check.start(QString::fromUtf8(MOTOR485_GATEWAY_PATH), {u"--config"_s, conf, u"--check"_s});
    QVERIFY(check.waitForFinished(30'000));
    const QString checked = QString::fromUtf8(check.readAllStandardOutput());
    QCOMPARE(check.exitCode(), 1);
    const QString broker_ = QStringLiteral("broker localhost:%1: ").arg(broker.port());
    for (const QString &pattern : {u"motor485/+/+/set"_s, u"motor485/+/frames/in"_s})
        QVERIFY2(checked.contains(broker_ + u"may not subscribe to "_s + pattern),
                 qPrintable(checked));

    GatewayProcess gateway(broker.port(), busOn(sim), login);
    const QStringList operatorLogin = secrets.client(u"operator"_s, u"oppass"_s);
    QVERIFY(waitForRetained(broker.port(), u"motor485/bridge/state"_s,
                            "may not subscribe to motor485/+/+/set", operatorLogin));
    QString errors;
    QDeadlineTimer deadline(kWaitMs);
    while (!errors.contains(u"may not subscribe to motor485/+/frames/in"_s) &&
           !deadline.hasExpired()) {
        gateway.waitForReadyRead(100);
        errors += gateway.errors();
    }
    QVERIFY2(errors.contains(u"the broker refused: may not subscribe to motor485/+/+/set"_s),
             qPrintable(errors));
    QVERIFY2(errors.contains(u"the broker refused: may not subscribe to motor485/+/frames/in"_s),
             qPrintable(errors));
}

// motor485ctl through an mqtt:// line to a broker that speaks only 3.1.1:
// the line is refused version 5 and speaks 3.1.1 at once, as the gateway does.
void TestGatewayProcess::lineThrough311Broker()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    Mqtt311Front front(broker.port());
    QVERIFY(front.port() > 0);
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    GatewayProcess gateway(front.port(), busOn(sim));
    QVERIFY(waitForRetained(broker.port(), u"motor485/a/state"_s, R"("state":"online")"));
    const CtlRun run = runCtl(
        sim.portDir(), {u"--device"_s, QStringLiteral("mqtt://127.0.0.1:%1/a").arg(front.port()),
                        u"--address"_s, u"010203"_s, u"read-position"_s});
    QVERIFY2(run.status == 0, qPrintable(run.out + run.err));
    QVERIFY2(run.out.contains(u"03 02 01 00 01 02 09 -> 03 02 01 00 00 06"_s), qPrintable(run.out));
    QCOMPARE(front.levels(), (QList<int>{5, 4, 5, 4}));
    QCOMPARE(sim.framesReceived(), QStringList{u"03 02 01 00 01 02 09"_s});
}

QTEST_GUILESS_MAIN(TestGatewayProcess)
#include "test_gateway_process.moc"
