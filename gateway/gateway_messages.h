// The JSON the gateway publishes, built from plain values so that tests read
// the same texts the broker carries.
#pragma once

#include "gateway/gateway_bus.h"

#include <QByteArray>
#include <QDateTime>

// Whether a reply to `code` reports the motor's position in its value byte:
// the moves and read-position do; read-address (a broadcast, to learn who
// answers) and pairing do not.
bool replyReportsPosition(CommandCode code);

// {"state":"online"} or {"state":"offline"}
QByteArray bridgeStatePayload(bool online);
// {"state":"online","line":…} or {"state":"offline","line":…,"reason":…,"failure":…}:
// `reason` in English for people, `failure` the line failure's stable name
// for programs (left out when the gateway closed the bus itself).
QByteArray busStatePayload(bool online, const QString &line, const QString &reason,
                           const QString &failure = QString());
// {"transaction":…,"status":"ok"|"error","reply":{…},"tries":n,"error":…}
QByteArray responsePayload(const QJsonValue &transaction, const GatewayAnswer &answer);
// The motor's retained last reply: {"command":…,"address":…,"value":…,"frame":…,"time":…},
// and "position" (the value, 0..255) when the command's reply reports it.
QByteArray motorStatePayload(const GatewayJob &job, const StatusFrame &reply, const QDateTime &at);
