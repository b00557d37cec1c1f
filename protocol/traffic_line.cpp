/*
 * Turns frames and raw bytes into the text of a traffic log. hexBytes does the byte formatting for
 * both hexText forms and for formatLogLine, which adds time, direction and a note. The notes come
 * from commandNote and replyNote, which read the fields out of a frame.
 */
#include "protocol/traffic_line.h"

#include "protocol/reply_match.h"

#include <algorithm>
#include <cstdio>

std::string hexBytes(const std::vector<std::uint8_t> &bytes)
{
    std::string text;
    // Room for a space, two digits and the terminating zero.
    char pair[4];
    for (std::uint8_t byte : bytes) {
        std::snprintf(pair, sizeof pair, text.empty() ? "%02X" : " %02X", byte);
        text += pair;
    }
    return text;
}

QString hexText(const std::vector<std::uint8_t> &bytes)
{
    return QString::fromStdString(hexBytes(bytes));
}

QString hexText(const QByteArray &bytes)
{
    // A char may be signed; the conversion to uint8_t turns -1 back into 255, so it prints as FF.
    return hexText(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

std::string formatLogLine(std::int64_t timeUs, std::string_view direction,
                          const std::vector<std::uint8_t> &bytes, std::string_view note)
{
    // A negative time counts as 0. The division drops part milliseconds: 12345678 becomes 12345
    // and prints as 12.345.
    const std::int64_t ms = std::max<std::int64_t>(timeUs, 0) / 1000;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%lld.%03lld", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    std::string line = std::string(stamp) + " " + std::string(direction);
    if (!bytes.empty())
        line += " " + hexBytes(bytes);
    if (!note.empty())
        line += "  " + std::string(note);
    return line;
}

std::string commandNote(const CommandFrame &frame)
{
    const auto &b = frame.bytes;
    std::string text;
    if (const char *name = commandName(b[3])) {
        text = name;
    } else {
        char code[16];
        std::snprintf(code, sizeof code, "code %02X", b[3]);
        text = code;
    }
    // Decided by code and address together, so a ReadAddress sent to a nonzero address is noted
    // with its motor.
    text += isBroadcastFrame(b.data()) ? std::string(" broadcast")
                      : " motor " + formatAddressBytes(b[0], b[1], b[2]).toStdString();
    text += " channel " + std::to_string(b[4]) + " count " + std::to_string(b[5]);
    return text;
}

std::string replyNote(const StatusFrame &frame)
{
    // Tested first, because fields from a frame with a bad sum must not be logged as a motor's
    // value.
    if (!frame.checksumHolds())
        return std::string(kNoValidReplyBadChecksum);
    const DeviceAddress a = frame.address();
    return "reply motor " + formatAddressBytes(a[0], a[1], a[2]).toStdString() + " value " +
           std::to_string(frame.value());
}
