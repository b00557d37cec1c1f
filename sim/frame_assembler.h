// Cuts the byte stream from the tool into seven-byte command frames. Frames
// carry no start or length byte, so position alone delimits them; a pause of
// 50 ms puts the assembler back at byte 1, which is how it finds its step
// again after a lost or extra byte.
#pragma once

#include "sim/motor_bus.h"

#include <cstdint>
#include <optional>
#include <vector>

constexpr std::int64_t kResyncSilenceUs = 50'000; // 50 ms without a byte starts a new frame

struct AssemblerEvent
{
    enum class Kind {
        Frame,       // seven bytes with a right checksum
        BadChecksum, // seven bytes, checksum wrong: ignored
        Incomplete,  // fewer than seven bytes, then silence: dropped
    };
    Kind kind;
    std::vector<std::uint8_t> bytes;
};

class FrameAssembler
{
public:
    // Times are in microseconds on any steady clock. Returns what the byte
    // completed, in order: a partial frame dropped for silence, then at most
    // one seven-byte frame.
    std::vector<AssemblerEvent> push(std::uint8_t byte, std::int64_t nowUs);

    // Drops a partial frame once the silence has lasted long enough; the
    // event loop calls it when deadline() passes so the drop is logged on time.
    std::optional<AssemblerEvent> expire(std::int64_t nowUs);

    // When a pending partial frame will be dropped, if one is pending.
    std::optional<std::int64_t> deadline() const;

private:
    std::vector<std::uint8_t> m_bytes;
    std::int64_t m_lastByteUs = 0;
};
