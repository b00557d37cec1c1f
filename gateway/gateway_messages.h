// The JSON the gateway publishes, built from plain values so that tests read
// the same texts the broker carries.
#pragma once

#include "gateway/gateway_bus.h"

#include <QByteArray>
#include <QDateTime>
#include <QStringList>
#include <optional>

// Whether a reply to `code` reports the motor's position in its value byte:
// the moves and read-position do; read-address (a broadcast, to learn who
// answers) and pairing do not.
bool replyReportsPosition(CommandCode code);

// {"state":"online","instance":…} or {"state":"offline","instance":…}, the
// instance naming the gateway that tells it; online with "refused": what the
// broker would not let it do (a subscription or a publish, by its topic).
QByteArray bridgeStatePayload(bool online, const QString &instance,
                              const QStringList &refused = QStringList());
// The instance a bridge or bus state names; empty when it names none.
QString instanceOf(const QByteArray &statePayload);
// {"state":"online","line":…} or {"state":"offline","line":…,"reason":…,"failure":…}:
// `reason` in English for people, `failure` the line failure's stable name
// for programs (left out when the gateway closed the bus itself); `instance`
// as in the bridge's state, so that a client can tell a bus state that a
// gateway before this one left.
QByteArray busStatePayload(bool online, const QString &line, const QString &reason,
                           const QString &failure = QString(), const QString &instance = QString());
// The bus's reply in the bytes a raw frame's turn returned: a status frame
// whose checksum holds from the motor the frame addressed (any motor for the
// broadcast read-address); none when there is no such frame.
std::optional<StatusFrame> replyIn(const QByteArray &frame, const QByteArray &received);
// {"transaction":…,"status":"ok"|"error","reply":{…},"tries":n,"error":…}
QByteArray responsePayload(const QJsonValue &transaction, const GatewayAnswer &answer);
// The motor's retained last reply: {"command":…,"address":…,"value":…,"frame":…,"time":…},
// and "position" (the value, 0..255) when the command's reply reports it.
QByteArray motorStatePayload(const GatewayJob &job, const StatusFrame &reply, const QDateTime &at);
