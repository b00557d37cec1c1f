#include "gateway/discovery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The components announced: a valve per motor, a connectivity sensor per bus.
constexpr const char *kValve = "valve";
constexpr const char *kBusSensor = "binary_sensor";

// One name as a part of an id: '-' and '_' are escaped by '-', so that a bare
// '_' only ever parts two names.
QString idPart(const QString &name)
{
    QString part;
    part.reserve(name.size() + 4);
    for (const QChar c : name) {
        if (c == u'-' || c == u'_')
            part += u'-';
        part += c;
    }
    return part;
}

QString joined(const QStringList &names)
{
    QStringList parts;
    for (const QString &name : names)
        parts << idPart(name);
    return parts.join(u'_');
}

// The gateway's own device: "bridge" cannot be a motor's name, so no valve's
// id is ever this.
QString gatewayDeviceId(const QString &base)
{
    return discoveryNodeId(base) + QStringLiteral("_bridge");
}

QString configTopic(const char *component, const QString &node, const QString &object)
{
    return QString::fromLatin1(kDiscoveryPrefix) + u'/' + QString::fromLatin1(component) + u'/' +
           node + u'/' + object + QStringLiteral("/config");
}

QJsonObject availability(const QString &topic)
{
    // The template takes the state out of the topic's JSON; the result is compared with the
    // announcement's payload_available and payload_not_available.
    return {{QStringLiteral("topic"), topic},
            {QStringLiteral("value_template"), QStringLiteral("{{ value_json.state }}")}};
}

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

QString discoveryStatusTopic()
{
    return QString::fromLatin1(kDiscoveryPrefix) + QStringLiteral("/status");
}

QString discoveryNodeId(const QString &base)
{
    return QStringLiteral("motor485_") + joined(base.split(u'/'));
}

QString discoveryConfigFilter(const QString &base)
{
    return configTopic("+", discoveryNodeId(base), QStringLiteral("+"));
}

QList<DiscoveryMessage> discoveryMessages(const GatewayConfig &config)
{
    const QString base = config.broker.base;
    const QString node = discoveryNodeId(base);
    const QString bridgeState = base + QStringLiteral("/bridge/state");
    const QJsonObject gatewayDevice{
        {QStringLiteral("identifiers"), QJsonArray{gatewayDeviceId(base)}},
        {QStringLiteral("name"), QStringLiteral("motor485-gateway %1").arg(base)},
        {QStringLiteral("model"), QStringLiteral("motor485-gateway")}};

    QList<DiscoveryMessage> messages;
    for (const BusConfig &bus : config.buses) {
        const QString busState = base + u'/' + bus.name + QStringLiteral("/state");
        // The bus's own retained state is both the sensor's state and its
        // attributes: line, reason and failure while offline.
        const QJsonObject sensor{
            {QStringLiteral("name"), QStringLiteral("bus %1").arg(bus.name)},
            {QStringLiteral("unique_id"), node + u'_' + idPart(bus.name)},
            {QStringLiteral("device_class"), QStringLiteral("connectivity")},
            {QStringLiteral("entity_category"), QStringLiteral("diagnostic")},
            {QStringLiteral("state_topic"), busState},
            {QStringLiteral("value_template"), QStringLiteral("{{ value_json.state }}")},
            {QStringLiteral("payload_on"), QStringLiteral("online")},
            {QStringLiteral("payload_off"), QStringLiteral("offline")},
            {QStringLiteral("json_attributes_topic"), busState},
            {QStringLiteral("availability"), QJsonArray{availability(bridgeState)}},
            {QStringLiteral("payload_available"), QStringLiteral("online")},
            {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
            {QStringLiteral("device"), gatewayDevice},
        };
        messages.append({configTopic(kBusSensor, node, idPart(bus.name)), compact(sensor)});

        for (const MotorConfig &motor : bus.motors) {
            const QString object = joined({bus.name, motor.name});
            const QString motorTopic = base + u'/' + bus.name + u'/' + motor.name;
            // A valve that reports its position is sent the position itself for
            // open, close and set-position, never an open or close payload.
            const QJsonObject valve{
                // The valve is its device's one entity: named by the device.
                {QStringLiteral("name"), QJsonValue::Null},
                {QStringLiteral("unique_id"), node + u'_' + object},
                {QStringLiteral("command_topic"), motorTopic + QStringLiteral("/set")},
                {QStringLiteral("payload_stop"), QStringLiteral("STOP")},
                {QStringLiteral("state_topic"), motorTopic},
                {QStringLiteral("value_template"), QStringLiteral("{{ value_json.position }}")},
                {QStringLiteral("reports_position"), true},
                {QStringLiteral("position_closed"), 0},
                {QStringLiteral("position_open"), 255},
                {QStringLiteral("availability"),
                 QJsonArray{availability(bridgeState), availability(busState)}},
                {QStringLiteral("availability_mode"), QStringLiteral("all")},
                {QStringLiteral("payload_available"), QStringLiteral("online")},
                {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
                {QStringLiteral("device"),
                 QJsonObject{
                     {QStringLiteral("identifiers"), QJsonArray{node + u'_' + object}},
                     {QStringLiteral("name"), motor.name},
                     {QStringLiteral("model"),
                      QStringLiteral("RS-485 motor %1 on bus %2").arg(motor.address, bus.name)},
                     {QStringLiteral("via_device"), gatewayDeviceId(base)}}},
            };
            messages.append({configTopic(kValve, node, object), compact(valve)});
        }
    }
    return messages;
}

bool isStaleDiscoveryTopic(const QString &base, const QSet<QString> &announced,
                           const QString &topic)
{
    const QStringList levels = topic.split(u'/');
    if (levels.size() != 5 || levels[0] != QLatin1String(kDiscoveryPrefix) ||
        levels[2] != discoveryNodeId(base) || levels[4] != u"config")
        return false;
    // Only what a gateway announces: anything else under the node is not ours
    // to clear.
    if (levels[1] != QLatin1String(kValve) && levels[1] != QLatin1String(kBusSensor))
        return false;
    return !announced.contains(topic);
}
