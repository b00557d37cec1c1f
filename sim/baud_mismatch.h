// What a 9600-baud receiver makes of a reply sent at another rate. The line is
// rebuilt bit by bit (idle high; start bit low, eight data bits LSB first,
// stop bit high) at the sender's rate and read back as a UART would: wait for
// a falling edge, check the start bit in its middle, sample the data and stop
// bits in theirs. A stop bit read low is a framing error; like the tool's
// serial port, the byte is still delivered.
//
//   sent at 19200: two characters pass per character read, so about half as
//                  many bytes arrive, each a mix of two;
//   sent at 4800:  each sent bit lasts two bits read, so about twice as many
//                  bytes arrive, mostly 00, 80, F0, FF-like runs.
#pragma once

#include <cstdint>
#include <vector>

constexpr int kLineBaud = 9600;

// `gapBits[i]` idle bits (at the sender's rate) go before character i; a
// missing entry means none.
std::vector<std::uint8_t> readAtLineRate(const std::vector<std::uint8_t> &sent, int senderBaud,
                                         const std::vector<int> &gapBits = {});

// A garbled line must never hand the tool a reply by chance: the bytes are
// cut before the end of the first six-byte window whose last byte is the sum
// of the five before it, so no window of what is left checks out.
std::vector<std::uint8_t> withoutValidStatusFrame(std::vector<std::uint8_t> bytes);

// True when some six consecutive bytes carry a right status-frame checksum.
bool holdsValidStatusFrame(const std::vector<std::uint8_t> &bytes);
