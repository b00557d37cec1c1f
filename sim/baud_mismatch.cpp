#include "sim/baud_mismatch.h"

#include "protocol/status_frame.h"

#include <cstddef>

namespace {

constexpr std::size_t kStatusFrameSize = kStatusFrameBytes;
constexpr int kBitsPerCharacter = 10;        // start, 8 data, stop
constexpr std::int64_t kTicksPerLineBit = 8; // the receiver's bit in time ticks

} // namespace

std::vector<std::uint8_t> readAtLineRate(const std::vector<std::uint8_t> &sent, int senderBaud,
                                         const std::vector<int> &gapBits)
{
    // The line as levels, one entry per sender bit, with idle around it.
    std::vector<bool> bits;
    bits.push_back(true);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const int gap = i < gapBits.size() ? gapBits[i] : 0;
        bits.insert(bits.end(), static_cast<std::size_t>(gap), true);
        bits.push_back(false);
        for (int b = 0; b < 8; ++b)
            bits.push_back(((sent[i] >> b) & 1) != 0);
        bits.push_back(true);
    }
    bits.insert(bits.end(), kBitsPerCharacter + 1, true); // idle until the receiver is done

    // Time in ticks of 1/8 receiver bit; a sender bit lasts 8 * 9600 / baud ticks
    // (4 at 19200, 16 at 4800).
    const std::int64_t ticksPerSentBit = kTicksPerLineBit * kLineBaud / senderBaud;
    const std::int64_t end = static_cast<std::int64_t>(bits.size()) * ticksPerSentBit;
    auto level = [&](std::int64_t tick) {
        const std::int64_t index = tick / ticksPerSentBit;
        return index >= static_cast<std::int64_t>(bits.size()) || bits[std::size_t(index)];
    };

    std::vector<std::uint8_t> read;
    const std::int64_t half = kTicksPerLineBit / 2;
    std::int64_t tick = 1;
    while (tick + kBitsPerCharacter * kTicksPerLineBit < end) {
        if (!(level(tick - 1) && !level(tick))) { // wait for a falling edge
            ++tick;
            continue;
        }
        if (level(tick + half)) { // glitch, not a start bit
            ++tick;
            continue;
        }
        std::uint8_t byte = 0;
        for (int b = 0; b < 8; ++b)
            if (level(tick + (1 + b) * kTicksPerLineBit + half))
                byte |= std::uint8_t(1u << b);
        read.push_back(byte); // delivered even when the stop bit is low
        tick += 9 * kTicksPerLineBit + half;
    }
    return read;
}

bool holdsValidStatusFrame(const std::vector<std::uint8_t> &bytes)
{
    for (std::size_t start = 0; start + kStatusFrameSize <= bytes.size(); ++start)
        if (statusChecksumHolds(bytes.data() + start))
            return true;
    return false;
}

std::vector<std::uint8_t> withoutValidStatusFrame(std::vector<std::uint8_t> bytes)
{
    for (std::size_t start = 0; start + kStatusFrameSize <= bytes.size(); ++start) {
        if (statusChecksumHolds(bytes.data() + start)) {
            bytes.resize(start + kStatusFrameSize - 1);
            break;
        }
    }
    return bytes;
}
