/*
 * Builds, checks, names and sends the seven-byte command frame. sendCommand turns the operator's
 * fields into bytes, and buildCommandFrame closes them with the same additive sum that
 * commandChecksumHolds tests.
 */
#include "protocol/command_frame.h"

#include "protocol/number_text.h"


const char *commandName(std::uint8_t code)
{
    // Any byte may come in: the enum has a fixed underlying type, so the cast is defined for
    // unlisted codes too, and they fall through to nullptr.
    switch (static_cast<CommandCode>(code)) {
    case CommandCode::Open:
        return "Open";
    case CommandCode::Close:
        return "Close";
    case CommandCode::Stop:
        return "Stop";
    case CommandCode::FullSpeedOpen:
        return "FullSpeedOpen";
    case CommandCode::FullSpeedClose:
        return "FullSpeedClose";
    case CommandCode::Proportional:
        return "Proportional";
    case CommandCode::ReadPosition:
        return "ReadPosition";
    case CommandCode::ReadAddress:
        return "ReadAddress";
    case CommandCode::Pair:
        return "Pair";
    }
    return nullptr;
}

bool commandChecksumHolds(const std::uint8_t *bytes)
{
    return bytes[kCommandFrameBytes - 1] == additiveSum(bytes, kCommandFrameBytes - 1);
}

CommandFrame buildCommandFrame(DeviceAddress address, CommandCode code, std::uint8_t channel,
                               std::uint8_t count)
{
    CommandFrame frame{
        {address[0], address[1], address[2], static_cast<std::uint8_t>(code), channel, count, 0}};
    // Needs the first six bytes in place: 03 02 01 11 01 02 sums to 1A.
    frame.bytes[6] = additiveSum(frame.bytes.data(), 6);
    return frame;
}

void sendCommand(StatusFrameCollector &received, CommandCode code, CommandFields fields,
                 ByteSink &link)
{
    // Must precede the first write, or leftover bytes would count towards the six of the new
    // reply.
    received.reset();
    const std::uint8_t channel = toByte(textToNumber(fields.channel.text()));
    // The broadcast bypasses encodeAddressText, so the address field is neither read nor padded.
    const DeviceAddress address = code == CommandCode::ReadAddress
                                      ? DeviceAddress{0, 0, 0}
                                      : encodeAddressText(fields.address);
    const std::uint8_t count = toByte(textToNumber(fields.count.text()));
    for (std::uint8_t byte : buildCommandFrame(address, code, channel, count).bytes)
        link.writeByte(byte);
}
