// What goes on the wire for one command.
//
//   byte:  1    2    3    4     5        6      7
//         A1   A2   A3   code  channel  count  (sum of bytes 1..6) mod 256
#pragma once

#include "protocol/address_codec.h"
#include "protocol/status_frame.h"
#include "protocol/text_store.h"

#include <array>
#include <cstdint>

enum class CommandCode : std::uint8_t {
    Open = 0x11,
    Close = 0x33,
    Stop = 0x55,
    FullSpeedOpen = 0x1E,
    FullSpeedClose = 0x3C,
    Proportional = 0x04,
    ReadPosition = 0x00,
    ReadAddress = 0x20, // the one broadcast: sent with address bytes 0
    Pair = 0xCC,
};

constexpr int kCommandFrameBytes = 7;

// The name of a command code as the logs print it ("Open", "ReadAddress"), or
// nullptr for a code that is no command.
const char *commandName(std::uint8_t code);

// What the window's three fields hold at start; motor485ctl uses the same
// values when it is not told otherwise.
inline constexpr const char16_t *kStartAddressText = u"010203";
inline constexpr const char16_t *kStartChannelText = u"1";
inline constexpr const char16_t *kStartCountText = u"2";

struct CommandFrame
{
    std::array<std::uint8_t, kCommandFrameBytes> bytes;
};

// Byte 7 against bytes 1..6 of seven bytes.
bool commandChecksumHolds(const std::uint8_t *bytes);

CommandFrame buildCommandFrame(DeviceAddress address, CommandCode code, std::uint8_t channel,
                               std::uint8_t count);

// Where the bytes of a frame go: the serial link in the program.
class ByteSink
{
public:
    virtual ~ByteSink() = default;
    virtual bool writeByte(std::uint8_t byte) = 0; // blocks until the byte is taken
};

// The three fields that a command reads; the address is written back when it
// is completed with zeros.
struct CommandFields
{
    TextStore &address;
    const TextStore &channel;
    const TextStore &count;
};

// The work of the window's issueCommand: drops a half-received reply, reads
// the channel, the address (written back completed with zeros) and the count,
// and writes the seven bytes one at a time. Failed writes are ignored: the
// frame is built and the address completed regardless.
void sendCommand(StatusFrameCollector &received, CommandCode code, CommandFields fields,
                 ByteSink &link);
