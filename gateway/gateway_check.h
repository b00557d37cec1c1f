// motor485-gateway --check: tries once what a configuration that reads well
// names, the broker and each bus, and says line by line what answered and
// why not: the broker's refusal of the gateway's subscriptions or of a
// message of its own, another gateway online on the base, and (not a fault)
// the retained states of buses the configuration does not have.
#pragma once

#include "gateway/gateway_config.h"

#include <QStringList>

struct CheckReport
{
    QStringList lines; // "broker 127.0.0.1:1883: ok", "bus a (/dev/ttyUSB0): <why>"
    bool allOk = true;
};

// Waits at most `brokerLimitMs` for the broker's answer.
CheckReport checkGateway(const GatewayConfig &config, int brokerLimitMs);
