#include "protocol/status_frame.h"

#include <algorithm>
#include <numeric>
#include <utility>

bool statusChecksumHolds(const std::uint8_t *bytes)
{
    const unsigned sum = std::accumulate(bytes, bytes + kStatusFrameBytes - 1, 0u);
    return bytes[kStatusFrameBytes - 1] == (sum & 0xFF);
}

std::optional<StatusFrame> StatusFrameCollector::push(std::uint8_t byte)
{
    m_pending.push_back(byte);
    if (m_pending.size() < std::size_t{kStatusFrameBytes})
        return std::nullopt;
    StatusFrame frame;
    std::copy(m_pending.begin(), m_pending.end(), frame.bytes.begin());
    m_pending.clear();
    return frame;
}

std::vector<std::uint8_t> StatusFrameCollector::reset()
{
    return std::exchange(m_pending, {});
}
