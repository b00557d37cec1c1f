// Commands that went out and got no reply. Between this computer and the bus
// bytes can be held up (a serial server that has not taken the connection
// yet, a network that stalls for seconds) and then delivered at once: the
// motor answers each frame in turn, and the answers to commands given up on
// arrive while a later command waits for its own.
//
// The bus answers in turn, so a reply belongs to the oldest frame it can
// answer that is still owed one; anything sent before that frame is owed
// nothing any more. A frame given up on is owed its reply for as long again
// as its command waited for it, and then as long as the line can hold bytes
// back: a motor slower than the command's timeout still answers, and the next
// command must not take that answer for its own.
#pragma once

#include "protocol/command_frame.h"
#include "protocol/status_frame.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

class UnansweredFrames
{
public:
    using Clock = std::chrono::steady_clock;
    // Frames remembered at most; the oldest go first.
    static constexpr std::size_t kMostKept = 64;

    using Frame = std::array<std::uint8_t, kCommandFrameBytes>;

    // As long as the line can hold bytes back; its owner sets it when the
    // line opens, and nothing is owed before.
    void setOwedFor(std::chrono::milliseconds owedFor) { m_owedFor = owedFor; }

    // Why a frame is owed a reply: its command got none, or its command took
    // a reply while this, a later try of it, was still out.
    enum class Debt { Unanswered, AfterReply };

    // A frame that went out at `sent`, was waited for `waited` and may still
    // be answered: until twice `waited` and the line's hold-back after `sent`.
    void add(const Frame &frame, Clock::time_point sent, std::chrono::milliseconds waited,
             Debt debt);
    // Whether six valid bytes answer a frame still owed a reply, and why that
    // one was owed. If they do, it and every frame before it are owed nothing
    // any more.
    std::optional<Debt> takeLateReply(const std::uint8_t *reply, Clock::time_point now);
    // A reply was taken for the command waiting now: what went before it is
    // owed nothing.
    void clear() { m_owed.clear(); }
    // The line closed: nothing is owed, and no motor is known to answer.
    void reset()
    {
        m_owed.clear();
        m_inTime.clear();
    }

    // Motors (by the frame's address) that have answered a command within
    // its time on this line. A command that gave the replies it heard to
    // earlier ones and got none of its own may have given its own away (a
    // motor that was off is back) or the earlier one's reply may have been
    // late (a motor slower than the wait): the bytes cannot tell. Only for a
    // motor seen answering in time is the first taken for the truth; for any
    // other the command's own tries stay owed, so a late reply is never taken
    // for the next command's.
    void noteAnsweredInTime(const Frame &frame);
    bool hasAnsweredInTime(const Frame &frame) const;
    static constexpr std::size_t kMostMotorsKnown = 64;
    std::size_t size() const { return m_owed.size(); }

private:
    struct Owed
    {
        Frame frame;
        Clock::time_point owedUntil;
        Debt debt;
    };
    std::deque<Owed> m_owed; // oldest first
    std::deque<std::array<std::uint8_t, 3>> m_inTime; // the most recent last
    std::chrono::milliseconds m_owedFor{0};
};
