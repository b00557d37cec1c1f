/*
 * Turns MQTT topics and payloads into checked raw frames and bus answers into JSON, holding no
 * state of its own. The gateway takes the bus name from the topic, vets the response topic and
 * then the payload, and builds each answer here. Both fault checks return an empty string to
 * accept and a reason to refuse.
 */
#include "gateway/frame_payload.h"

#include "protocol/command_frame.h"
#include "protocol/traffic_line.h"

#include <QJsonDocument>
#include <QJsonObject>

std::optional<QString> parseFrameTopic(const QString &base, const QString &topic)
{
    const QString prefix = base + u'/';
    const QString suffix = QStringLiteral("/frames/in");
    if (!topic.startsWith(prefix) || !topic.endsWith(suffix))
        return std::nullopt;
    // With base "a", the topic "a/frames/in" uses one slash for both prefix and suffix, so the
    // length is -1 and mid() returns "frames/in", which the slash test below rejects.
    const QString bus = topic.mid(prefix.size(), topic.size() - prefix.size() - suffix.size());
    if (bus.isEmpty() || bus.contains(u'/'))
        return std::nullopt;
    return bus;
}

QString replySpace(const QString &base, const QString &bus)
{
    // The trailing slash keeps a prefix match from accepting a sibling such as
    // ".../frames/replyx".
    return base + u'/' + bus + QStringLiteral("/frames/reply/");
}

QString replyTopicFault(const QString &base, const QString &bus, const QString &topic)
{
    const QString space = replySpace(base, bus);
    const QString shown = topic.left(64) + (topic.size() > 64 ? QStringLiteral("…") : QString());
    // Counted in UTF-8 bytes, as sent, not in QString's UTF-16 units.
    if (topic.toUtf8().size() > kMaxReplyTopicBytes)
        return QStringLiteral("the response topic is longer than %1 bytes").arg(kMaxReplyTopicBytes);
    if (!topic.startsWith(space) || topic.size() == space.size() || topic.contains(u'+') ||
        topic.contains(u'#') || topic.contains(QStringLiteral("//")) || topic.endsWith(u'/') ||
        topic.contains(QChar(0)))
        return QStringLiteral("the response topic \"%1\" is not inside %2#, where this gateway "
                              "answers")
            .arg(shown, space);
    return {};
}

QString frameFault(const QByteArray &payload)
{
    // Must come first: the checks below, and the caller afterwards, read fixed offsets.
    if (payload.size() != kCommandFrameBytes)
        return QStringLiteral("%1 bytes, not a frame of %2")
            .arg(payload.size())
            .arg(kCommandFrameBytes);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(payload.constData());
    // For 03 02 01 00 01 02 the sum is 09.
    if (!commandChecksumHolds(bytes))
        return QStringLiteral("bad checksum: byte 7 is %1, the sum of bytes 1 to 6 is %2")
            .arg(hexText(payload.right(1)), hexText(QByteArray(1, char(additiveSum(bytes, 6)))));
    if (!commandName(bytes[3]))
        return QStringLiteral("%1 is not a command's code").arg(hexText(payload.mid(3, 1)));
    return {};
}

QByteArray frameAnswerPayload(const QByteArray &frame, const QByteArray &received,
                              const QString &error)
{
    QString shown = hexText(frame.left(kMaxFrameShownBytes));
    if (frame.size() > kMaxFrameShownBytes)
        shown += QStringLiteral(" …");
    QJsonObject answer{{QStringLiteral("frame"), shown},
                       {QStringLiteral("status"),
                        error.isEmpty() ? QStringLiteral("ok") : QStringLiteral("error")}};
    // Bytes received alongside an error are left out of the answer.
    if (error.isEmpty())
        answer.insert(QStringLiteral("received"), hexText(received));
    else
        answer.insert(QStringLiteral("error"), error);
    return QJsonDocument(answer).toJson(QJsonDocument::Compact);
}
