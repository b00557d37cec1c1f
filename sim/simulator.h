// The simulator without its terminal: bytes from the tool go in with the time
// they arrived, reply bytes come out with the time they are due, and every
// frame seen or sent becomes one log line. The event loop in main.cpp only
// moves bytes and waits for nextDeadline().
//
// Log lines, time in seconds since start:
//   12.345 RX 03 02 01 11 01 02 1A  Open motor 010203: position 0 -> 2
//   12.367 TX 03 02 01 11 02 19
//   12.401 EC 03 02 01 11 01 02 1A
// An EC line shows the line's own echo of what the tool sent (--echo), once
// the echo of a whole frame, or of what came before a pause, has gone out.
//
// The line's faults act between the motor and the tool: the echo comes back
// one character time after each byte arrived, a latency timer holds every
// outgoing byte until the next multiple of its period, a baud-rate mismatch
// turns each reply into what a 9600-baud reader makes of another rate, and a
// silent motor acts on its frames but never answers.
#pragma once

#include "protocol/traffic_line.h"
#include "sim/fault_injector.h"
#include "sim/frame_assembler.h"
#include "sim/motor_bus.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

constexpr std::int64_t kCharacterTimeUs9600 = 1'000'000 * 10 / 9600; // start + 8 data + stop bits

struct SimulatorSettings
{
    std::vector<DeviceAddress> motors;
    int replyDelayMs = 20;
    bool pacing = true;
    FaultRates faults;
    std::uint32_t seed = 0;
    bool echo = false;         // the tool hears its own bytes
    int latencyMs = 0;         // 0: bytes reach the tool when due
    bool baudMismatch = false; // replies go out at 19200 or 4800 baud
    bool silent = false;       // frames are heard and acted on, never answered
};

class Simulator
{
public:
    using LogSink = std::function<void(const std::string &line)>;

    Simulator(const SimulatorSettings &settings, LogSink log);

    // One byte from the tool, at nowUs on a steady clock.
    void receive(std::uint8_t byte, std::int64_t nowUs);

    // Handles what falls due without a byte arriving: a partial frame after
    // its silence. Returns the bytes to write now (echo and reply, in the
    // order they reach the tool).
    std::vector<std::uint8_t> takeDueBytes(std::int64_t nowUs);

    // The next time takeDueBytes() has something to do, if anything.
    std::optional<std::int64_t> nextDeadline() const;

    const MotorBus &bus() const { return m_bus; }

private:
    struct PendingReply
    {
        std::int64_t startUs = 0;
        FaultedReply reply;
        std::string faultNote;
        std::size_t sent = 0;
        bool logged = false;
    };
    struct EchoByte
    {
        std::int64_t dueUs = 0;
        std::uint8_t byte = 0;
    };

    void onEvent(const AssemblerEvent &event, std::int64_t nowUs);
    void scheduleReply(const StatusFrame &frame, std::int64_t nowUs);
    std::int64_t dueTime(const PendingReply &pending, std::size_t byte) const;
    std::int64_t reachTime(std::int64_t dueUs) const;
    void garble(PendingReply &pending);
    void logEchoGroup(std::int64_t timeUs);
    void log(std::int64_t timeUs, std::string_view direction,
             const std::vector<std::uint8_t> &bytes, std::string_view note) const;

    FrameAssembler m_assembler;
    MotorBus m_bus;
    FaultInjector m_faults;
    std::int64_t m_replyDelayUs;
    std::int64_t m_characterTimeUs;
    std::deque<PendingReply> m_replies;
    bool m_echo;
    std::int64_t m_latencyUs;
    bool m_baudMismatch;
    bool m_silent;
    std::mt19937 m_lineRandom; // the mismatched rate and its gaps, apart from the faults
    std::deque<EchoByte> m_echoes;
    std::vector<std::uint8_t> m_echoGroup; // echo bytes gone out, not yet logged
    LogSink m_log;
};
