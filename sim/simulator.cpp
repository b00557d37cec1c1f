#include "sim/simulator.h"

#include "protocol/reply_match.h"

#include "sim/baud_mismatch.h"
#include "sim/sim_options.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

namespace {

std::string describeFrame(const CommandFrame &sent, const MotorBus &bus,
                          const std::optional<MotorAnswer> &answer)
{
    const auto &frame = sent.bytes;
    const std::uint8_t code = frame[3];
    char codeText[16];
    std::snprintf(codeText, sizeof codeText, "code %02X", code);
    const char *name = commandName(code);
    const std::string command = name ? std::string(name) : std::string("unknown ") + codeText;

    if (!answer) {
        if (isBroadcastFrame(frame.data()))
            return command + " broadcast, no motor to answer";
        const DeviceAddress address{frame[0], frame[1], frame[2]};
        return command + " for " + formatMotorAddress(address) + ", no such motor, ignored";
    }
    const Motor &motor = bus.motors()[answer->motor];
    std::string text = command;
    text += isBroadcastFrame(frame.data()) ? " broadcast, answered by motor " : " motor ";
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
      m_characterTimeUs(settings.pacing ? kCharacterTimeUs9600 : 0), m_echo(settings.echo),
      m_latencyUs(std::int64_t{settings.latencyMs} * 1000), m_baudMismatch(settings.baudMismatch),
      m_silent(settings.silent), m_lineRandom(settings.seed ^ 0x9E3779B9u), m_log(std::move(log))
{
}

void Simulator::receive(std::uint8_t byte, std::int64_t nowUs)
{
    if (m_echo) {
        // The adapter's receiver hears each character as it finishes on the
        // line; bytes that came in one read were still sent one after another.
        std::int64_t due = nowUs + kCharacterTimeUs9600;
        if (!m_echoes.empty())
            due = std::max(due, m_echoes.back().dueUs + kCharacterTimeUs9600);
        m_echoes.push_back(EchoByte{due, byte});
    }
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
    CommandFrame frame{};
    std::copy(event.bytes.begin(), event.bytes.end(), frame.bytes.begin());
    const std::optional<MotorAnswer> answer = m_bus.handle(frame);
    std::string note = describeFrame(frame, m_bus, answer);
    if (answer && m_silent)
        note += ", silent: no reply sent";
    log(nowUs, "RX", event.bytes, note);
    if (answer && !m_silent)
        scheduleReply(answer->reply, nowUs);
}

void Simulator::scheduleReply(const StatusFrame &frame, std::int64_t nowUs)
{
    // One talker at a time, as on the real bus: a reply never starts before
    // the previous one has gone out.
    std::int64_t start = nowUs + m_replyDelayUs;
    // Through an echoing adapter the frame's last byte is on the line when
    // its echo is: the motor hears it then, not when the tool wrote it.
    if (!m_echoes.empty())
        start = std::max(start, m_echoes.back().dueUs + m_replyDelayUs);
    if (!m_replies.empty()) {
        const PendingReply &last = m_replies.back();
        start = std::max(start, dueTime(last, last.reply.bytes.size()));
    }
    PendingReply pending{start, m_faults.apply(frame), {}, 0, false};
    pending.faultNote = describeFaults(pending.reply);
    if (m_baudMismatch)
        garble(pending);
    m_replies.push_back(std::move(pending));
}

void Simulator::garble(PendingReply &pending)
{
    // The motor is set to twice or half the line's rate, and leaves 0 to 2
    // idle bits between its characters, as slow firmware does.
    constexpr int kRates[] = {19200, 4800};
    const int baud = kRates[m_lineRandom() % 2];
    std::vector<int> gaps;
    for (std::size_t i = 0; i < pending.reply.bytes.size(); ++i)
        gaps.push_back(static_cast<int>(m_lineRandom() % 3));
    const std::vector<std::uint8_t> sent = pending.reply.bytes;
    pending.reply.bytes = withoutValidStatusFrame(readAtLineRate(sent, baud, gaps));

    std::string text =
        "baud mismatch: " + hexBytes(sent) + " sent at " + std::to_string(baud) + " baud";
    pending.faultNote =
        pending.faultNote.empty() ? "fault: " + text : pending.faultNote + ", " + text;
}

std::int64_t Simulator::dueTime(const PendingReply &pending, std::size_t byte) const
{
    return pending.startUs + static_cast<std::int64_t>(byte) * m_characterTimeUs;
}

std::int64_t Simulator::reachTime(std::int64_t dueUs) const
{
    // A latency timer lets held bytes through at each multiple of its period.
    if (m_latencyUs <= 0)
        return dueUs;
    return (dueUs + m_latencyUs - 1) / m_latencyUs * m_latencyUs;
}

std::vector<std::uint8_t> Simulator::takeDueBytes(std::int64_t nowUs)
{
    if (auto dropped = m_assembler.expire(nowUs))
        onEvent(*dropped, nowUs);

    // Echo and reply bytes leave in the order they are due; at equal times the
    // echo goes first, since it was on the line before the motor could answer.
    std::vector<std::uint8_t> out;
    for (;;) {
        constexpr std::int64_t kNever = INT64_MAX;
        std::int64_t replyDue = kNever;
        bool replyStarts = false;
        if (!m_replies.empty()) {
            const PendingReply &pending = m_replies.front();
            replyStarts = !pending.logged;
            const std::int64_t due = replyStarts ? pending.startUs : dueTime(pending, pending.sent);
            if ((replyStarts ? due : reachTime(due)) <= nowUs)
                replyDue = due;
        }
        std::int64_t echoDue = kNever;
        if (!m_echoes.empty() && reachTime(m_echoes.front().dueUs) <= nowUs)
            echoDue = m_echoes.front().dueUs;

        if (echoDue != kNever && echoDue <= replyDue) {
            out.push_back(m_echoes.front().byte);
            m_echoGroup.push_back(m_echoes.front().byte);
            const std::int64_t reached = reachTime(m_echoes.front().dueUs);
            m_echoes.pop_front();
            // A frame's echo is one line, logged when its last byte is back.
            if (m_echoes.empty() && !m_assembler.deadline())
                logEchoGroup(reached);
            continue;
        }
        if (replyDue == kNever)
            break;
        PendingReply &pending = m_replies.front();
        if (replyStarts) {
            log(pending.startUs, "TX", pending.reply.bytes, pending.faultNote);
            pending.logged = true;
        } else {
            out.push_back(pending.reply.bytes[pending.sent++]);
        }
        if (pending.sent == pending.reply.bytes.size())
            m_replies.pop_front();
    }
    // The echo of a frame cut short by silence.
    if (m_echoes.empty() && !m_assembler.deadline())
        logEchoGroup(nowUs);
    return out;
}

void Simulator::logEchoGroup(std::int64_t timeUs)
{
    if (m_echoGroup.empty())
        return;
    log(timeUs, "EC", m_echoGroup, {});
    m_echoGroup.clear();
}

std::optional<std::int64_t> Simulator::nextDeadline() const
{
    std::optional<std::int64_t> next = m_assembler.deadline();
    auto consider = [&next](std::int64_t due) { next = next ? std::min(*next, due) : due; };
    if (!m_replies.empty()) {
        const PendingReply &pending = m_replies.front();
        consider(pending.logged ? reachTime(dueTime(pending, pending.sent)) : pending.startUs);
    }
    if (!m_echoes.empty())
        consider(reachTime(m_echoes.front().dueUs));
    return next;
}

void Simulator::log(std::int64_t timeUs, std::string_view direction,
                    const std::vector<std::uint8_t> &bytes, std::string_view note) const
{
    if (m_log)
        m_log(formatLogLine(timeUs, direction, bytes, note));
}
