/*
 * Computes and tests the additive checksum, builds replies with it, and empties the collector of a
 * partial frame.
 */
#include "protocol/status_frame.h"

#include <numeric>

std::uint8_t additiveSum(const std::uint8_t *bytes, int count)
{
    // The 0u start keeps the sum in unsigned int until the mask: FF + 02 is 101, which leaves 01.
    return static_cast<std::uint8_t>(std::accumulate(bytes, bytes + count, 0u) & 0xFF);
}

bool statusChecksumHolds(const std::uint8_t *bytes)
{
    return bytes[kStatusFrameBytes - 1] == additiveSum(bytes, kStatusFrameBytes - 1);
}

StatusFrame buildStatusFrame(DeviceAddress address, std::uint8_t fourth, std::uint8_t value)
{
    StatusFrame frame{{address[0], address[1], address[2], fourth, value, 0}};
    frame.bytes[5] = additiveSum(frame.bytes.data(), 5);
    return frame;
}

std::vector<std::uint8_t> StatusFrameCollector::reset()
{
    // Copied before the count is cleared, since the count marks which bytes are pending.
    const std::vector<std::uint8_t> dropped(m_frame.bytes.begin(), m_frame.bytes.begin() + m_count);
    m_count = 0;
    return dropped;
}
