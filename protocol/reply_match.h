// Which received bytes can be the reply to a command.
//
// A motor answers a command for itself with its own address and the
// command's code in bytes 1 to 4; the broadcast (address 000000) is answered
// by whoever is on the bus, so only the checksum tells its reply.
#pragma once

#include "protocol/command_frame.h"
#include "protocol/status_frame.h"

#include <cstdint>

// The broadcast address read: the read-address code sent to address 000000.
bool isBroadcastFrame(const std::uint8_t *frame);

// Could the first `count` bytes (0..6) of `bytes` still become the reply to
// the seven-byte `frame`? With six bytes: are they its reply?
bool couldBeReply(const std::uint8_t *frame, const std::uint8_t *bytes, int count);

// Six bytes equal to six of the frame's own, its first six or its last six:
// the echo of our own frame reads exactly like such a reply whenever the
// count is the sum of bytes 1..5, and the broadcast's last six (address 0)
// always hold their checksum.
bool repeatsFrame(const std::uint8_t *frame, const std::uint8_t *reply);
