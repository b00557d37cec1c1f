// One motor reply, and the collector that cuts received bytes into replies.
// The window, the traffic log and motor485ctl all cut with this one collector:
// six bytes from the last reset on, then the checksum decides.
//
//   byte:  1    2    3    4       5      6
//         A1   A2   A3   (any)   value  (sum of bytes 1..5) mod 256
#pragma once

#include "protocol/address_codec.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

constexpr int kStatusFrameBytes = 6;

// The bus's one checksum: the plain sum of `count` bytes, modulo 256.
std::uint8_t additiveSum(const std::uint8_t *bytes, int count);

// Byte 6 against bytes 1..5 of six bytes.
bool statusChecksumHolds(const std::uint8_t *bytes);

struct StatusFrame
{
    std::array<std::uint8_t, kStatusFrameBytes> bytes{};

    bool checksumHolds() const { return statusChecksumHolds(bytes.data()); }
    DeviceAddress address() const { return {bytes[0], bytes[1], bytes[2]}; }
    std::uint8_t value() const { return bytes[4]; }
};

// A motor's reply: its address, byte 4 (motors repeat the command's code) and
// the value, with the checksum.
StatusFrame buildStatusFrame(DeviceAddress address, std::uint8_t fourth, std::uint8_t value);

class StatusFrameCollector
{
public:
    // The sixth byte since the last reset or frame completes a frame, whose
    // checksum may or may not hold; the next byte starts a new one.
    std::optional<StatusFrame> push(std::uint8_t byte)
    {
        m_frame.bytes[m_count++] = byte;
        if (m_count < kStatusFrameBytes)
            return std::nullopt;
        m_count = 0;
        return m_frame;
    }

    // Drops an unfinished frame, as a new command or a pause does; returns
    // its bytes.
    std::vector<std::uint8_t> reset();

    // Bytes of the unfinished frame: 0 when nothing is pending.
    int pendingCount() const { return m_count; }
    bool empty() const { return m_count == 0; }

private:
    StatusFrame m_frame;
    int m_count = 0; // always below kStatusFrameBytes between calls
};
