#include "sim/simulator.h"

#include "sim/sim_options.h"

#include <algorithm>
#include <cstdio>

namespace {

std::string describeFrame(const SimCommandFrame &frame, const MotorBus &bus,
                          const std::optional<MotorAnswer> &answer)
{
    const std::uint8_t code = frame[3];
    char codeText[16];
    std::snprintf(codeText, sizeof codeText, "code %02X", code);
    const char *name = commandName(code);
    const std::string command = name ? std::string(name) : std::string("unknown ") + codeText;

    if (!answer) {
        if (isBroadcast(frame))
            return command + " broadcast, no motor to answer";
        const DeviceAddress address{frame[0], frame[1], frame[2]};
        return command + " for " + formatMotorAddress(address) + ", no such motor, ignored";
    }
    const Motor &motor = bus.motors()[answer->motor];
    std::string text = command;
    text += isBroadcast(frame) ? " broadcast, answered by motor " : " motor ";
    text += formatMotorAddress(motor.address);
    text += ": position " + std::to_string(answer->positionBefore) + " -> " +
            std::to_string(motor.position);
    return text;
}

std::string describeFaults(const FaultedReply &reply)
{
    std::string text;
    auto add = [&](const std::string &part) { text += (text.empty() ? "fault: " : ", ") + part; };
    if (reply.corrupted)
        add("checksum corrupted");
    if (reply.dropped > 0)
        add(std::to_string(reply.dropped) + (reply.dropped == 1 ? " byte" : " bytes") + " dropped");
    if (reply.inserted > 0)
        add(std::to_string(reply.inserted) +
            (reply.inserted == 1 ? " noise byte" : " noise bytes") + " inserted");
    return text;
}

} // namespace

Simulator::Simulator(const SimulatorSettings &settings, LogSink log)
    : m_bus(settings.motors), m_faults(settings.faults, settings.seed),
      m_replyDelayUs(std::int64_t{settings.replyDelayMs} * 1000),
      m_characterTimeUs(settings.pacing ? kCharacterTimeUs9600 : 0), m_log(std::move(log))
{
}

void Simulator::receive(std::uint8_t byte, std::int64_t nowUs)
{
    for (const AssemblerEvent &event : m_assembler.push(byte, nowUs))
        onEvent(event, nowUs);
}

void Simulator::onEvent(const AssemblerEvent &event, std::int64_t nowUs)
{
    switch (event.kind) {
    case AssemblerEvent::Kind::Incomplete:
        log(nowUs, "RX", event.bytes, "incomplete, dropped after 50 ms of silence");
        return;
    case AssemblerEvent::Kind::BadChecksum:
        log(nowUs, "RX", event.bytes, "bad checksum, ignored");
        return;
    case AssemblerEvent::Kind::Frame:
        break;
    }
    SimCommandFrame frame{};
    std::copy(event.bytes.begin(), event.bytes.end(), frame.begin());
    const std::optional<MotorAnswer> answer = m_bus.handle(frame);
    log(nowUs, "RX", event.bytes, describeFrame(frame, m_bus, answer));
    if (answer)
        scheduleReply(answer->reply, nowUs);
}

void Simulator::scheduleReply(const SimStatusFrame &frame, std::int64_t nowUs)
{
    // One talker at a time, as on the real bus: a reply never starts before
    // the previous one has gone out.
    std::int64_t start = nowUs + m_replyDelayUs;
    if (!m_replies.empty()) {
        const PendingReply &last = m_replies.back();
        start = std::max(start, dueTime(last, last.reply.bytes.size()));
    }
    m_replies.push_back(PendingReply{start, m_faults.apply(frame), 0, false});
}

std::int64_t Simulator::dueTime(const PendingReply &pending, std::size_t byte) const
{
    return pending.startUs + static_cast<std::int64_t>(byte) * m_characterTimeUs;
}

std::vector<std::uint8_t> Simulator::takeDueBytes(std::int64_t nowUs)
{
    if (auto dropped = m_assembler.expire(nowUs))
        onEvent(*dropped, nowUs);

    std::vector<std::uint8_t> out;
    while (!m_replies.empty()) {
        PendingReply &pending = m_replies.front();
        if (pending.startUs > nowUs)
            break;
        if (!pending.logged) {
            log(pending.startUs, "TX", pending.reply.bytes, describeFaults(pending.reply));
            pending.logged = true;
        }
        while (pending.sent < pending.reply.bytes.size() && dueTime(pending, pending.sent) <= nowUs)
            out.push_back(pending.reply.bytes[pending.sent++]);
        if (pending.sent < pending.reply.bytes.size())
            break;
        m_replies.pop_front();
    }
    return out;
}

std::optional<std::int64_t> Simulator::nextDeadline() const
{
    std::optional<std::int64_t> next = m_assembler.deadline();
    if (!m_replies.empty()) {
        const PendingReply &pending = m_replies.front();
        const std::int64_t due = pending.logged ? dueTime(pending, pending.sent) : pending.startUs;
        next = next ? std::min(*next, due) : due;
    }
    return next;
}

void Simulator::log(std::int64_t timeUs, std::string_view direction,
                    const std::vector<std::uint8_t> &bytes, std::string_view note) const
{
    if (m_log)
        m_log(formatLogLine(timeUs, direction, bytes, note));
}
