#include "gateway/gateway_messages.h"

#include "protocol/traffic_line.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

QByteArray compact(const QJsonObject &object)
{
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
    return false;
}

QByteArray bridgeStatePayload(bool online)
{
    return compact(
        {{QStringLiteral("state"), online ? QStringLiteral("online") : QStringLiteral("offline")}});
}

QByteArray busStatePayload(bool online, const QString &line, const QString &reason,
                           const QString &failure)
{
    QJsonObject state{
        {QStringLiteral("state"), online ? QStringLiteral("online") : QStringLiteral("offline")},
        {QStringLiteral("line"), line}};
    if (!online)
        state.insert(QStringLiteral("reason"), reason);
    if (!online && !failure.isEmpty())
        state.insert(QStringLiteral("failure"), failure);
    return compact(state);
}

QByteArray responsePayload(const QJsonValue &transaction, const GatewayAnswer &answer)
{
    QJsonObject response{
        {QStringLiteral("transaction"), transaction},
        {QStringLiteral("status"), answer.ok ? QStringLiteral("ok") : QStringLiteral("error")},
        {QStringLiteral("tries"), answer.tries}};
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
    state.insert(QStringLiteral("time"), at.toUTC().toString(Qt::ISODateWithMs));
    return compact(state);
}
