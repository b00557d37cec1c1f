// One line of a traffic log: the simulator's bus monitor, the window's log and
// motor485ctl all print frames this way.
//
//   12.345 TX 03 02 01 11 01 02 1A  Open motor 010203 channel 1 count 2
//   12.367 RX 03 02 01 11 02 19  reply motor 010203 value 2
//   12.890 RX 03 02 01 11 02 18  no valid reply: bad checksum
//
// Time in seconds since the log began, to the millisecond; the note after two
// spaces says what the bytes are. Bytes that form no valid reply carry a note
// that starts with "no valid reply".
#pragma once

#include "protocol/command_frame.h"
#include "protocol/status_frame.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kNoValidReplyBadChecksum = "no valid reply: bad checksum";
inline constexpr std::string_view kNoValidReplyIncomplete = "no valid reply: incomplete";

// "03 02 01": uppercase, one space between bytes; every program shows bytes so.
std::string hexBytes(const std::vector<std::uint8_t> &bytes);
QString hexText(const std::vector<std::uint8_t> &bytes);
QString hexText(const QByteArray &bytes);

// "12.345 RX 03 02 01 11 01 02 1A  note"; without the note and its two spaces
// when the note is empty.
std::string formatLogLine(std::int64_t timeUs, std::string_view direction,
                          const std::vector<std::uint8_t> &bytes, std::string_view note);

// "Open motor 010203 channel 1 count 2", "ReadAddress broadcast channel 1 count 2",
// "code 7F motor 010203 channel 1 count 2" for a code that is no command.
std::string commandNote(const CommandFrame &frame);

// "reply motor 010203 value 2", or the bad-checksum mark.
std::string replyNote(const StatusFrame &frame);
