#include "gateway/gateway.h"

#include "bus/command_words.h"
#include "gateway/discovery.h"
#include "gateway/frame_payload.h"
#include "gateway/gateway_messages.h"
#include "gateway/set_payload.h"
#include "protocol/address_codec.h"
#include "protocol/traffic_line.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>
#include <cstdio>

namespace {

// How long a clean stop waits for the offline states to leave.
constexpr int kStopFlushMs = 2000;
// Stale discovery configs cleared per connection at most: the broker's
// retained messages are not ours to trust in number.
constexpr int kMaxDiscoveryClears = 1000;
// How long the first connection waits for the retained states before it
// serves without having read them.
constexpr int kStartCheckMs = 5000;
// The broker's refusals told in the log and the bridge's state.
constexpr int kMaxRefusalsTold = 16;
// Motor states held to publish again after the broker forgot them.
constexpr int kMaxHeldMotorStates = 4096;
// A ping longer than this is no gateway's: not answered.
constexpr int kMaxPingBytes = 64;

void note(const QString &text)
{
    std::fprintf(stderr, "motor485-gateway: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

} // namespace

QString newInstanceName()
{
    return QStringLiteral("%1-%2").arg(QHostInfo::localHostName(),
                                       QUuid::createUuid().toString(QUuid::Id128).left(8));
}

MqttSettings brokerSettings(const BrokerConfig &broker, const QString &instance)
{
    MqttSettings mqtt;
    mqtt.host = broker.host;
    mqtt.port = broker.port;
    // Unique per run: a second gateway must not take this one's session over.
    mqtt.clientId = QStringLiteral("motor485-gateway-%1").arg(instance);
    mqtt.user = broker.user;
    mqtt.password = broker.password;
    mqtt.ca = broker.ca;
    mqtt.cert = broker.cert;
    mqtt.key = broker.key;
    return mqtt;
}

QList<std::pair<QString, QString>> commandProbes(const QString &base)
{
    return {{base + QStringLiteral("/bridge/probe/set"), base + QStringLiteral("/+/+/set")},
            {base + QStringLiteral("/bridge/frames/in"), base + QStringLiteral("/+/frames/in")},
            {base + QStringLiteral("/bridge/ping"), base + QStringLiteral("/bridge/ping")}};
}

bool isStaleState(const GatewayConfig &config, const QString &topic)
{
    const QString prefix = config.broker.base + u'/';
    if (!topic.startsWith(prefix))
        return false;
    const QStringList levels = topic.mid(prefix.size()).split(u'/');
    return levels.size() == 2 && !levels[0].isEmpty() && levels[0] != u"bridge" &&
           !config.bus(levels[0]);
}

Gateway::Gateway(const GatewayConfig &config, QObject *parent)
    : QObject(parent), m_config(config), m_instance(newInstanceName())
{
    MqttSettings mqtt = brokerSettings(m_config.broker, m_instance);
    mqtt.willTopic = topic(QStringLiteral("bridge/state"));
    mqtt.willPayload = bridgeStatePayload(false, m_instance);
    m_mqtt = new MqttClient(mqtt, this);
    connect(m_mqtt, &MqttClient::connected, this, &Gateway::onConnected);
    connect(m_mqtt, &MqttClient::messageReceived, this, &Gateway::onMessage);
    connect(m_mqtt, &MqttClient::connectionLost, this, [this](const QString &why) {
        note(why);
        // What did not come back went with the connection, not with the
        // broker's rules; the next connection sends it again.
        m_startLimit.stop();
        m_pingLimit.stop();
        m_probeLimit.stop();
        m_probes.clear();
    });
    connect(m_mqtt, &MqttClient::refused, this, &Gateway::onRefused);
    m_markTopic = topic(QStringLiteral("bridge/start/") + m_instance);
    m_startLimit.setSingleShot(true);
    connect(&m_startLimit, &QTimer::timeout, this, [this] { finishStartCheck(false); });
    m_pingLimit.setSingleShot(true);
    connect(&m_pingLimit, &QTimer::timeout, this, [this] {
        note(QStringLiteral("the retained state of %1 says gateway %2 is online, but no gateway "
                            "answered within %3 s: it is gone without its last will, this one "
                            "takes over")
                 .arg(topic(QStringLiteral("bridge/state")), m_pingedInstance)
                 .arg(kGatewayLivenessMs / 1000));
        takeOver();
    });
    m_probeLimit.setSingleShot(true);
    connect(&m_probeLimit, &QTimer::timeout, this, [this] {
        for (const QString &pattern : std::as_const(m_probes))
            onRefused(QStringLiteral("may not subscribe to %1: nothing published there reaches "
                                     "the gateway")
                          .arg(pattern));
        m_probes.clear();
    });

    for (const BusConfig &busConfig : m_config.buses) {
        auto *bus = new GatewayBus(busConfig, this);
        connect(bus, &GatewayBus::stateChanged, this, [this, bus] { publishBusState(bus); });
        // Live only: while the broker is away, traffic would crowd the answers
        // out of the connection's outbox.
        connect(bus, &GatewayBus::trafficLine, this, [this, bus](const QString &line) {
            if (m_mqtt->isConnected())
                m_mqtt->publish(topic(bus->config().name + QStringLiteral("/traffic")),
                                line.toUtf8(), false);
        });
        connect(bus, &GatewayBus::answered, this,
                [this, bus](const GatewayJob &job, const GatewayAnswer &a) {
                    onAnswered(bus, job, a);
                });
        // What the bus said after a raw frame's reply goes where the reply
        // went, in a second answer of the same kind: the client reads the
        // turn's bytes in order, as from a line of its own.
        connect(bus, &GatewayBus::moreReceived, this,
                [this, bus](const GatewayJob &job, const QByteArray &received) {
                    GatewayAnswer more;
                    more.ok = true;
                    more.tries = 1;
                    more.received = received;
                    if (!job.poll)
                        answer(bus->config().name, job, more);
                });
        // A line's frame: its line learns where the frame is, so that its
        // wait for the reply counts from the bus and not from the queue.
        connect(bus, &GatewayBus::queued, this, [this](const GatewayJob &job) {
            notify(job, QJsonObject{{"status", "queued"}});
        });
        connect(bus, &GatewayBus::wentOut, this, [this](const GatewayJob &job, qint64 queuedMs) {
            notify(job, QJsonObject{{"status", "out"}, {"queued_ms", queuedMs}});
        });
        m_buses.push_back(bus);
    }
}

Gateway::~Gateway() = default;

QString Gateway::topic(const QString &rest) const
{
    return m_config.broker.base + u'/' + rest;
}

void Gateway::start()
{
    m_mqtt->connectToBroker();
}

void Gateway::stop()
{
    m_startLimit.stop();
    m_pingLimit.stop();
    m_probeLimit.stop();
    // One that never served has nothing to take back: what the broker holds
    // is another gateway's.
    if (m_serving) {
        for (GatewayBus *bus : m_buses) {
            // Commands still waiting are answered before the connection goes.
            bus->close(QStringLiteral("the gateway stopped"));
        }
        if (m_mqtt->isConnected())
            m_mqtt->publish(topic(QStringLiteral("bridge/state")),
                            bridgeStatePayload(false, m_instance), true);
    }
    m_mqtt->disconnectCleanly(kStopFlushMs);
}

void Gateway::onConnected()
{
    note(QStringLiteral("connected to %1:%2 (MQTT %3) as %4")
             .arg(m_config.broker.host)
             .arg(m_config.broker.port)
             .arg(m_mqtt->protocolVersion() == 5 ? QStringLiteral("5") : QStringLiteral("3.1.1"),
                  m_instance));
    if (m_serving)
        serveConnection();
    else
        beginStartCheck();
}

// The first connection reads what the broker retains under the base before
// anything is published: another gateway online there, and the states of
// buses this configuration does not have. A message of our own, sent behind
// the subscriptions, says the retained messages have all come.
void Gateway::beginStartCheck()
{
    m_retainedBridge.clear();
    m_staleTopics.clear();
    m_mark = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    m_mqtt->subscribe(topic(QStringLiteral("+/+")));
    m_mqtt->subscribe(m_markTopic);
    m_mqtt->publish(m_markTopic, m_mark, false);
    m_startLimit.start(kStartCheckMs);
}

void Gateway::finishStartCheck(bool markCame)
{
    if (m_serving)
        return;
    m_startLimit.stop();
    if (!markCame)
        note(QStringLiteral("the broker did not hand back the gateway's own message on %1 "
                            "within %2 s: serving without having read the retained states")
                 .arg(m_markTopic)
                 .arg(kStartCheckMs / 1000));
    const QJsonObject bridge = QJsonDocument::fromJson(m_retainedBridge).object();
    const QString other = bridge.value(QStringLiteral("instance")).toString();
    if (bridge.value(QStringLiteral("state")).toString() == u"online" && other != m_instance) {
        beginLivenessCheck(other.isEmpty() ? QStringLiteral("(unnamed)") : other);
        return;
    }
    takeOver();
}

// A retained "online" is only what some gateway said last: one that lost
// power never had its will published. Every serving gateway on the base
// answers a ping, so any live one keeps this one from starting, whatever
// instance the retained state names (a client may have written it).
void Gateway::beginLivenessCheck(const QString &named)
{
    m_pingedInstance = named;
    m_pingNonce = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    m_mqtt->subscribe(topic(QStringLiteral("bridge/alive/+")));
    m_mqtt->publish(topic(QStringLiteral("bridge/ping")), m_pingNonce, false);
    m_pingLimit.start(kGatewayLivenessMs);
}

void Gateway::refuseToStart(const QString &other)
{
    m_pingLimit.stop();
    const QString why =
        QStringLiteral("another gateway (%1) is online on %2: this one does not start. Stop "
                       "it, or give this one another base")
            .arg(other, m_config.broker.base);
    note(why);
    emit refusedToStart(why);
}

void Gateway::takeOver()
{
    if (m_serving)
        return;
    m_pingLimit.stop();
    if (m_mqtt->isConnected()) {
        m_mqtt->unsubscribe(topic(QStringLiteral("+/+")));
        m_mqtt->unsubscribe(m_markTopic);
        if (!m_pingNonce.isEmpty())
            m_mqtt->unsubscribe(topic(QStringLiteral("bridge/alive/+")));
    }
    m_pingNonce.clear();
    for (const QString &stale : std::as_const(m_staleTopics)) {
        note(QStringLiteral("cleared the retained %1: no such bus in this configuration")
                 .arg(stale));
        m_mqtt->publish(stale, QByteArray(), true);
    }
    m_staleTopics.clear();
    m_serving = true;
    if (m_mqtt->isConnected())
        serveConnection();
    // Each bus tells its state once its first try ends.
    for (GatewayBus *bus : m_buses)
        bus->open();
}

// Everything retained is published again on every connection: a broker that
// restarted without persistence has forgotten it.
void Gateway::serveConnection()
{
    m_mqtt->subscribe(topic(QStringLiteral("+/+/set")));
    m_mqtt->subscribe(topic(QStringLiteral("+/frames/in")));
    m_mqtt->subscribe(topic(QStringLiteral("bridge/state")));
    m_mqtt->subscribe(topic(QStringLiteral("bridge/ping")));
    m_probes.clear();
    m_probeMark = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    for (const auto &[probe, pattern] : commandProbes(m_config.broker.base)) {
        m_probes.insert(probe, pattern);
        m_mqtt->publish(probe, m_probeMark, false);
    }
    m_probeLimit.start(kStartCheckMs);
    publishBridgeState();
    for (const GatewayBus *bus : m_buses)
        if (bus->hasState())
            publishBusState(bus); // the others tell theirs when their first try ends
    for (auto it = m_motorStates.cbegin(); it != m_motorStates.cend(); ++it)
        m_mqtt->publish(it.key(), it.value(), true);
    if (m_config.broker.discovery) {
        m_mqtt->subscribe(discoveryStatusTopic());
        announce();
        // The retained configs under our node come back: those the
        // configuration no longer names are cleared.
        m_discoveryClears = 0;
        m_mqtt->subscribe(discoveryConfigFilter(m_config.broker.base));
    }
}

void Gateway::publishBridgeState()
{
    m_mqtt->publish(topic(QStringLiteral("bridge/state")),
                    bridgeStatePayload(true, m_instance, m_refusals), true);
}

// A subscription or a publish the broker would not take leaves the gateway
// deaf or mute there: told once each, and carried by the bridge's state.
void Gateway::onRefused(const QString &why)
{
    if (m_refusals.contains(why) || m_refusals.size() >= kMaxRefusalsTold)
        return;
    m_refusals << why;
    note(QStringLiteral("the broker refused: %1").arg(why));
    if (m_serving && m_mqtt->isConnected())
        publishBridgeState();
}

// While serving: another instance's offline state (its last will, or its
// clean stop after it refused to start) over ours is answered with ours.
void Gateway::onBridgeState(const MqttMessage &message)
{
    if (!m_serving || message.retained)
        return;
    const QJsonObject state = QJsonDocument::fromJson(message.payload).object();
    const QString other = state.value(QStringLiteral("instance")).toString();
    if (other == m_instance)
        return;
    if (state.value(QStringLiteral("state")).toString() == u"online") {
        if (!std::exchange(m_toldOtherInstance, true))
            note(QStringLiteral("another gateway (%1) says it is online on %2 too")
                     .arg(other.isEmpty() ? QStringLiteral("unnamed") : other,
                          m_config.broker.base));
        return;
    }
    publishBridgeState();
}

void Gateway::announce()
{
    m_announced.clear();
    for (const DiscoveryMessage &message : discoveryMessages(m_config)) {
        m_announced.insert(message.topic);
        m_mqtt->publish(message.topic, message.payload, true);
    }
}

void Gateway::publishBusState(const GatewayBus *bus)
{
    if (!bus->isOnline())
        note(QStringLiteral("bus %1 (%2) is offline: %3")
                 .arg(bus->config().name, bus->lineText(), bus->offlineReason()));
    m_mqtt->publish(topic(bus->config().name + QStringLiteral("/state")),
                    busStatePayload(bus->isOnline(), bus->lineText(), bus->offlineReason(),
                                    bus->offlineFailure(), m_instance),
                    true);
}

void Gateway::onMessage(const MqttMessage &message)
{
    if (!m_serving) {
        const QString alive = topic(QStringLiteral("bridge/alive/"));
        if (m_pingLimit.isActive()) {
            // Only an answer to this ping, sent now, is a gateway's.
            if (!message.retained && message.topic.startsWith(alive) &&
                message.payload == m_pingNonce)
                refuseToStart(message.topic.mid(alive.size()).left(128));
            return;
        }
        if (message.topic == m_markTopic && message.payload == m_mark)
            finishStartCheck(true);
        else if (message.retained && message.topic == topic(QStringLiteral("bridge/state")))
            m_retainedBridge = message.payload;
        else if (message.retained && !message.payload.isEmpty() &&
                 isStaleState(m_config, message.topic) && !m_staleTopics.contains(message.topic) &&
                 m_staleTopics.size() < kMaxHeldMotorStates)
            m_staleTopics << message.topic;
        return;
    }
    if (message.topic == topic(QStringLiteral("bridge/state"))) {
        onBridgeState(message);
        return;
    }
    // Answered on our own topic, never where the ping says: the answer
    // carries nothing but the ping's few bytes back.
    if (message.topic == topic(QStringLiteral("bridge/ping"))) {
        if (message.payload == m_probeMark)
            m_probes.remove(message.topic); // our own, no one's ping
        else if (!message.retained && !message.payload.isEmpty() &&
                 message.payload.size() <= kMaxPingBytes)
            m_mqtt->publish(topic(QStringLiteral("bridge/alive/") + m_instance), message.payload,
                            false);
        return;
    }
    // Anyone's probe, ours or a --check's, is no command.
    if (message.topic.startsWith(topic(QStringLiteral("bridge/")))) {
        if (message.payload == m_probeMark)
            m_probes.remove(message.topic);
        return;
    }
    if (message.topic == discoveryStatusTopic()) {
        if (m_config.broker.discovery && message.payload.trimmed() == "online")
            announce();
        return;
    }
    if (m_config.broker.discovery && message.retained && !message.payload.isEmpty() &&
        isStaleDiscoveryTopic(m_config.broker.base, m_announced, message.topic)) {
        if (m_discoveryClears++ < kMaxDiscoveryClears) {
            note(QStringLiteral("%1: no longer configured, cleared").arg(message.topic.left(256)));
            m_mqtt->publish(message.topic, QByteArray(), true);
        }
        return;
    }
    if (const std::optional<QString> bus = parseFrameTopic(m_config.broker.base, message.topic)) {
        onFrame(*bus, message);
        return;
    }
    const std::optional<SetTopic> where = parseSetTopic(m_config.broker.base, message.topic);
    if (!where)
        return;
    const ParsedSet parsed = parseSetPayload(message.payload);

    GatewayJob job;
    job.motor = where->motor;
    job.transaction = parsed.transaction;
    auto refuse = [&](const QString &why) {
        GatewayAnswer refusal;
        refusal.error = why;
        answer(where->bus, job, refusal);
    };

    if (const QString why = takeRequest(where->bus, message, job); !why.isEmpty())
        return refuse(why);
    if (!parsed.command)
        return refuse(parsed.error);
    job.word = parsed.command->word;
    job.code = parsed.command->code;
    job.channel = parsed.command->channel;
    job.count = parsed.command->count;

    GatewayBus *bus = busNamed(where->bus);
    if (!bus)
        return refuse(QStringLiteral("no bus \"%1\" on this gateway").arg(where->bus));
    if (const MotorConfig *motor = bus->config().motor(where->motor))
        job.address = motor->address;
    else if (parseAddressText(where->motor))
        job.address = where->motor.toUpper();
    else
        return refuse(QStringLiteral("\"%1\" is neither a motor of bus %2 nor six hex digits")
                          .arg(where->motor, where->bus));

    if (const QString why = bus->submit(job); !why.isEmpty())
        refuse(why);
}

// What a request carries besides its command: where its answer goes, whose
// lane it waits in and until when it is worth running. Empty when it may go
// on, else why it is refused; a response topic outside the reply space is
// then not answered on.
QString Gateway::takeRequest(const QString &busName, const MqttMessage &message, GatewayJob &job)
{
    job.correlationData = message.correlationData;
    if (!message.responseTopic.isEmpty()) {
        if (const QString fault =
                replyTopicFault(m_config.broker.base, busName, message.responseTopic);
            !fault.isEmpty())
            return fault;
        job.responseTopic = message.responseTopic;
    }
    // Stored by the broker, maybe long ago: no one asks for it now, and it
    // would run again at every start of the gateway.
    if (message.retained)
        return QStringLiteral("retained: a message the broker kept is never run (publish "
                              "commands without the retain flag)");
    if (!message.client.isEmpty())
        job.lane = QStringLiteral("client:") + message.client;
    else if (!job.responseTopic.isEmpty())
        job.lane = QStringLiteral("topic:") + job.responseTopic;
    if (message.expiryS >= 0)
        job.deadline = QDeadlineTimer(message.expiryS * 1000);
    return {};
}

GatewayBus *Gateway::busNamed(const QString &name) const
{
    const auto bus = std::find_if(m_buses.begin(), m_buses.end(),
                                  [&](const GatewayBus *b) { return b->config().name == name; });
    return bus == m_buses.end() ? nullptr : *bus;
}

// A client's raw frame: checked here, so that nothing but a command frame
// ever reaches the bus, then queued with the bus's commands.
void Gateway::onFrame(const QString &busName, const MqttMessage &message)
{
    GatewayJob job;
    job.motor = QStringLiteral("frames");
    job.frame = message.payload;
    auto refuse = [&](const QString &why) {
        GatewayAnswer refusal;
        refusal.error = why;
        answer(busName, job, refusal);
    };
    if (const QString why = takeRequest(busName, message, job); !why.isEmpty())
        return refuse(why);
    if (const QString fault = frameFault(message.payload); !fault.isEmpty())
        return refuse(fault);
    job.code = CommandCode(std::uint8_t(message.payload.at(3)));
    job.word = QString::fromLatin1(commandName(std::uint8_t(job.code)));
    GatewayBus *bus = busNamed(busName);
    if (!bus)
        return refuse(QStringLiteral("no bus \"%1\" on this gateway").arg(busName));
    if (const QString why = bus->submit(job); !why.isEmpty())
        refuse(why);
}

void Gateway::onAnswered(const GatewayBus *bus, const GatewayJob &job, const GatewayAnswer &a)
{
    // Retained under the name of the motor that answered (the broadcast's
    // reply names it), or its address when the bus has no name for it.
    // A raw frame's reply is among the bytes its turn returned.
    const std::optional<StatusFrame> reply = !a.ok                 ? std::nullopt
                                             : job.frame.isEmpty() ? a.reply
                                                                   : replyIn(job.frame, a.received);
    if (reply) {
        const QString address = formatAddress(reply->address());
        const MotorConfig *motor = bus->config().motor(address);
        const QString stateTopic =
            topic(bus->config().name + u'/' + (motor ? motor->name : address));
        GatewayJob told = job;
        // A raw frame's command by the word a set request would have used.
        for (const CommandWord &command : kCommandWords)
            if (!job.frame.isEmpty() && command.code == job.code)
                told.word = QString::fromLatin1(command.word);
        const QByteArray state = motorStatePayload(told, *reply, QDateTime::currentDateTimeUtc());
        if (m_motorStates.contains(stateTopic) || m_motorStates.size() < kMaxHeldMotorStates)
            m_motorStates.insert(stateTopic, state);
        m_mqtt->publish(stateTopic, state, true);
    }
    if (!job.poll)
        answer(bus->config().name, job, a);
}

void Gateway::answer(const QString &busName, const GatewayJob &job, const GatewayAnswer &a)
{
    // A job that carries frame bytes is answered in the frame form, which repeats them; the
    // command form returns the transaction instead.
    const QByteArray payload = job.frame.isEmpty()
                                   ? responsePayload(job.transaction, a)
                                   : frameAnswerPayload(job.frame, a.received, a.error);
    m_mqtt->publish(topic(busName + u'/' + job.motor + QStringLiteral("/response")), payload,
                    false);
    // The same payload again for a requester that named its own topic, with the correlation data
    // to match it to the request.
    if (!job.responseTopic.isEmpty())
        m_mqtt->publish(job.responseTopic, payload, false, job.correlationData);
}

// Only to a raw frame's own asker, on its reply topic: the shared response
// topic and the set requests' answers carry answers alone.
void Gateway::notify(const GatewayJob &job, QJsonObject notice)
{
    if (job.frame.isEmpty() || job.responseTopic.isEmpty() || job.poll)
        return;
    notice.insert(QStringLiteral("frame"),
                  hexText(job.frame));
    m_mqtt->publish(job.responseTopic, QJsonDocument(notice).toJson(QJsonDocument::Compact),
                    false, job.correlationData);
}
