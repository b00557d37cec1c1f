/*
 * Keeps two bounded queues: command frames whose reply may still come late, and addresses of
 * motors that answered in time. A late reply is matched against the owed frames oldest first, and
 * a match returns the debt stored with that frame. Both queues drop their front entry when full,
 * so their order matters.
 */
#include "protocol/unanswered_frames.h"

#include "protocol/reply_match.h"

#include <algorithm>

void UnansweredFrames::add(const Frame &frame, Clock::time_point sent,
                           std::chrono::milliseconds waited, Debt debt)
{
    if (m_owed.size() == kMostKept)
        m_owed.pop_front();
    // As long again as its command waited, after it gave up: a motor that
    // answers a little slower than the timeout still answers in the next
    // command's time.
    const std::chrono::milliseconds wait = std::max(waited, std::chrono::milliseconds(0));
    // With waited at 300 ms, the frame stays owed until 600 ms plus m_owedFor after sent.
    m_owed.push_back({frame, sent + 2 * wait + m_owedFor, debt});
}

std::optional<UnansweredFrames::Debt> UnansweredFrames::takeLateReply(const std::uint8_t *reply,
                                                                      Clock::time_point now)
{
    // A reply arriving exactly at owedUntil still counts.
    m_owed.erase(std::remove_if(m_owed.begin(), m_owed.end(),
                                [now](const Owed &owed) { return now > owed.owedUntil; }),
                 m_owed.end());
    const auto answered = std::find_if(m_owed.begin(), m_owed.end(), [reply](const Owed &owed) {
        return couldBeReply(owed.frame.data(), reply, kStatusFrameBytes);
    });
    if (answered == m_owed.end())
        return std::nullopt;
    // Copied first, as the erase below invalidates the iterator.
    const Debt debt = answered->debt;
    // Frames queued before the answered one are forgotten too, their debts unreported.
    m_owed.erase(m_owed.begin(), answered + 1);
    return debt;
}

void UnansweredFrames::noteAnsweredInTime(const Frame &frame)
{
    const std::array<std::uint8_t, 3> address{frame[0], frame[1], frame[2]};
    const auto known = std::find(m_inTime.begin(), m_inTime.end(), address);
    if (known != m_inTime.end())
        m_inTime.erase(known);
    else if (m_inTime.size() == kMostMotorsKnown)
        m_inTime.pop_front();
    // Moving a known address to the back keeps it unique and leaves the motor longest without a
    // timely answer at the front.
    m_inTime.push_back(address);
}

bool UnansweredFrames::hasAnsweredInTime(const Frame &frame) const
{
    const std::array<std::uint8_t, 3> address{frame[0], frame[1], frame[2]};
    return std::find(m_inTime.begin(), m_inTime.end(), address) != m_inTime.end();
}
