#include "bus/frame_turn.h"

#include "bus/command_runner.h"
#include "protocol/reply_match.h"
#include "serial/serial_link.h"

#include <algorithm>

FrameTurn::FrameTurn(SerialLink &link, const QByteArray &frame, int timeoutMs, QObject *parent)
    : QObject(parent), m_link(link), m_frame(frame), m_timeoutMs(timeoutMs)
{
    m_limit.setSingleShot(true);
    m_limit.setTimerType(Qt::PreciseTimer);
    m_quiet.setSingleShot(true);
    m_quiet.setTimerType(Qt::PreciseTimer);
    connect(&m_limit, &QTimer::timeout, this, [this] { finish(FrameTurnOutcome::End::Done); });
    connect(&m_quiet, &QTimer::timeout, this, [this] { finish(FrameTurnOutcome::End::Done); });
}

void FrameTurn::start()
{
    m_outcome = FrameTurnOutcome{};
    m_running = true;
    m_sent = UnansweredFrames::Clock::now();
    m_bytes = connect(&m_link, &SerialLink::byteReceived, this, &FrameTurn::onByte);
    bool sent = m_frame.size() == kCommandFrameBytes;
    for (const char byte : std::as_const(m_frame))
        sent = sent && m_link.writeByte(std::uint8_t(byte));
    if (!sent) {
        // Deferred: finished() never comes from inside start().
        QTimer::singleShot(0, this, [this] {
            if (m_running)
                finish(FrameTurnOutcome::End::NotSent);
        });
        return;
    }
    m_limit.start(m_timeoutMs);
}

void FrameTurn::interrupt()
{
    if (m_running)
        finish(FrameTurnOutcome::End::Interrupted);
}

bool FrameTurn::endAfterReply()
{
    if (!m_running || !m_outcome.replied)
        return false;
    finish(FrameTurnOutcome::End::Done);
    return true;
}

// Any six bytes in a row may be the reply, not only those on a six-byte
// boundary: a noise byte ahead of it shifts it, and the client's receiver
// finds it again on its own. Only the motor the frame went to answers it
// (its address and the frame's code; anyone for the broadcast), and a reply
// still owed to a frame given up on before is that frame's, not this one's.
void FrameTurn::onByte(quint8 byte)
{
    if (!m_running)
        return;
    m_outcome.received.append(char(byte));
    if (m_outcome.replied) {
        m_quiet.start(kReplyQuietMs); // more bytes: the quiet starts again
        return;
    }
    if (m_outcome.received.size() < kStatusFrameBytes)
        return;
    const auto *frame = reinterpret_cast<const std::uint8_t *>(m_frame.constData());
    const auto *six = reinterpret_cast<const std::uint8_t *>(m_outcome.received.constData()) +
                      m_outcome.received.size() - kStatusFrameBytes;
    const bool valid = statusChecksumHolds(six) &&
                       (isBroadcastFrame(frame) || couldBeReply(frame, six, kStatusFrameBytes));
    if (!valid)
        return;
    UnansweredFrames &owed = m_link.unanswered();
    if (owed.takeLateReply(six, UnansweredFrames::Clock::now()))
        return;
    owed.clear(); // the bus answered this frame: nothing sent before it is owed
    m_outcome.replied = true;
    m_outcome.handedOn = m_outcome.received.size();
    m_quiet.start(kReplyQuietMs);
    emit replied(m_outcome.received);
}

void FrameTurn::finish(FrameTurnOutcome::End end)
{
    m_running = false;
    m_limit.stop();
    m_quiet.stop();
    disconnect(m_bytes);
    // A frame that went out and got no reply may still be answered: the
    // line's next command must not take that reply for its own.
    if (end != FrameTurnOutcome::End::NotSent && !m_outcome.replied) {
        UnansweredFrames::Frame frame;
        std::copy(m_frame.begin(), m_frame.end(), frame.begin());
        m_link.unanswered().add(frame, m_sent, std::chrono::milliseconds(m_timeoutMs),
                                UnansweredFrames::Debt::Unanswered);
    }
    m_outcome.end = end;
    emit finished(m_outcome);
}
