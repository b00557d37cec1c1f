#include "protocol/status_frame.h"

#include <numeric>

bool statusChecksumHolds(const std::uint8_t *bytes)
{
    const unsigned sum = std::accumulate(bytes, bytes + kStatusFrameBytes - 1, 0u);
    return bytes[kStatusFrameBytes - 1] == (sum & 0xFF);
}

std::vector<std::uint8_t> StatusFrameCollector::reset()
{
    const std::vector<std::uint8_t> dropped(m_frame.bytes.begin(), m_frame.bytes.begin() + m_count);
    m_count = 0;
    return dropped;
}
