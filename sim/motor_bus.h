// The motors that the simulator plays: their positions, what each command
// does to them, and who answers which frame.
//
//   command frame (7 bytes):  A1 A2 A3 code channel count  sum(1..6) & 0xFF
//   status frame  (6 bytes):  A1 A2 A3 code position       sum(1..5) & 0xFF
#pragma once

#include "protocol/address_codec.h"
#include "protocol/command_frame.h"
#include "protocol/status_frame.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// The position after one command. Codes that do not move the motor, known or
// not, leave it where it is; a real motor answers those too.
std::uint8_t applyCommand(std::uint8_t position, std::uint8_t code, std::uint8_t count);

struct Motor
{
    DeviceAddress address{};
    std::uint8_t position = 0;
};

struct MotorAnswer
{
    std::size_t motor = 0; // index into MotorBus::motors()
    std::uint8_t positionBefore = 0;
    StatusFrame reply{};
};

class MotorBus
{
public:
    explicit MotorBus(const std::vector<DeviceAddress> &addresses);

    // Carries out a frame whose checksum is already known to be right. A frame
    // for an address that no motor has is not answered. The broadcast goes to
    // the first motor only: on a real bus several replies would collide.
    std::optional<MotorAnswer> handle(const CommandFrame &frame);

    const std::vector<Motor> &motors() const { return m_motors; }
    void setPosition(std::size_t motor, std::uint8_t position);

private:
    std::vector<Motor> m_motors;
};
