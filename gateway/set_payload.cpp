/*
 * Turns the text of an MQTT message into a command for one motor, and its topic into the names of
 * bus and motor. The payload's forms are tried from plainest to richest: a fixed word, a bare
 * decimal position, then a JSON object, which holds either a position or a named command.
 * Whichever form matches, channel and count end as decimal text from 0 to 255 or as the window's
 * start texts. The first rule broken ends the parse with an error and no command. Nothing is kept
 * between calls.
 */
#include "gateway/set_payload.h"

#include "bus/command_words.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>

namespace {

constexpr int kMaxTopicNameChars = 64;

struct PlainWord
{
    const char *payload;
    const char *word;
    CommandCode code;
};

// What a valve in a home-automation dashboard sends.
constexpr PlainWord kPlainWords[] = {
    {"OPEN", "open", CommandCode::Open},
    {"CLOSE", "close", CommandCode::Close},
    {"STOP", "stop", CommandCode::Stop},
};

// The command stays empty, which is how a caller tells a refusal from a result. The default null
// transaction serves refusals made before one has been accepted.
ParsedSet refused(const QString &error, const QJsonValue &transaction = QJsonValue())
{
    ParsedSet parsed;
    parsed.transaction = transaction;
    parsed.error = error;
    return parsed;
}

// A JSON number that is a whole number from 0 to 255, as decimal text.
std::optional<QString> byteNumber(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Written as a negated range so that a NaN would fail it as well. 1.5 is refused because its
    // floor is 1, while 2.0 and 1e2 pass as "2" and "100".
    if (!(number >= 0 && number <= 255) || std::floor(number) != number)
        return std::nullopt;
    return QString::number(int(number));
}

// A dashboard's valve that reports its position sends the wanted position
// as bare decimal text: "0" to "255", no sign, no fraction.
std::optional<QString> barePosition(const QByteArray &plain)
{
    // At most three characters, so toInt() below cannot overflow; its largest input is 999.
    if (plain.isEmpty() || plain.size() > 3)
        return std::nullopt;
    for (const char c : plain)
        if (c < '0' || c > '9')
            return std::nullopt;
    const int number = plain.toInt();
    if (number > 255)
        return std::nullopt;
    // Formatted anew from the number, so leading zeros go: "007" becomes "7".
    return QString::number(number);
}

// The proportional command, whose count is the target position, on the
// window's start channel.
SetCommand toPosition(const QString &count)
{
    return SetCommand{CommandCode::Proportional, QStringLiteral("proportional"),
                      QString::fromUtf16(kStartChannelText), count};
}

} // namespace

ParsedSet parseSetPayload(const QByteArray &payload)
{
    // Measured before trimming, so surrounding white space counts; exactly kMaxSetPayloadBytes
    // still passes.
    if (payload.size() > kMaxSetPayloadBytes)
        return refused(QStringLiteral("the payload has %1 bytes, more than %2")
                           .arg(payload.size())
                           .arg(kMaxSetPayloadBytes));

    // Only the ends are trimmed and the case must match: "OPEN\n" is the plain word, "open" is not
    // and ends as a refusal below.
    const QByteArray plain = payload.trimmed();
    for (const PlainWord &row : kPlainWords)
        if (plain == row.payload) {
            ParsedSet parsed;
            parsed.command = SetCommand{row.code, QString::fromLatin1(row.word),
                                        QString::fromUtf16(kStartChannelText),
                                        QString::fromUtf16(kStartCountText)};
            return parsed;
        }
    // "300" yields no position here, goes on to the JSON parser and is refused there, since a bare
    // number is no object.
    if (const std::optional<QString> position = barePosition(plain)) {
        ParsedSet parsed;
        parsed.command = toPosition(*position);
        return parsed;
    }

    QJsonParseError jsonError{};
    const QJsonDocument doc = QJsonDocument::fromJson(payload, &jsonError);
    if (jsonError.error != QJsonParseError::NoError || !doc.isObject())
        return refused(QStringLiteral("the payload is neither a JSON object, OPEN, CLOSE, STOP "
                                      "nor a position from 0 to 255"));
    const QJsonObject object = doc.object();

    // Read ahead of all other keys so that each later refusal can carry it. A missing key is made
    // null, so that it and an explicit null are treated alike. A transaction that is itself
    // refused is not handed back.
    QJsonValue transaction = object.value(u"transaction");
    if (transaction.isUndefined())
        transaction = QJsonValue();
    if (transaction.isString()) {
        if (transaction.toString().size() > kMaxTransactionChars)
            return refused(
                QStringLiteral("transaction: longer than %1 characters").arg(kMaxTransactionChars));
    } else if (transaction.isDouble()) {
        // JSON's numbers are read as doubles: a whole number beyond 2^53 or a
        // fraction would come back as another text than the client sent.
        constexpr double kExactLimit = 9007199254740991.0; // 2^53 - 1
        const double n = transaction.toDouble();
        // 9007199254740991 passes; 9007199254740992 and 1.5 do not.
        if (n != std::trunc(n) || std::fabs(n) > kExactLimit)
            return refused(QStringLiteral("transaction: a number is carried exactly only as a "
                                          "whole number from -%1 to %1; send it as a string")
                               .arg(qint64(kExactLimit)));
    } else if (!transaction.isNull()) {
        return refused(QStringLiteral("transaction: neither a string nor a number"));
    }

    // A misspelt key such as "chanel" is refused, as otherwise the command would run on the
    // default channel. The error quotes at most 32 characters of the key.
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key() != u"command" && it.key() != u"channel" && it.key() != u"count" &&
            it.key() != u"transaction" && it.key() != u"position")
            return refused(QStringLiteral("unknown key \"%1\"").arg(it.key().left(32)),
                           transaction);

    // {"position": N}: what a script sends where a dashboard sends bare N.
    if (const QJsonValue position = object.value(u"position"); !position.isUndefined()) {
        if (object.contains(u"command") || object.contains(u"count"))
            return refused(QStringLiteral("position: a command of its own, given without "
                                          "command and count"),
                           transaction);
        const std::optional<QString> count = byteNumber(position);
        if (!count)
            return refused(QStringLiteral("position: not a whole number from 0 to 255"),
                           transaction);
        ParsedSet parsed;
        // Starts on the start channel, which a given "channel" then replaces:
        // {"position":128,"channel":3} becomes the proportional command with channel "3" and count
        // "128".
        parsed.command = toPosition(*count);
        parsed.transaction = transaction;
        if (const QJsonValue channel = object.value(u"channel"); !channel.isUndefined()) {
            const std::optional<QString> text = byteNumber(channel);
            if (!text)
                return refused(QStringLiteral("channel: not a whole number from 0 to 255"),
                               transaction);
            parsed.command->channel = *text;
        }
        return parsed;
    }

    const QJsonValue commandValue = object.value(u"command");
    if (!commandValue.isString())
        return refused(QStringLiteral("command: missing or not a string"), transaction);
    const QString word = commandValue.toString();
    const std::optional<CommandCode> code = commandForWord(word);
    if (!code)
        return refused(QStringLiteral("unknown command \"%1\"").arg(word.left(32)), transaction);

    // Starts from the default texts; the loop below overwrites only what the object gives.
    // {"command":"open","count":2} keeps the start channel and gets count "2".
    SetCommand command{*code, word, QString::fromUtf16(kStartChannelText),
                       QString::fromUtf16(kStartCountText)};
    for (const auto &[key, field] :
         {std::pair{u"channel", &command.channel}, std::pair{u"count", &command.count}}) {
        const QJsonValue value = object.value(QStringView(key));
        // Only an absent key keeps its default. An explicit null is a value, and byteNumber()
        // refuses it.
        if (value.isUndefined())
            continue;
        const std::optional<QString> text = byteNumber(value);
        if (!text)
            return refused(
                QStringLiteral("%1: not a whole number from 0 to 255").arg(QStringView(key)),
                transaction);
        *field = *text;
    }

    ParsedSet parsed;
    // Copied after the loop, because the loop's pointers write into the local command.
    parsed.command = command;
    parsed.transaction = transaction;
    return parsed;
}

std::optional<SetTopic> parseSetTopic(const QString &base, const QString &topic)
{
    // The slash belongs to the prefix, so that base "plant" does not match "plant2/a/b/set".
    const QString prefix = base + u'/';
    if (!topic.startsWith(prefix) || !topic.endsWith(u"/set"))
        return std::nullopt;
    // 4 is the length of "/set". For base "m" and "m/bus1/motor2/set" this takes 17 - 2 - 4 = 11
    // characters, "bus1/motor2". In "m/set" prefix and suffix share the slash and the length is
    // -1, for which mid() returns the rest, "set"; having one part, it is turned away below.
    const QString middle = topic.mid(prefix.size(), topic.size() - prefix.size() - 4);
    const QStringList parts = middle.split(u'/');
    if (parts.size() != 2 || parts[0].isEmpty() || parts[1].isEmpty())
        return std::nullopt;
    return SetTopic{parts[0], parts[1]};
}

bool isTopicName(const QString &name)
{
    if (name.isEmpty() || name.size() > kMaxTopicNameChars)
        return false;
    // isLetterOrNumber() accepts letters of any script, so the bound of 128 narrows it to ASCII.
    // '/', '+' and '#' fail too: a name can neither add a topic level nor act as a wildcard.
    for (QChar c : name)
        if (!(c.isLetterOrNumber() && c.unicode() < 128) && c != u'-' && c != u'_')
            return false;
    return true;
}
