// Home Assistant's MQTT discovery: the gateway announced as a device with one
// connectivity entity per bus (its state, the reason as an attribute), and
// each configured motor as a valve that reports its position: Home Assistant
// sends the wanted position (0 closed to 255 open) or STOP to its set topic,
// and reads the position from the motor's retained state. Available only
// while both the bridge and its bus are online.
//
// The ids are made so that no two things ever share one: a name's '-' is
// written "--" and its '_' "-_", and the names are joined by a bare '_'
// (bus "a", motor "b_c" is "a_b-_c"; bus "a_b", motor "c" is "a-_b_c").
#pragma once

#include "gateway/gateway_config.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>

constexpr const char *kDiscoveryPrefix = "homeassistant";

struct DiscoveryMessage
{
    QString topic;
    QByteArray payload;
};

QList<DiscoveryMessage> discoveryMessages(const GatewayConfig &config);

// Where Home Assistant says it has (re)started: "online" asks for every
// announcement again.
QString discoveryStatusTopic();

// "motor485_" and the base's levels, as a discovery topic's node level.
QString discoveryNodeId(const QString &base);

// Every discovery config under this gateway's node, for a subscription.
QString discoveryConfigFilter(const QString &base);

// A valve's or bus sensor's config topic under this base's node that is not
// among `announced` (the topics of discoveryMessages()): a motor or bus since
// removed from the configuration, whose retained config is to be cleared.
bool isStaleDiscoveryTopic(const QString &base, const QSet<QString> &announced,
                           const QString &topic);
