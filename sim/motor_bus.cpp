/*
 * Applies command frames to a list of motor positions and builds the replies. handle picks the
 * motor, applyCommand works out its new position, and the stored result goes into both the motor
 * and its status frame. A motor's index in the list is its identity for callers, and index 0 is
 * the one that answers broadcasts.
 */
#include "sim/motor_bus.h"

#include "protocol/command_frame.h"
#include "protocol/reply_match.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kPositionMin = 0;
constexpr std::uint8_t kPositionMax = 255;

} // namespace

std::uint8_t applyCommand(std::uint8_t position, std::uint8_t code, std::uint8_t count)
{
    switch (static_cast<CommandCode>(code)) {
    case CommandCode::Open:
        // The sum is an int, so 250 + 10 gives 260 and is cut to 255 instead of wrapping to 4.
        return static_cast<std::uint8_t>(std::min<int>(position + count, kPositionMax));
    case CommandCode::Close:
        // Likewise 5 - 10 gives -5, which becomes 0.
        return static_cast<std::uint8_t>(std::max<int>(position - count, kPositionMin));
    case CommandCode::FullSpeedOpen:
        return kPositionMax;
    case CommandCode::FullSpeedClose:
        return kPositionMin;
    case CommandCode::Proportional:
        return count;
    case CommandCode::Stop:
    case CommandCode::ReadPosition:
    case CommandCode::ReadAddress:
    case CommandCode::Pair:
        break;
    }
    // Unknown codes match no case and also end here.
    return position;
}

MotorBus::MotorBus(const std::vector<DeviceAddress> &addresses)
{
    for (const DeviceAddress &address : addresses)
        m_motors.push_back(Motor{address, 0});
}

std::optional<MotorAnswer> MotorBus::handle(const CommandFrame &command)
{
    const auto &frame = command.bytes;
    const DeviceAddress address{frame[0], frame[1], frame[2]};
    std::size_t index = 0;
    if (isBroadcastFrame(frame.data())) {
        if (m_motors.empty())
            return std::nullopt;
    } else {
        const auto it = std::find_if(m_motors.begin(), m_motors.end(),
                                     [&](const Motor &m) { return m.address == address; });
        if (it == m_motors.end())
            return std::nullopt;
        index = static_cast<std::size_t>(it - m_motors.begin());
    }

    // Both branches above return when no motor fits, so index is valid here.
    Motor &motor = m_motors[index];
    const std::uint8_t code = frame[3];
    const std::uint8_t count = frame[5];
    MotorAnswer answer;
    answer.motor = index;
    // Must be read before the command overwrites it.
    answer.positionBefore = motor.position;
    motor.position = applyCommand(motor.position, code, count);
    // The motor's own address goes in, not the frame's, so a broadcast reply tells the sender who
    // answered.
    answer.reply = buildStatusFrame(motor.address, code, motor.position);
    return answer;
}

void MotorBus::setPosition(std::size_t motor, std::uint8_t position)
{
    // An index out of range throws std::out_of_range.
    m_motors.at(motor).position = position;
}
