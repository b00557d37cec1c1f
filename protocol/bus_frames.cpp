/*
 * Cuts a burst of bytes into command frames, replies and runs of stray bytes. A pass from the back
 * works out the fewest strays for every tail of the burst, and a pass from the front then follows
 * the chosen steps.
 */
#include "protocol/bus_frames.h"

#include "protocol/command_frame.h"
#include "protocol/status_frame.h"

#include <cstddef>

std::vector<BusPiece> splitBusBurst(const std::vector<std::uint8_t> &burst)
{
    using Kind = BusPiece::Kind;
    const std::size_t n = burst.size();
    const std::size_t replyLength = kStatusFrameBytes;
    const std::size_t commandLength = kCommandFrameBytes;

    // stray[i]: the fewest stray bytes in burst[i..n); step[i]: the piece that
    // starts at i on that best cut.
    std::vector<std::size_t> stray(n + 1, 0);
    std::vector<Kind> step(n, Kind::Stray);
    for (std::size_t i = n; i-- > 0;) {
        // Starts from the cut that always exists, byte i as a stray before the best cut of the
        // rest; stray[n] is 0.
        stray[i] = stray[i + 1] + 1;
        step[i] = Kind::Stray;
        // The length test comes first so that the checksum never reads past the burst. For seven
        // bytes that form a command, stray[7] is 0 and the command wins; a reply in the first six
        // would leave stray[6] = 1.
        if (i + commandLength <= n && commandChecksumHolds(&burst[i]) &&
            stray[i + commandLength] <= stray[i]) {
            stray[i] = stray[i + commandLength];
            step[i] = Kind::Command;
        }
        // Tested after the command and with <=, which is what gives the reply a tie.
        if (i + replyLength <= n && statusChecksumHolds(&burst[i]) &&
            stray[i + replyLength] <= stray[i]) {
            stray[i] = stray[i + replyLength];
            step[i] = Kind::Reply;
        }
    }

    std::vector<BusPiece> pieces;
    for (std::size_t i = 0; i < n;) {
        const Kind kind = step[i];
        const std::size_t length = kind == Kind::Reply     ? replyLength
                                   : kind == Kind::Command ? commandLength
                                                           : 1;
        const std::vector<std::uint8_t> bytes(burst.begin() + std::ptrdiff_t(i),
                                              burst.begin() + std::ptrdiff_t(i + length));
        // Neighbouring strays join into one piece, while adjacent frames stay separate.
        if (kind == Kind::Stray && !pieces.empty() && pieces.back().kind == Kind::Stray)
            pieces.back().bytes.push_back(bytes.front());
        else
            pieces.push_back(BusPiece{kind, bytes});
        i += length;
    }
    return pieces;
}
