/*
 * Compares received bytes with a sent command frame, by echoed header and checksum, to tell
 * whether they can answer it or merely repeat it.
 */
#include "protocol/reply_match.h"

#include <algorithm>

namespace {

constexpr int kEchoedHeader = 4; // address and code: a reply repeats them

} // namespace

bool isBroadcastFrame(const std::uint8_t *frame)
{
    return frame[3] == std::uint8_t(CommandCode::ReadAddress) && frame[0] == 0 && frame[1] == 0 &&
           frame[2] == 0;
}

bool couldBeReply(const std::uint8_t *frame, const std::uint8_t *bytes, int count)
{
    // The smaller count limits the comparison to bytes already received; with none, any frame
    // still matches.
    if (!isBroadcastFrame(frame) &&
        !std::equal(bytes, bytes + std::min(count, kEchoedHeader), frame))
        return false;
    return count < kStatusFrameBytes || statusChecksumHolds(bytes);
}

bool repeatsFrame(const std::uint8_t *frame, const std::uint8_t *reply)
{
    return std::equal(reply, reply + kStatusFrameBytes, frame) ||
           std::equal(reply, reply + kStatusFrameBytes, frame + 1);
}
