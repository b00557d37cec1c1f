// motor485-gateway --check: tries once what a configuration that reads well
// names, the broker and each bus, and says line by line what answered and
// why not.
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
