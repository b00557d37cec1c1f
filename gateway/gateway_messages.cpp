/*
 * Builds the JSON texts for the states of the bridge, buses and motors and for the answers to
 * requests, and reads back the two things the gateway needs from outside: the instance in a state
 * and the status frame in raw bytes. The functions keep no state, and the builders end in
 * compact().
 */
#include "gateway/gateway_messages.h"

#include "protocol/traffic_line.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace {

QByteArray compact(const QJsonObject &object)
{
    // QJsonObject keeps its keys sorted, so the order of the insert() calls does not show in the
    // text.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QJsonObject replyObject(const StatusFrame &reply)
{
    return {{QStringLiteral("address"), formatAddress(reply.address())},
            {QStringLiteral("value"), int(reply.value())},
            {QStringLiteral("frame"),
             hexText(std::vector<std::uint8_t>(reply.bytes.begin(), reply.bytes.end()))}};
}

} // namespace

bool replyReportsPosition(CommandCode code)
{
    switch (code) {
    case CommandCode::Open:
    case CommandCode::Close:
    case CommandCode::Stop:
    case CommandCode::FullSpeedOpen:
    case CommandCode::FullSpeedClose:
    case CommandCode::Proportional:
    case CommandCode::ReadPosition:
        return true;
    case CommandCode::ReadAddress:
    case CommandCode::Pair:
        return false;
    }
    // Reached only by a value outside the enumerators above; the switch has no default, so a
    // compiler can warn of a new one left out.
    return false;
}

QByteArray bridgeStatePayload(bool online, const QString &instance, const QStringList &refused)
{
    QJsonObject state{
        {QStringLiteral("state"), online ? QStringLiteral("online") : QStringLiteral("offline")},
        {QStringLiteral("instance"), instance}};
    // Refusals are left out of an offline state even when the caller passes some.
    if (online && !refused.isEmpty())
        state.insert(QStringLiteral("refused"), QJsonArray::fromStringList(refused));
    return compact(state);
}

QString instanceOf(const QByteArray &statePayload)
{
    // Text that is not a JSON object ends as an empty string here, with no separate error path.
    return QJsonDocument::fromJson(statePayload)
        .object()
        .value(QStringLiteral("instance"))
        .toString();
}

QByteArray busStatePayload(bool online, const QString &line, const QString &reason,
                           const QString &failure, const QString &instance)
{
    QJsonObject state{
        {QStringLiteral("state"), online ? QStringLiteral("online") : QStringLiteral("offline")},
        {QStringLiteral("line"), line}};
    if (!instance.isEmpty())
        state.insert(QStringLiteral("instance"), instance);
    if (!online)
        state.insert(QStringLiteral("reason"), reason);
    if (!online && !failure.isEmpty())
        state.insert(QStringLiteral("failure"), failure);
    return compact(state);
}

std::optional<StatusFrame> replyIn(const QByteArray &frame, const QByteArray &received)
{
    // Bytes 0 to 2 are the address and byte 3 the command code, so a shorter frame cannot be
    // matched.
    if (frame.size() < 4)
        return std::nullopt;
    const bool broadcast = CommandCode(std::uint8_t(frame.at(3))) == CommandCode::ReadAddress;
    // Tries each offset, so stray bytes ahead of the reply do no harm: with one such byte, the
    // frame is found at offset 1. The first match wins, and fewer bytes than a frame give none.
    for (qsizetype at = 0; at + kStatusFrameBytes <= received.size(); ++at) {
        StatusFrame reply;
        std::copy_n(reinterpret_cast<const std::uint8_t *>(received.constData()) + at,
                    kStatusFrameBytes, reply.bytes.begin());
        // The casts matter where char is signed: 0xA3 would be -93 there and never equal the
        // unsigned 163.
        if (reply.checksumHolds() && (broadcast || (reply.bytes[0] == std::uint8_t(frame.at(0)) &&
                                                    reply.bytes[1] == std::uint8_t(frame.at(1)) &&
                                                    reply.bytes[2] == std::uint8_t(frame.at(2)))))
            return reply;
    }
    return std::nullopt;
}

QByteArray responsePayload(const QJsonValue &transaction, const GatewayAnswer &answer)
{
    QJsonObject response{
        {QStringLiteral("transaction"), transaction},
        {QStringLiteral("status"), answer.ok ? QStringLiteral("ok") : QStringLiteral("error")},
        {QStringLiteral("tries"), answer.tries}};
    // The response carries either "reply" or "error", not both; an ok answer without a frame takes
    // the second branch.
    if (answer.ok && answer.reply)
        response.insert(QStringLiteral("reply"), replyObject(*answer.reply));
    else
        response.insert(QStringLiteral("error"), answer.error);
    return compact(response);
}

QByteArray motorStatePayload(const GatewayJob &job, const StatusFrame &reply, const QDateTime &at)
{
    QJsonObject state = replyObject(reply);
    state.insert(QStringLiteral("command"), job.word);
    // A number, so that a dashboard's template reads it as the position.
    if (replyReportsPosition(job.code))
        state.insert(QStringLiteral("position"), int(reply.value()));
    // Published in UTC whatever zone `at` has: 14:00 at UTC+2 becomes 12:00:00.000Z.
    state.insert(QStringLiteral("time"), at.toUTC().toString(Qt::ISODateWithMs));
    return compact(state);
}
