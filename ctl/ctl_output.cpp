/*
 * Turns command outcomes, monitored traffic, port checks and diagnoses into finished lines, as
 * text or as compact JSON, and hands them back; nothing here prints or keeps state. Most functions
 * take a `json` flag and either fill one object or build one string from the same values. Bytes
 * and addresses pass through shared formatters, so both forms spell them alike. Percentiles are
 * worked out only when a summary is formatted, from the raw round trips the caller collected.
 * Device names go through withoutPassword() here, so callers may pass them as given.
 */
#include "ctl/ctl_output.h"

#include "protocol/traffic_line.h"
#include "serial/line_url.h"
#include "serial/mqtt_url.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>

namespace {

QString hex(const std::vector<std::uint8_t> &bytes)
{
    return hexText(bytes);
}

// Copies the array into a vector for the overload above. It must stay below that overload: the
// call in this body is looked up where the template is defined, and the argument's own namespace,
// std, would not lead to it later.
template <std::size_t N> QString hex(const std::array<std::uint8_t, N> &bytes)
{
    return hex(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

QString address(const DeviceAddress &a)
{
    return formatAddressBytes(a[0], a[1], a[2]);
}

// Compact form has no line breaks, and one inside a string is escaped, so an object stays on one
// line. QJsonObject sorts its keys, so the order in which callers insert them does not show.
QString jsonLine(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// Rounds to one decimal but stays a number for JSON: 12.34 becomes 123.4, rounds to 123 and comes
// back as 12.3. Text uses ms(), which keeps a trailing zero, as in "12.0 ms".
double tenths(double ms)
{
    return std::round(ms * 10) / 10;
}

QString ms(double value)
{
    return QString::number(value, 'f', 1) + QStringLiteral(" ms");
}

// "try 1: no answer; try 2: 03 02 01 11 02 18 bad checksum" for the tries
// that got no valid reply.
QString failedTries(const CommandOutcome &o)
{
    QStringList tries;
    // Walks the tries, not the rejected list, so a try in which nothing came still gets an entry.
    // With three tries and rejected bytes in the second only, a NoReply outcome gives "try 1: no
    // answer; try 2: ...; try 3: no answer".
    for (int attempt = 1; attempt <= o.tries; ++attempt) {
        QStringList pieces;
        for (const RejectedBytes &r : o.rejected)
            if (r.attempt == attempt)
                pieces << hex(r.bytes) + u' ' + r.why;
        // o.end describes how the last try finished; the earlier ones simply failed, or there
        // would have been no later try.
        const bool last = attempt == o.tries;
        if (last && (o.end == CommandOutcome::End::Reply ||
                     o.end == CommandOutcome::End::SeveralAnswers)) {
            // Bytes ahead of the reply in the try that got it.
            if (!pieces.isEmpty())
                tries << QStringLiteral("try %1: %2, then %3")
                             .arg(attempt)
                             .arg(pieces.join(u", "),
                                  o.end == CommandOutcome::End::Reply
                                      ? QStringLiteral("the reply")
                                      : QStringLiteral("the answers"));
        } else if (last && (o.end == CommandOutcome::End::Interrupted ||
                            o.end == CommandOutcome::End::LineLost)) {
            // The wait was cut short here, so silence is worded "no answer yet" and not as a try
            // that ran its full time.
            tries << QStringLiteral("try %1: %2")
                         .arg(attempt)
                         .arg(pieces.isEmpty() ? QStringLiteral("no answer yet")
                                               : pieces.join(u", "));
        } else if (!(last && o.end == CommandOutcome::End::NotSent && pieces.isEmpty())) {
            // A last try that could not be sent and brought no bytes is left out, since "no
            // answer" would suggest that a frame had gone out.
            tries << QStringLiteral("try %1: %2")
                         .arg(attempt)
                         .arg(pieces.isEmpty() ? QStringLiteral("no answer") : pieces.join(u", "));
        }
    }
    // The rejected list does not hold everything when this count is above zero; the note keeps the
    // text from looking complete.
    if (o.rejectedNotKept > 0)
        tries << QStringLiteral("%1 more rejected not shown").arg(o.rejectedNotKept);
    return tries.join(u"; ");
}

// The wording of the JSON field "end". The text form has its own wording in commandLine(), so a
// new End value needs a case in both.
QString endText(const CommandOutcome &o)
{
    switch (o.end) {
    case CommandOutcome::End::Reply:
        return QStringLiteral("reply");
    case CommandOutcome::End::NoReply:
        return QStringLiteral("no valid reply");
    case CommandOutcome::End::Interrupted:
        return QStringLiteral("interrupted");
    case CommandOutcome::End::NotSent:
        return QStringLiteral("not sent");
    case CommandOutcome::End::LineLost:
        return QStringLiteral("line lost");
    case CommandOutcome::End::SeveralAnswers:
        return QStringLiteral("several motors answered");
    }
    // Reached only by a value outside the enum. Without a default label, compilers that check enum
    // switches can point out a missing case.
    return {};
}

} // namespace

// Takes the values by copy, because sorting would otherwise disturb the caller's order. No value
// is interpolated: the result is one of those measured, or 0 for an empty list.
double percentile(std::vector<double> values, double share)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // For ten values, a share of 0.5 gives rank 5 and so index 4; 0.99 gives ceil(9.9) = 10 and
    // index 9, the largest. The clamp keeps a share of 0 at the first value, where rank 0 minus 1
    // would wrap around.
    const auto rank = std::size_t(std::ceil(share * double(values.size())));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

// Formats one finished command. "ok" is true for a single valid reply only, so an outcome in which
// several motors answered counts as not ok even though its frames were valid.
QString commandLine(const QString &word, const CommandOutcome &o, bool json)
{
    if (json) {
        QJsonObject line{{"type", "command"},   {"command", word},
                         {"sent", hex(o.sent)}, {"ok", o.end == CommandOutcome::End::Reply},
                         {"end", endText(o)},   {"tries", o.tries}};
        if (o.reply) {
            line["reply"] = hex(o.reply->bytes);
            line["address"] = address(o.reply->address());
            line["value"] = o.reply->value();
            line["rtt_ms"] = tenths(o.roundTripMs);
        } else {
            // The keys stay present as null, so a script can read the same four fields whatever
            // the outcome.
            line["reply"] = QJsonValue::Null;
            line["address"] = QJsonValue::Null;
            line["value"] = QJsonValue::Null;
            line["rtt_ms"] = QJsonValue::Null;
        }
        // This key appears for this outcome alone, unlike "rejected" below, which is present as an
        // empty array when nothing was rejected.
        if (o.end == CommandOutcome::End::SeveralAnswers) {
            QJsonArray answers;
            for (const StatusFrame &a : o.answers)
                answers.append(QJsonObject{{"reply", hex(a.bytes)},
                                           {"address", address(a.address())},
                                           {"value", a.value()}});
            line["answers"] = answers;
        }
        QJsonArray rejected;
        for (const RejectedBytes &r : o.rejected)
            rejected.append(
                QJsonObject{{"try", r.attempt}, {"bytes", hex(r.bytes)}, {"why", r.why}});
        line["rejected"] = rejected;
        if (o.rejectedNotKept > 0)
            line["rejected_not_shown"] = o.rejectedNotKept;
        if (o.ownSixWithheld)
            line["echo_ambiguous"] = true;
        // Through a gateway: how long the frames waited behind other clients'.
        line["queued_ms"] = tenths(o.queuedMs);
        return jsonLine(line);
    }

    QString text = word + u' ' + hex(o.sent) + QStringLiteral(" -> ");
    switch (o.end) {
    case CommandOutcome::End::Reply:
        // Reads o.reply without testing it: an outcome that ends in Reply must carry the reply.
        text += hex(o.reply->bytes) + QStringLiteral("  motor ") + address(o.reply->address()) +
                QStringLiteral(" value ") + QString::number(o.reply->value()) +
                QStringLiteral("  ") + ms(o.roundTripMs);
        break;
    case CommandOutcome::End::NoReply:
        text += QStringLiteral("no valid reply after %1 %2")
                    .arg(o.tries)
                    .arg(o.tries == 1 ? QStringLiteral("try") : QStringLiteral("tries"));
        break;
    case CommandOutcome::End::Interrupted:
        text += QStringLiteral("interrupted");
        break;
    case CommandOutcome::End::NotSent:
        text += QStringLiteral("not sent");
        break;
    case CommandOutcome::End::LineLost:
        text += QStringLiteral("line lost");
        break;
    case CommandOutcome::End::SeveralAnswers: {
        QStringList motors;
        QStringList replies;
        for (const StatusFrame &a : o.answers) {
            motors << address(a.address());
            replies << hex(a.bytes);
        }
        text += QStringLiteral("several motors answered: %1 (%2)")
                    .arg(motors.join(QStringLiteral(", ")), replies.join(QStringLiteral(", ")));
        break;
    }
    }
    // Tries that failed before a reply came are shown too, so a command that succeeded at its
    // second try still tells what went wrong in the first.
    const QString tries = failedTries(o);
    if (!tries.isEmpty())
        text += QStringLiteral("  (") + tries + u')';
    // Text mentions the queue only when there was a wait; JSON gives the figure each time, 0
    // included.
    if (o.queuedMs > 0)
        text += QStringLiteral("  queued ") + ms(o.queuedMs);
    if (o.ownSixWithheld)
        text +=
            QStringLiteral("\n  note: the frame's first six bytes read as a reply of their own, "
                           "so six bytes equal to them are taken for its echo, never for the "
                           "motor's reply; if the adapter does not echo, say --echo off");
    return text;
}

QString summaryLine(const RunSummary &s, bool json)
{
    // An interrupted command is in neither count, so it does not show up as one without a reply.
    const int without = s.commands - s.replied;
    if (json) {
        QJsonObject line{{"type", "summary"},           {"commands", s.commands},
                         {"replied", s.replied},        {"no_reply", without},
                         {"retries", s.retries},        {"rejected", s.rejected},
                         {"interrupted", s.interrupted}};
        // With no round trips percentile() would return 0, which reads like a measured time; null
        // says that there is none.
        if (s.roundTripsMs.empty()) {
            line["rtt_median_ms"] = QJsonValue::Null;
            line["rtt_p99_ms"] = QJsonValue::Null;
            line["rtt_max_ms"] = QJsonValue::Null;
        } else {
            // A share of 1.0 makes the rank equal to the number of values, so the third call
            // yields the maximum. Each call sorts its own copy of the list.
            line["rtt_median_ms"] = tenths(percentile(s.roundTripsMs, 0.5));
            line["rtt_p99_ms"] = tenths(percentile(s.roundTripsMs, 0.99));
            line["rtt_max_ms"] = tenths(percentile(s.roundTripsMs, 1.0));
        }
        return jsonLine(line);
    }
    QString text = QStringLiteral("summary: %1 commands, %2 with a valid reply, %3 without, "
                                  "%4 retries, %5 rejected")
                       .arg(s.commands)
                       .arg(s.replied)
                       .arg(without)
                       .arg(s.retries)
                       .arg(s.rejected);
    // Without a single reply the whole round trip part is left out, the text counterpart of the
    // nulls above.
    if (!s.roundTripsMs.empty())
        text += QStringLiteral("; round trip median %1, p99 %2, max %3")
                    .arg(ms(percentile(s.roundTripsMs, 0.5)), ms(percentile(s.roundTripsMs, 0.99)),
                         ms(percentile(s.roundTripsMs, 1.0)));
    if (s.interrupted)
        text += QStringLiteral("; interrupted");
    return text;
}

QString strayLine(const std::vector<std::uint8_t> &bytes, bool json)
{
    if (json)
        return jsonLine(QJsonObject{{"type", "stray"}, {"bytes", hex(bytes)}});
    return QStringLiteral("stray ") + hex(bytes) + QStringLiteral("  between commands");
}

// Fills the JSON object and the text note side by side in one switch, then returns whichever form
// was asked for. A new kind of piece needs both.
QString monitorLine(qint64 timeUs, const BusPiece &piece, bool json)
{
    std::string note;
    // The integer division drops what is below a millisecond before the value becomes seconds:
    // 1234567 us gives 1234 and then 1.234.
    QJsonObject line{
        {"type", "frame"}, {"time_s", double(timeUs / 1000) / 1000.0}, {"bytes", hex(piece.bytes)}};
    switch (piece.kind) {
    case BusPiece::Kind::Command: {
        CommandFrame frame{};
        // std::copy checks no bounds, so a piece marked Command must not be longer than the
        // frame's array. The fields below are then read by position: three address bytes, the
        // code, the channel and the count.
        std::copy(piece.bytes.begin(), piece.bytes.end(), frame.bytes.begin());
        note = commandNote(frame);
        // Null for a code that has no name; the line then carries null as its command, while the
        // code itself can still be read from "bytes".
        const char *name = commandName(frame.bytes[3]);
        line["kind"] = QStringLiteral("command");
        line["command"] = name ? QString::fromLatin1(name) : QJsonValue(QJsonValue::Null);
        line["address"] = address({frame.bytes[0], frame.bytes[1], frame.bytes[2]});
        line["channel"] = frame.bytes[4];
        line["count"] = frame.bytes[5];
        break;
    }
    case BusPiece::Kind::Reply: {
        StatusFrame frame;
        // As with a command, the piece's kind vouches for its length; the address and value are
        // then decoded by StatusFrame itself.
        std::copy(piece.bytes.begin(), piece.bytes.end(), frame.bytes.begin());
        note = replyNote(frame);
        line["kind"] = QStringLiteral("reply");
        line["address"] = address(frame.address());
        line["value"] = frame.value();
        break;
    }
    case BusPiece::Kind::Stray:
        note = "no valid frame";
        line["kind"] = QStringLiteral("stray");
        break;
    }
    if (json)
        return jsonLine(line);
    // The text form hands over the full microseconds, not the shortened seconds of the JSON
    // object.
    return QString::fromStdString(formatLogLine(timeUs, "RX", piece.bytes, note));
}

QString monitorSummaryLine(const MonitorSummary &s, bool json)
{
    if (json)
        return jsonLine(QJsonObject{{"type", "summary"},
                                    {"replies", s.replies},
                                    {"commands", s.commands},
                                    {"stray_bytes", s.strayBytes}});
    return QStringLiteral("summary: %1 replies, %2 commands, %3 stray bytes")
        .arg(s.replies)
        .arg(s.commands)
        .arg(s.strayBytes);
}

QString portHeader()
{
    return QStringLiteral("port  device                opens");
}

// One row of the port list. `failure` decides everything: a value that is no failure means the
// port opens, and "failure" and "reason" are then null in JSON.
QString portRow(int number, const QString &pinned, const LineFailure &failure, bool json)
{
    const QString device = withoutPassword(pinned);
    const bool opens = !failure.isFailure();
    if (json) {
        QJsonObject line{{"type", "port"}, {"port", number}, {"device", device}, {"opens", opens}};
        line["failure"] =
            opens ? QJsonValue(QJsonValue::Null) : QJsonValue(failureName(failure.kind));
        line["reason"] = opens ? QJsonValue(QJsonValue::Null) : QJsonValue(englishText(failure));
        return jsonLine(line);
    }
    // Negative widths align to the left: 4 and 20 columns, with two spaces between, which puts the
    // third column under the header's "opens". A longer device name is not cut and pushes that
    // column to the right.
    return QStringLiteral("%1  %2  %3")
        .arg(number, -4)
        .arg(device, -20)
        .arg(opens ? QStringLiteral("yes") : QStringLiteral("no: ") + englishText(failure));
}

// Takes no `json` flag because it has no text form; callers print it only when JSON was asked for.
QString portFailureLine(const QString &what, const QString &given, const LineFailure &failure)
{
    const QString device = withoutPassword(given);
    return jsonLine(QJsonObject{{"type", "port"},
                                {"event", what},
                                {"device", device},
                                {"failure", failureName(failure.kind)},
                                {"reason", englishText(failure)}});
}

// JSON yields a list with a single element, so the caller can print either form with the same
// loop.
QStringList diagnosisLines(const DiagnosisReport &r, bool json)
{
    const Diagnosis &verdict = r.verdict;
    if (json) {
        QJsonObject report{{"type", "diagnosis"}, {"line", withoutPassword(r.line)}};
        // Facts that may be unknown are left out of the report instead of being null, here and for
        // the verdict's optional fields below.
        if (!r.identity.driver.isEmpty())
            report["driver"] = r.identity.driver;
        if (r.identity.latencyMs)
            report["latency_timer_ms"] = *r.identity.latencyMs;
        QJsonArray probes;
        for (const auto &[word, probe] : r.probes) {
            QJsonArray rejected;
            for (const ProbeReject &reject : probe.rejected)
                rejected.append(QJsonObject{{"bytes", hexText(reject.bytes)}, {"why", reject.why}});
            // "received" holds probe.data, while "echo" and "reply" have fields of their own, so a
            // script can tell silence from bytes that made no reply.
            probes.append(QJsonObject{{"command", word},
                                      {"sent", hexText(probe.sent)},
                                      {"echo", hexText(probe.echo)},
                                      {"received", hexText(probe.data)},
                                      {"reply", probe.reply ? QJsonValue(hexText(*probe.reply))
                                                            : QJsonValue(QJsonValue::Null)},
                                      {"rejected", rejected}});
        }
        report["verdict"] = verdict.verdict;
        if (verdict.failure.isFailure())
            report["failure"] = failureName(verdict.failure.kind);
        report["summary"] = verdict.summary;
        report["probes"] = probes;
        report["advice"] = QJsonArray::fromStringList(verdict.advice);
        if (!verdict.answeringAddress.isEmpty())
            report["address"] = verdict.answeringAddress;
        if (verdict.replyMs)
            report["reply_ms"] = tenths(*verdict.replyMs);
        if (!verdict.broadcastAddress.isEmpty())
            report["broadcast_address"] = verdict.broadcastAddress;
        if (!verdict.broadcastAddresses.isEmpty())
            report["broadcast_addresses"] = QJsonArray::fromStringList(verdict.broadcastAddresses);
        if (!verdict.garbledBytes.isEmpty())
            report["bytes"] = hexText(verdict.garbledBytes);
        return {jsonLine(report)};
    }
    QString lineText = r.line.isEmpty() ? QStringLiteral("port %1: no device").arg(r.portNumber)
                                        : withoutPassword(r.line);
    // Tested before r.server, so a line that parses as an MQTT URL is described by its bus and
    // broker even if the flag is set as well. The kernel's driver details are added only when
    // neither applies.
    if (const std::optional<MqttUrl> bus = MqttUrl::parse(r.line)) {
        lineText = QStringLiteral("bus %1 behind the gateway on MQTT broker %2 (%3)")
                       .arg(bus->bus, bus->broker(), withoutPassword(r.line));
    } else if (r.server) {
        lineText = QStringLiteral("serial server %1").arg(withoutPassword(r.line));
    } else if (!r.identity.driver.isEmpty()) {
        lineText += QStringLiteral(" (driver %1").arg(r.identity.driver);
        if (r.identity.latencyMs)
            lineText += QStringLiteral(", latency timer %1 ms").arg(*r.identity.latencyMs);
        lineText += u')';
    }
    QStringList lines{QStringLiteral("line: %1").arg(lineText)};
    for (const auto &[word, probe] : r.probes) {
        QString text = QStringLiteral("%1 %2 -> ").arg(word, hexText(probe.sent));
        // The order of the cases matters: several answering motors outrank a single reply, and "no
        // reply" is kept for a probe that brought no data at all. Bytes without a valid frame end
        // up as "no valid reply".
        text += probe.answeredBy.size() > 1
                    ? QStringLiteral("several motors answered: %1")
                          .arg(probe.answeredBy.join(QStringLiteral(", ")))
                : probe.reply ? QStringLiteral("%1 after %2 ms")
                                    .arg(hexText(*probe.reply))
                                    .arg(probe.replyMs, 0, 'f', 1)
                : probe.data.isEmpty() ? QStringLiteral("no reply")
                                       : QStringLiteral("no valid reply");
        for (const ProbeReject &reject : probe.rejected)
            text += QStringLiteral("  (%1 %2)").arg(hexText(reject.bytes), reject.why);
        if (!probe.echo.isEmpty())
            text += QStringLiteral("  (echo %1)").arg(hexText(probe.echo));
        // With a valid reply the raw bytes would add little, so they are shown only when none was
        // found.
        if (!probe.reply && !probe.data.isEmpty())
            text += QStringLiteral("  (bytes %1)").arg(hexText(probe.data));
        lines << text;
    }
    // The verdict follows the probes it was drawn from, and the advice comes last, one line for
    // each entry.
    lines << QStringLiteral("verdict: %1: %2").arg(verdict.verdict, verdict.summary);
    for (const QString &advice : verdict.advice)
        lines << QStringLiteral("advice: %1").arg(advice);
    return lines;
}
