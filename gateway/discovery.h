// Home Assistant's MQTT discovery: each configured motor announced as a
// valve, retained under homeassistant/valve/<node>/<bus>_<motor>/config, with
// its command topic and the plain OPEN/CLOSE/STOP payloads, its last reply as
// state and position, and available only while both the bridge and its bus
// are online.
#pragma once

#include "gateway/gateway_config.h"

#include <QByteArray>
#include <QList>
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
