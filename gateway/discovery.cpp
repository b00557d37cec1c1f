/*
 * Turns the gateway's configuration into one discovery topic and JSON payload per motor, leaving
 * the publishing to the caller. The command, state and availability topics are built from the
 * base, bus and motor names, so they must match the topics the gateway really uses. Messages
 * follow the configuration's order, and a bus without motors adds none.
 */
#include "gateway/discovery.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The node's name in a discovery topic: the base, whose levels may only be
// joined by '_' there.
QString nodeId(const QString &base)
{
    // The base "plant/hall" gives "motor485_plant_hall".
    return QStringLiteral("motor485_") + QString(base).replace(u'/', u'_');
}

QJsonObject availability(const QString &topic)
{
    // The template takes the state out of the topic's JSON; the result is compared with the
    // announcement's payload_available and payload_not_available.
    return {{QStringLiteral("topic"), topic},
            {QStringLiteral("value_template"), QStringLiteral("{{ value_json.state }}")}};
}

} // namespace

QString discoveryStatusTopic()
{
    return QString::fromLatin1(kDiscoveryPrefix) + QStringLiteral("/status");
}

QList<DiscoveryMessage> discoveryMessages(const GatewayConfig &config)
{
    const QString base = config.broker.base;
    const QString node = nodeId(base);
    QList<DiscoveryMessage> messages;
    for (const BusConfig &bus : config.buses)
        for (const MotorConfig &motor : bus.motors) {
            // Bus "line1" and motor "inlet" give "line1_inlet". The bus is part of it so that
            // motors of the same name on two buses stay apart.
            const QString object = bus.name + u'_' + motor.name;
            const QString motorTopic = base + u'/' + bus.name + u'/' + motor.name;
            // Home Assistant knows the entity by unique_id and the device by its identifiers. Both
            // come from the base, bus and motor names, so renaming one of these announces a new
            // device rather than changing the old one.
            const QJsonObject announcement{
                {QStringLiteral("name"), motor.name},
                {QStringLiteral("unique_id"), node + u'_' + object},
                {QStringLiteral("command_topic"), motorTopic + QStringLiteral("/set")},
                {QStringLiteral("payload_open"), QStringLiteral("OPEN")},
                {QStringLiteral("payload_close"), QStringLiteral("CLOSE")},
                {QStringLiteral("payload_stop"), QStringLiteral("STOP")},
                // The last reply's value byte is the motor's position, 0 to 255.
                {QStringLiteral("state_topic"), motorTopic},
                {QStringLiteral("value_template"), QStringLiteral("{{ value_json.value }}")},
                {QStringLiteral("reports_position"), true},
                {QStringLiteral("position_closed"), 0},
                {QStringLiteral("position_open"), 255},
                {QStringLiteral("availability"),
                 QJsonArray{availability(base + QStringLiteral("/bridge/state")),
                            availability(base + u'/' + bus.name + QStringLiteral("/state"))}},
                {QStringLiteral("availability_mode"), QStringLiteral("all")},
                {QStringLiteral("payload_available"), QStringLiteral("online")},
                {QStringLiteral("payload_not_available"), QStringLiteral("offline")},
                {QStringLiteral("device"),
                 QJsonObject{
                     {QStringLiteral("identifiers"), QJsonArray{node + u'_' + object}},
                     {QStringLiteral("name"), motor.name},
                     {QStringLiteral("model"),
                      QStringLiteral("RS-485 motor %1 on bus %2").arg(motor.address, bus.name)},
                     {QStringLiteral("via_device"), node}}},
            };
            // With the base "plant" the topic is
            // homeassistant/valve/motor485_plant/line1_inlet/config.
            messages.append({QString::fromLatin1(kDiscoveryPrefix) + QStringLiteral("/valve/") +
                                 node + u'/' + object + QStringLiteral("/config"),
                             QJsonDocument(announcement).toJson(QJsonDocument::Compact)});
        }
    return messages;
}
