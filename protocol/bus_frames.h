// What a listener on the bus makes of a burst of bytes (bytes with no pause
// between them): command frames, replies and stray bytes. Nothing marks where
// a frame starts, so the burst is cut where the most bytes fall into frames
// whose checksums hold; a tie goes to the reply, then to the command.
#pragma once

#include <cstdint>
#include <vector>

struct BusPiece
{
    enum class Kind { Command, Reply, Stray };
    Kind kind;
    std::vector<std::uint8_t> bytes;
};

std::vector<BusPiece> splitBusBurst(const std::vector<std::uint8_t> &burst);
