#include "gateway/gateway.h"

#include "gateway/discovery.h"
#include "gateway/frame_payload.h"
#include "gateway/gateway_messages.h"
#include "gateway/set_payload.h"
#include "protocol/address_codec.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHostInfo>
#include <cstdio>

namespace {

// How long a clean stop waits for the offline states to leave.
constexpr int kStopFlushMs = 2000;
// Stale discovery configs cleared per connection at most: the broker's
// retained messages are not ours to trust in number.
constexpr int kMaxDiscoveryClears = 1000;

void note(const QString &text)
{
    std::fprintf(stderr, "motor485-gateway: %s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

} // namespace

MqttSettings brokerSettings(const BrokerConfig &broker)
{
    MqttSettings mqtt;
    mqtt.host = broker.host;
    mqtt.port = broker.port;
    // Unique per process: a second gateway on the same base must not take
    // this one's session over.
    mqtt.clientId = QStringLiteral("motor485-gateway-%1-%2")
                        .arg(QHostInfo::localHostName())
                        .arg(QCoreApplication::applicationPid());
    mqtt.user = broker.user;
    mqtt.password = broker.password;
    mqtt.ca = broker.ca;
    mqtt.cert = broker.cert;
    mqtt.key = broker.key;
    return mqtt;
}

Gateway::Gateway(const GatewayConfig &config, QObject *parent) : QObject(parent), m_config(config)
{
    MqttSettings mqtt = brokerSettings(m_config.broker);
    mqtt.willTopic = topic(QStringLiteral("bridge/state"));
    mqtt.willPayload = bridgeStatePayload(false);
    m_mqtt = new MqttClient(mqtt, this);
    connect(m_mqtt, &MqttClient::connected, this, &Gateway::onConnected);
    connect(m_mqtt, &MqttClient::messageReceived, this, &Gateway::onMessage);
    connect(m_mqtt, &MqttClient::connectionLost, this, [](const QString &why) { note(why); });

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
    for (GatewayBus *bus : m_buses)
        bus->open();
    m_mqtt->connectToBroker();
}

void Gateway::stop()
{
    for (GatewayBus *bus : m_buses) {
        // Commands still waiting are answered before the connection goes.
        bus->close(QStringLiteral("the gateway stopped"));
    }
    if (m_mqtt->isConnected())
        m_mqtt->publish(topic(QStringLiteral("bridge/state")), bridgeStatePayload(false), true);
    m_mqtt->disconnectCleanly(kStopFlushMs);
}

// Everything retained is published again on every connection: a broker that
// restarted without persistence has forgotten it.
void Gateway::onConnected()
{
    note(QStringLiteral("connected to %1:%2 (MQTT %3)")
             .arg(m_config.broker.host)
             .arg(m_config.broker.port)
             .arg(m_mqtt->protocolVersion() == 5 ? QStringLiteral("5") : QStringLiteral("3.1.1")));
    m_mqtt->subscribe(topic(QStringLiteral("+/+/set")));
    m_mqtt->subscribe(topic(QStringLiteral("+/frames/in")));
    m_mqtt->publish(topic(QStringLiteral("bridge/state")), bridgeStatePayload(true), true);
    for (const GatewayBus *bus : m_buses)
        if (bus->hasState())
            publishBusState(bus); // the others tell theirs when their first try ends
    if (m_config.broker.discovery) {
        m_mqtt->subscribe(discoveryStatusTopic());
        announce();
        // The retained configs under our node come back: those the
        // configuration no longer names are cleared.
        m_discoveryClears = 0;
        m_mqtt->subscribe(discoveryConfigFilter(m_config.broker.base));
    }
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
                                    bus->offlineFailure()),
                    true);
}

void Gateway::onMessage(const MqttMessage &message)
{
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
    if (a.ok && a.reply) {
        const QString address = formatAddress(a.reply->address());
        const MotorConfig *motor = bus->config().motor(address);
        m_mqtt->publish(topic(bus->config().name + u'/' + (motor ? motor->name : address)),
                        motorStatePayload(job, *a.reply, QDateTime::currentDateTimeUtc()), true);
    }
    if (!job.poll)
        answer(bus->config().name, job, a);
}

void Gateway::answer(const QString &busName, const GatewayJob &job, const GatewayAnswer &a)
{
    const QByteArray payload = job.frame.isEmpty()
                                   ? responsePayload(job.transaction, a)
                                   : frameAnswerPayload(job.frame, a.received, a.error);
    m_mqtt->publish(topic(busName + u'/' + job.motor + QStringLiteral("/response")), payload,
                    false);
    if (!job.responseTopic.isEmpty())
        m_mqtt->publish(job.responseTopic, payload, false, job.correlationData);
}
