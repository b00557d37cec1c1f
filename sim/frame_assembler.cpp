/*
 * Gathers bytes until seven are held, then emits them with the checksum's verdict. A partial frame
 * is dropped after silence, either by the next push() or by a caller that waits for deadline() and
 * calls expire().
 */
#include "sim/frame_assembler.h"

#include <algorithm>
#include <utility>

std::vector<AssemblerEvent> FrameAssembler::push(std::uint8_t byte, std::int64_t nowUs)
{
    std::vector<AssemblerEvent> events;
    // Must run before the byte is stored: with the last byte at 10,000 us and this one at 60,000,
    // the old bytes go and this one starts a new frame.
    if (auto dropped = expire(nowUs))
        events.push_back(std::move(*dropped));

    m_bytes.push_back(byte);
    m_lastByteUs = nowUs;
    if (m_bytes.size() < std::size_t{kCommandFrameBytes})
        return events;

    const auto kind = commandChecksumHolds(m_bytes.data()) ? AssemblerEvent::Kind::Frame
                                                            : AssemblerEvent::Kind::BadChecksum;
    events.push_back(AssemblerEvent{kind, std::move(m_bytes)});
    // A moved-from vector's content is unspecified; clearing makes it surely empty.
    m_bytes.clear();
    return events;
}

std::optional<AssemblerEvent> FrameAssembler::expire(std::int64_t nowUs)
{
    if (m_bytes.empty() || nowUs - m_lastByteUs < kResyncSilenceUs)
        return std::nullopt;
    AssemblerEvent event{AssemblerEvent::Kind::Incomplete, std::move(m_bytes)};
    m_bytes.clear();
    return event;
}

std::optional<std::int64_t> FrameAssembler::deadline() const
{
    if (m_bytes.empty())
        return std::nullopt;
    return m_lastByteUs + kResyncSilenceUs;
}
