// The real motor485-gateway between Debian's mosquitto and the real
// simulator, seen by a client that does what Home Assistant's documentation
// says Home Assistant does: it reads the retained discovery configs, holds
// each to the documented rules, publishes for a valve's open, close, stop and
// set-position what the valve would publish, and reads the position back
// through the announced value template. Also: ids that never collide, the
// reserved names refused at start, and a removed motor's or bus's config
// cleared from the dashboard.
#include "tests/gateway/gateway_fixture.h"
#include "tests/gateway/mqtt_clients.h"
#include "tests/sim/sim_process.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <functional>

using namespace Qt::StringLiterals;
using namespace gateway_fixture;

namespace {

// Home Assistant's templates as far as a discovery config needs them here:
// "{{ value_json.KEY }}" renders the key of the JSON payload, a missing key
// as empty text (which Home Assistant's MQTT valve documentation says is
// ignored). None for any other template: a rule then fails.
std::optional<QString> render(const QString &valueTemplate, const QByteArray &payload)
{
    static const QRegularExpression simple(uR"(^\{\{\s*value_json\.([A-Za-z_]+)\s*\}\}$)"_s);
    const QRegularExpressionMatch match = simple.match(valueTemplate);
    if (!match.hasMatch())
        return std::nullopt;
    const QJsonValue value = QJsonDocument::fromJson(payload).object().value(match.captured(1));
    if (value.isDouble())
        return QString::number(value.toDouble());
    return value.toString();
}

QString textOf(const QJsonObject &config, const char *key)
{
    return config.value(QLatin1String(key)).toString();
}

// One rule of Home Assistant's documentation on an announced config: empty
// when it holds, else why not.
struct Rule
{
    const char *component; // "valve", "binary_sensor", or "" for every one
    const char *says;
    std::function<QString(const QString &topic, const QJsonObject &config)> fault;
};

const QList<Rule> &rules()
{
    static const QRegularExpression idChars(u"^[a-zA-Z0-9_-]+$"_s);
    static const QList<Rule> table = {
        {"",
         "Home Assistant's MQTT discovery documentation says the config topic is "
         "<discovery_prefix>/<component>/[<node_id>/]<object_id>/config, the node_id and "
         "object_id of the characters [a-zA-Z0-9_-]",
         [](const QString &topic, const QJsonObject &) {
             const QStringList levels = topic.split(u'/');
             if (levels.size() != 5 || levels[0] != u"homeassistant" || levels[4] != u"config")
                 return u"not <prefix>/<component>/<node_id>/<object_id>/config"_s;
             if (!idChars.match(levels[2]).hasMatch() || !idChars.match(levels[3]).hasMatch())
                 return u"node_id or object_id outside [a-zA-Z0-9_-]"_s;
             return QString();
         }},
        {"",
         "Home Assistant's MQTT discovery documentation says an entity belongs to a device "
         "only with a unique_id, and a device's identifiers are a list",
         [](const QString &, const QJsonObject &c) {
             const QJsonArray ids = c[u"device"_s][u"identifiers"_s].toArray();
             if (textOf(c, "unique_id").isEmpty() || ids.isEmpty() || !ids[0].isString())
                 return u"no unique_id, or no device identifiers"_s;
             return QString();
         }},
        {"",
         "Home Assistant's MQTT documentation says availability is a list of objects, each with "
         "a topic (required) and an optional value_template, availability_mode one of all, any "
         "and latest, payload_available and payload_not_available texts",
         [](const QString &, const QJsonObject &c) {
             const QJsonArray list = c[u"availability"_s].toArray();
             if (list.isEmpty())
                 return u"no availability list"_s;
             for (const QJsonValue &a : list)
                 if (!a.isObject() || a[u"topic"_s].toString().isEmpty())
                     return u"an availability without a topic"_s;
             if (c.contains(u"availability_mode"_s) &&
                 !QStringList{u"all"_s, u"any"_s, u"latest"_s}.contains(
                     textOf(c, "availability_mode")))
                 return u"availability_mode is not all, any or latest"_s;
             if (textOf(c, "payload_available").isEmpty() ||
                 textOf(c, "payload_not_available").isEmpty())
                 return u"payload_available or payload_not_available missing"_s;
             return QString();
         }},
        {"",
         "Home Assistant's MQTT documentation says an entity's name is null when only the "
         "device's name is relevant, and an entity's name does not start with its device's",
         [](const QString &, const QJsonObject &c) {
             const QJsonValue name = c[u"name"_s];
             const QString device = c[u"device"_s][u"name"_s].toString();
             if (!name.isNull() && !name.isString())
                 return u"name is neither null nor a text"_s;
             if (device.isEmpty())
                 return u"the device has no name"_s;
             if (name.isString() && name.toString().startsWith(device))
                 return u"the name starts with the device's name"_s;
             return QString();
         }},
        {"valve",
         "Home Assistant's MQTT valve documentation says payload_open and payload_close are "
         "not allowed if reports_position is set to true: the position is published instead",
         [](const QString &, const QJsonObject &c) {
             if (!c[u"reports_position"_s].isBool())
                 return u"reports_position is not a boolean"_s;
             if (c[u"reports_position"_s].toBool() &&
                 (c.contains(u"payload_open"_s) || c.contains(u"payload_close"_s)))
                 return u"payload_open or payload_close beside reports_position"_s;
             return QString();
         }},
        {"valve",
         "Home Assistant's MQTT valve documentation says the wanted position value or "
         "payload_stop is published to command_topic for open, close, set-position and stop; "
         "without payload_stop the valve has no stop",
         [](const QString &, const QJsonObject &c) {
             const QString command = textOf(c, "command_topic");
             if (command.isEmpty() || command.contains(u'+') || command.contains(u'#'))
                 return u"no command_topic to publish to"_s;
             if (textOf(c, "payload_stop").isEmpty())
                 return u"no payload_stop"_s;
             return QString();
         }},
        {"valve",
         "Home Assistant's MQTT valve documentation says position_closed and position_open are "
         "the numbers of the closed and the open position, the position scaled to the "
         "(position_closed...position_open) range",
         [](const QString &, const QJsonObject &c) {
             if (!c[u"position_open"_s].isDouble() || !c[u"position_closed"_s].isDouble())
                 return u"position_open or position_closed is not a number"_s;
             if (c[u"position_closed"_s].toDouble() >= c[u"position_open"_s].toDouble())
                 return u"position_closed is not below position_open"_s;
             return QString();
         }},
        {"valve",
         "Home Assistant's MQTT valve documentation says a valve that reports its position "
         "expects a numeric state on state_topic, which value_template extracts",
         [](const QString &, const QJsonObject &c) {
             if (textOf(c, "state_topic").isEmpty())
                 return u"no state_topic"_s;
             if (!render(textOf(c, "value_template"), "{}"))
                 return u"a value_template this client cannot render"_s;
             return QString();
         }},
        {"binary_sensor",
         "Home Assistant's MQTT binary sensor documentation says the state is read from "
         "state_topic and payload_on and payload_off are the payloads that mean on and off; "
         "json_attributes_topic gives a JSON dictionary of attributes",
         [](const QString &, const QJsonObject &c) {
             if (textOf(c, "state_topic").isEmpty() || textOf(c, "payload_on").isEmpty() ||
                 textOf(c, "payload_off").isEmpty())
                 return u"no state_topic, payload_on or payload_off"_s;
             if (!render(textOf(c, "value_template"), "{}"))
                 return u"a value_template this client cannot render"_s;
             return QString();
         }},
        {"binary_sensor",
         "Home Assistant's binary sensor documentation says the connectivity device class is "
         "on when connected and off when disconnected",
         [](const QString &, const QJsonObject &c) {
             return textOf(c, "device_class") == u"connectivity"
                        ? QString()
                        : u"device_class is not connectivity"_s;
         }},
    };
    return table;
}

struct Announced
{
    QString topic;
    QString component;
    QJsonObject config;
};

// The retained configs a subscriber to the discovery prefix is told, as Home
// Assistant subscribes to them.
QList<Announced> retainedConfigs(int port, int expected)
{
    QList<Announced> found;
    QDeadlineTimer deadline(kWaitMs);
    while (found.size() < expected && !deadline.hasExpired()) {
        QProcess sub;
        sub.start(QString::fromUtf8(MOSQUITTO_SUB),
                  {u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(port), u"-t"_s,
                   u"homeassistant/+/+/+/config"_s, u"-W"_s, u"1"_s, u"--retained-only"_s, u"-F"_s,
                   u"%t|%p"_s});
        sub.waitForFinished(kWaitMs);
        found.clear();
        for (const QByteArray &line : sub.readAllStandardOutput().split('\n')) {
            const qsizetype bar = line.indexOf('|');
            if (bar < 0)
                continue;
            const QString topic = QString::fromUtf8(line.left(bar));
            found.append({topic, topic.section(u'/', 1, 1),
                          QJsonDocument::fromJson(line.mid(bar + 1)).object()});
        }
    }
    return found;
}

// Every rule on every config, and what holds between them: unique_ids apart
// per component, and each via_device a device that is announced.
void checkRules(const QList<Announced> &configs)
{
    QSet<QString> deviceIds;
    for (const Announced &a : configs)
        for (const QJsonValue &id : a.config[u"device"_s][u"identifiers"_s].toArray())
            deviceIds.insert(id.toString());
    QSet<QString> uniqueIds;
    for (const Announced &a : configs) {
        for (const Rule &rule : rules()) {
            if (*rule.component && a.component != QLatin1String(rule.component))
                continue;
            const QString fault = rule.fault(a.topic, a.config);
            QVERIFY2(fault.isEmpty(), qPrintable(a.topic + u": "_s + fault + u"; "_s +
                                                 QString::fromLatin1(rule.says)));
        }
        // Home Assistant's MQTT documentation says unique_id identifies the
        // entity: two entities with one are one entity.
        const QString id = a.component + u'/' + a.config[u"unique_id"_s].toString();
        QVERIFY2(!uniqueIds.contains(id), qPrintable(id));
        uniqueIds.insert(id);
        // Home Assistant's MQTT documentation says via_device is the identifier
        // of a device that routes messages between this device and Home
        // Assistant.
        const QJsonValue via = a.config[u"device"_s][u"via_device"_s];
        if (!via.isUndefined())
            QVERIFY2(deviceIds.contains(via.toString()), qPrintable(a.topic));
    }
}

const Announced *find(const QList<Announced> &configs, const QString &topic)
{
    for (const Announced &a : configs)
        if (a.topic == topic)
            return &a;
    return nullptr;
}

// What the valve publishes for set-position to `percent`: the position scaled
// to the (position_closed...position_open) range.
int scaled(const QJsonObject &valve, int percent)
{
    const double closed = valve[u"position_closed"_s].toDouble();
    const double open = valve[u"position_open"_s].toDouble();
    return int(std::lround(closed + (open - closed) * percent / 100.0));
}

// The README's Home Assistant section, up to the next heading.
QString readmeSection()
{
    QFile file(QStringLiteral(MOTOR485_README));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QString text = QString::fromUtf8(file.readAll());
    const qsizetype start = text.indexOf(u"\n### Home Assistant\n"_s);
    if (start < 0)
        return {};
    const qsizetype end = text.indexOf(u"\n#"_s, start + 2);
    return text.mid(start, end < 0 ? -1 : end - start);
}

// The README table's row for a control: "| open | `255` | ... |".
QString readmeRow(const QString &section, const QString &control)
{
    for (const QString &line : section.split(u'\n'))
        if (line.startsWith(u"| "_s + control + u" |"_s))
            return line;
    return {};
}

QString simPath()
{
    return QString::fromUtf8(MOTOR485_SIM_PATH);
}

} // namespace

class TestHomeAssistant : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void valveDrivenAsHomeAssistantDrivesIt();
    void namesNeverCollide();
    void reservedNamesRefused();
    void removedMotorAndBusCleared();
};

void TestHomeAssistant::initTestCase()
{
    for (const char *program : {MOSQUITTO_BROKER, MOSQUITTO_PUB, MOSQUITTO_SUB})
        if (!QFileInfo(QString::fromUtf8(program)).isExecutable())
            QSKIP("Debian's mosquitto and mosquitto-clients are not both installed");
}

// Discovery, the rules, then each of the valve's controls as Home Assistant
// publishes it: the simulated motor goes where the control says and the
// state, read through the value template, follows. The README says the same.
void TestHomeAssistant::valveDrivenAsHomeAssistantDrivesIt()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(), kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--motor"_s,
                                                      u"0A0B0C"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    Subscriber watch(broker.port());
    GatewayProcess gateway(
        broker.port(), QStringLiteral("[a]\nline=%1\nmotor.valve1=010203\nmotor.valve2=0A0B0C\n")
                           .arg(sim.port(1)));
    QVERIFY(watch.waitFor(u"motor485/a/state"_s));

    // A valve per motor and the bus's connectivity, all under the gateway.
    const QList<Announced> configs = retainedConfigs(broker.port(), 3);
    QCOMPARE(configs.size(), 3);
    checkRules(configs);
    const Announced *valve =
        find(configs, u"homeassistant/valve/motor485_motor485/a_valve1/config"_s);
    const Announced *bus =
        find(configs, u"homeassistant/binary_sensor/motor485_motor485/a/config"_s);
    QVERIFY(valve && bus);
    QVERIFY(find(configs, u"homeassistant/valve/motor485_motor485/a_valve2/config"_s));
    QCOMPARE(valve->config[u"device"_s][u"via_device"_s].toString(),
             bus->config[u"device"_s][u"identifiers"_s][0].toString());

    // The bus's state through the sensor's template, its line an attribute.
    const QByteArray busState = watch.last(bus->config[u"state_topic"_s].toString());
    QCOMPARE(render(textOf(bus->config, "value_template"), busState),
             textOf(bus->config, "payload_on"));
    QCOMPARE(QJsonDocument::fromJson(busState).object()[u"line"_s].toString(), sim.port(1));
    // Available: every availability topic renders payload_available.
    for (const QJsonValue &a : valve->config[u"availability"_s].toArray()) {
        const QString topic = a[u"topic"_s].toString();
        QVERIFY(watch.waitFor(topic));
        QCOMPARE(render(a[u"value_template"_s].toString(), watch.last(topic)),
                 textOf(valve->config, "payload_available"));
    }

    const QJsonObject &c = valve->config;
    const QString section = readmeSection();
    QVERIFY2(!section.isEmpty(), "README has no \"### Home Assistant\" section");
    struct Control
    {
        QString name; // as the README's table names it
        QByteArray payload;
        int position; // where the motor is then
    };
    const int open = c[u"position_open"_s].toInt();
    const int closed = c[u"position_closed"_s].toInt();
    const QList<Control> controls = {
        {u"open"_s, QByteArray::number(open), open},
        {u"set position 25 %"_s, QByteArray::number(scaled(c, 25)), scaled(c, 25)},
        {u"stop"_s, textOf(c, "payload_stop").toUtf8(), scaled(c, 25)},
        {u"set position 50 %"_s, QByteArray::number(scaled(c, 50)), scaled(c, 50)},
        {u"set position 75 %"_s, QByteArray::number(scaled(c, 75)), scaled(c, 75)},
        {u"close"_s, QByteArray::number(closed), closed},
    };
    const QString stateTopic = textOf(c, "state_topic");
    int states = watch.on(stateTopic).size();
    for (const Control &control : controls) {
        QVERIFY(publish(broker.port(), textOf(c, "command_topic"), control.payload));
        QVERIFY2(watch.waitFor(stateTopic, ++states), qPrintable(control.name));
        // The simulator's own account: the motor's position after the frame.
        QString moved;
        for (const QString &line : sim.frameLines())
            if (line.contains(u": position "_s))
                moved = line;
        QVERIFY2(moved.endsWith(u"-> "_s + QString::number(control.position)),
                 qPrintable(control.name + u": "_s + moved));
        QCOMPARE(render(textOf(c, "value_template"), watch.last(stateTopic)),
                 QString::number(control.position));
        // The README's row for the control says what is sent.
        const QString row = readmeRow(section, control.name);
        QVERIFY2(row.contains(u'`' + QString::fromUtf8(control.payload) + u'`'),
                 qPrintable(control.name + u": "_s + row));
    }
    // Stop and set-position are the stop and proportional commands.
    const QStringList frames = sim.framesReceived();
    QCOMPARE(frames.size(), controls.size());
    QCOMPARE(frames[0], u"03 02 01 04 01 FF 0A"_s);
    QCOMPARE(frames[2], u"03 02 01 55 01 02 5E"_s);

    // Home Assistant back online is told everything again.
    QVERIFY(publish(broker.port(), u"homeassistant/status"_s, "online"));
    QVERIFY(watch.waitFor(valve->topic, 2));
    QCOMPARE(watch.on(valve->topic).at(1).payload, watch.on(valve->topic).front().payload);
}

// Bus "a" with motor "b_c" and bus "a_b" with motor "c": two valves, each
// driving its own motor.
void TestHomeAssistant::namesNeverCollide()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture simA(simPath(),
                    kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    SimFixture simAB(simPath(),
                     kQuickSim + QStringList{u"--motor"_s, u"0A0B0C"_s, u"--ports"_s, u"1"_s});
    QVERIFY(simA.isReady() && simAB.isReady());
    Subscriber watch(broker.port());
    GatewayProcess gateway(broker.port(), QStringLiteral("[a]\nline=%1\nmotor.b_c=010203\n"
                                                         "[a_b]\nline=%2\nmotor.c=0A0B0C\n")
                                              .arg(simA.port(1), simAB.port(1)));
    QVERIFY(watch.waitFor(u"motor485/a/state"_s) && watch.waitFor(u"motor485/a_b/state"_s));

    const QList<Announced> configs = retainedConfigs(broker.port(), 4);
    QCOMPARE(configs.size(), 4);
    checkRules(configs);
    QStringList valves;
    for (const Announced &a : configs)
        if (a.component == u"valve")
            valves << a.topic;
    QCOMPARE(valves.size(), 2);

    for (const QString &topic : valves) {
        const QJsonObject c = find(configs, topic)->config;
        QVERIFY(publish(broker.port(), textOf(c, "command_topic"), "77"));
        QVERIFY(watch.waitFor(textOf(c, "state_topic")));
        QCOMPARE(render(textOf(c, "value_template"), watch.last(textOf(c, "state_topic"))),
                 u"77"_s);
    }
    QCOMPARE(simA.framesReceived(), QStringList{u"03 02 01 04 01 4D 58"_s});
    QCOMPARE(simAB.framesReceived(), QStringList{u"0C 0B 0A 04 01 4D 73"_s});
}

// Names the gateway's own topics use, as a motor's or a bus's: refused at
// start, each with its reason, and nothing is announced.
void TestHomeAssistant::reservedNamesRefused()
{
    const QStringList motors = {u"state"_s, u"traffic"_s,  u"frames"_s,
                                u"set"_s,   u"response"_s, u"bridge"_s};
    const QStringList buses = {u"bridge"_s};
    QString ini = u"[a]\nline=1\n"_s;
    for (int i = 0; i < motors.size(); ++i)
        ini += QStringLiteral("motor.%1=0A0B%2\n").arg(motors[i]).arg(i, 2, 10, QChar(u'0'));
    for (const QString &bus : buses)
        ini += QStringLiteral("[%1]\nline=2\n").arg(bus);
    GatewayProcess gateway(1, ini);
    QVERIFY(gateway.waitForFinished(kWaitMs));
    QCOMPARE(gateway.exitCode(), 2);
    const QString errors = gateway.errors();
    for (const QString &motor : motors)
        QVERIFY2(errors.contains(QStringLiteral("[a] motor.%1: \"%1\" is a topic level of the "
                                                "gateway's own")
                                     .arg(motor)),
                 qPrintable(motor + u'\n' + errors));
    for (const QString &bus : buses)
        QVERIFY2(errors.contains(QStringLiteral("[%1] the section's name: \"%1\" is a topic "
                                                "level of the gateway's own")
                                     .arg(bus)),
                 qPrintable(bus + u'\n' + errors));
}

// A gateway started again without motor valve2 and bus b clears their
// retained configs; what it still names, and what is not its own (another
// node's valve, a sensor under its node it never announces), stays.
void TestHomeAssistant::removedMotorAndBusCleared()
{
    Broker broker;
    QVERIFY2(broker.isReady(), broker.output().constData());
    SimFixture sim(simPath(),
                   kQuickSim + QStringList{u"--motor"_s, u"010203"_s, u"--ports"_s, u"1"_s});
    QVERIFY2(sim.isReady(), sim.monitor().constData());
    const QString others = u"homeassistant/valve/elsewhere/x/config"_s;
    const QString notOurs = u"homeassistant/sensor/motor485_motor485/x/config"_s;
    QVERIFY(publish(broker.port(), others, "{}", {u"-r"_s}));
    QVERIFY(publish(broker.port(), notOurs, "{}", {u"-r"_s}));
    const QString busA = QStringLiteral("[a]\nline=%1\nmotor.valve1=010203\n").arg(sim.port(1));
    const QString node = u"homeassistant/%1/motor485_motor485/%2/config"_s;
    {
        GatewayProcess before(broker.port(),
                              busA + u"motor.valve2=0A0B0C\n[b]\nline=/no/such/tty\n"_s);
        QCOMPARE(retainedConfigs(broker.port(), 6).size(), 6); // four ours, two not
        before.terminate();
        QVERIFY(before.waitForFinished(kWaitMs));
    }
    Subscriber watch(broker.port());
    GatewayProcess after(broker.port(), busA);
    for (const QString &gone :
         {node.arg(u"valve"_s, u"a_valve2"_s), node.arg(u"binary_sensor"_s, u"b"_s)}) {
        QVERIFY2(watch.waitFor(gone, 2), qPrintable(gone)); // the retained one, then its clearing
        QCOMPARE(watch.on(gone).back().payload, QByteArray());
    }
    QVERIFY(watch.waitFor(u"motor485/a/state"_s));
    const QList<Announced> left = retainedConfigs(broker.port(), 4);
    QStringList topics;
    for (const Announced &a : left)
        topics << a.topic;
    QStringList kept{node.arg(u"binary_sensor"_s, u"a"_s), notOurs,
                     node.arg(u"valve"_s, u"a_valve1"_s), others};
    topics.sort();
    kept.sort();
    QCOMPARE(topics, kept);
}

QTEST_GUILESS_MAIN(TestHomeAssistant)
#include "test_home_assistant.moc"
