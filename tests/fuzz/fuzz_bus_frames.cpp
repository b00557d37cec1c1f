// splitBusBurst, the monitor's cut of a burst: the pieces give the burst back
// byte for byte, every frame piece holds its checksum, stray bytes come in
// runs, and no cut leaves fewer stray bytes than a plain left-to-right scan.
#include "fuzz_check.h"
#include "protocol/bus_frames.h"
#include "protocol/command_frame.h"
#include "protocol/status_frame.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

// Takes a reply, else a command, else one stray byte, at each place in turn.
std::size_t greedyStrayBytes(const std::vector<std::uint8_t> &burst)
{
    std::size_t stray = 0;
    for (std::size_t i = 0; i < burst.size();) {
        if (i + kStatusFrameBytes <= burst.size() && statusChecksumHolds(&burst[i]))
            i += kStatusFrameBytes;
        else if (i + kCommandFrameBytes <= burst.size() && commandChecksumHolds(&burst[i]))
            i += kCommandFrameBytes;
        else
            ++stray, ++i;
    }
    return stray;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size > 4096)
        return 0;
    const std::vector<std::uint8_t> burst(data, data + size);
    const std::vector<BusPiece> pieces = splitBusBurst(burst);

    std::vector<std::uint8_t> joined;
    std::size_t stray = 0;
    bool lastWasStray = false;
    for (const BusPiece &piece : pieces) {
        FUZZ_CHECK(!piece.bytes.empty());
        switch (piece.kind) {
        case BusPiece::Kind::Reply:
            FUZZ_CHECK(piece.bytes.size() == std::size_t{kStatusFrameBytes});
            FUZZ_CHECK(statusChecksumHolds(piece.bytes.data()));
            break;
        case BusPiece::Kind::Command:
            FUZZ_CHECK(piece.bytes.size() == std::size_t{kCommandFrameBytes});
            FUZZ_CHECK(commandChecksumHolds(piece.bytes.data()));
            break;
        case BusPiece::Kind::Stray:
            FUZZ_CHECK(!lastWasStray);
            stray += piece.bytes.size();
            break;
        }
        lastWasStray = piece.kind == BusPiece::Kind::Stray;
        joined.insert(joined.end(), piece.bytes.begin(), piece.bytes.end());
    }
    FUZZ_CHECK(joined == burst);
    FUZZ_CHECK(stray <= greedyStrayBytes(burst));
    return 0;
}
