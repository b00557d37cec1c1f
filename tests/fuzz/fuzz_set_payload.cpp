// The gateway's set payload parser on any bytes: it answers every payload
// with a command or a reason, never both; what it accepts is a command word
// with channel and count texts of 0..255, and a command it accepted, written
// back as JSON, reads as the same command with the same transaction.
#include "bus/command_words.h"
#include "fuzz_check.h"
#include "gateway/set_payload.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

bool isByteText(const QString &text)
{
    bool ok = false;
    const int n = text.toInt(&ok);
    return ok && n >= 0 && n <= 255 && QString::number(n) == text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray payload(reinterpret_cast<const char *>(data), qsizetype(size));
    const ParsedSet parsed = parseSetPayload(payload);

    FUZZ_CHECK(parsed.command.has_value() != !parsed.error.isEmpty());
    FUZZ_CHECK(parsed.transaction.isNull() || parsed.transaction.isDouble() ||
               (parsed.transaction.isString() &&
                parsed.transaction.toString().size() <= kMaxTransactionChars));
    if (size > std::size_t{kMaxSetPayloadBytes})
        FUZZ_CHECK(!parsed.command);
    if (!parsed.command)
        return 0;

    const SetCommand &command = *parsed.command;
    FUZZ_CHECK(commandForWord(command.word) == command.code);
    FUZZ_CHECK(isByteText(command.channel));
    FUZZ_CHECK(isByteText(command.count));

    QJsonObject again{{QStringLiteral("command"), command.word},
                      {QStringLiteral("channel"), command.channel.toInt()},
                      {QStringLiteral("count"), command.count.toInt()}};
    if (!parsed.transaction.isNull())
        again.insert(QStringLiteral("transaction"), parsed.transaction);
    const ParsedSet reread = parseSetPayload(QJsonDocument(again).toJson(QJsonDocument::Compact));
    FUZZ_CHECK(reread.command.has_value());
    FUZZ_CHECK(reread.command->code == command.code);
    FUZZ_CHECK(reread.command->channel == command.channel);
    FUZZ_CHECK(reread.command->count == command.count);
    FUZZ_CHECK(reread.transaction == parsed.transaction);
    return 0;
}
