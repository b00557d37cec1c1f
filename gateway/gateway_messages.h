// The JSON the gateway publishes, built from plain values so that tests read
// the same texts the broker carries.
#pragma once

#include "gateway/gateway_bus.h"

#include <QByteArray>
#include <QDateTime>

// {"state":"online"} or {"state":"offline"}
QByteArray bridgeStatePayload(bool online);
// {"state":"online","line":…} or {"state":"offline","line":…,"reason":…,"failure":…}:
// `reason` in English for people, `failure` the line failure's stable name
// for programs (left out when the gateway closed the bus itself).
QByteArray busStatePayload(bool online, const QString &line, const QString &reason,
                           const QString &failure = QString());
// {"transaction":…,"status":"ok"|"error","reply":{…},"tries":n,"error":…}
QByteArray responsePayload(const QJsonValue &transaction, const GatewayAnswer &answer);
// The motor's retained last reply: {"command":…,"address":…,"value":…,"frame":…,"time":…}
QByteArray motorStatePayload(const GatewayJob &job, const StatusFrame &reply, const QDateTime &at);
