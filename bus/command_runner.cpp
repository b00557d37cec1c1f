#include "bus/command_runner.h"

#include "protocol/reply_match.h"
#include "protocol/text_store.h"
#include "serial/serial_link.h"

#include <algorithm>
#include <utility>

namespace {

// Writes through the link and keeps what was sent, so the report shows the
// bytes as they went out.
class RecordingSink final : public ByteSink
{
public:
    explicit RecordingSink(ByteSink &link) : m_link(link) {}
    bool writeByte(std::uint8_t byte) override
    {
        const bool sent = m_link.writeByte(byte);
        m_written.push_back(byte);
        m_allSent = m_allSent && sent;
        return sent;
    }
    const std::vector<std::uint8_t> &written() const { return m_written; }
    bool allSent() const { return m_allSent; }

private:
    ByteSink &m_link;
    std::vector<std::uint8_t> m_written;
    bool m_allSent = true;
};

} // namespace

CommandRunner::CommandRunner(SerialLink &link, CommandRequest request, QObject *parent)
    : QObject(parent), m_link(link), m_request(std::move(request))
{
    m_tryTimer.setSingleShot(true);
    m_tryTimer.setTimerType(Qt::PreciseTimer);
    m_quietTimer.setSingleShot(true);
    m_quietTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_tryTimer, &QTimer::timeout, this, &CommandRunner::onTryTimeout);
    connect(&m_quietTimer, &QTimer::timeout, this, &CommandRunner::onQuiet);
}

void CommandRunner::start()
{
    m_outcome = CommandOutcome{};
    m_tries.clear();
    m_lateReplies = 0;
    m_lateAfterOtherReplies = 0;
    m_running = true;
    m_bytes = connect(&m_link, &SerialLink::byteReceived, this, &CommandRunner::onByte);
    m_lost = connect(&m_link, &SerialLink::lost, this, &CommandRunner::onLinkLost);
    m_queued = connect(&m_link, &SerialLink::frameQueued, this, &CommandRunner::onFrameQueued);
    m_out = connect(&m_link, &SerialLink::frameOut, this, &CommandRunner::onFrameOut);
    sendTry();
}

void CommandRunner::interrupt()
{
    if (m_running)
        finish(CommandOutcome::End::Interrupted);
}

void CommandRunner::sendTry()
{
    ++m_outcome.tries;
    m_candidates.clear();
    m_tryExpired = false;

    StringStore address(m_request.address);
    const StringStore channel(m_request.channel);
    const StringStore count(m_request.count);
    RecordingSink sink(m_link);
    m_tries.push_back({UnansweredFrames::Clock::now()});
    m_sinceSend.start();
    m_link.setReplyWait(m_request.timeoutMs);
    sendCommand(m_collector, m_request.code, {address, channel, count}, sink); // resets m_collector
    m_outcome.sent = sink.written();
    if (!sink.allSent()) {
        // Deferred: finished() never comes from inside start().
        QTimer::singleShot(0, this, [this] {
            if (m_running)
                finish(CommandOutcome::End::NotSent);
        });
        return;
    }
    m_tryTimer.start(m_request.timeoutMs);
}

// A line that floods brings more rejects than anyone reads: past the first
// few, they are only counted. Bytes of this command's own answer one of its
// tries, even broken.
void CommandRunner::reject(RejectedBytes rejected, ByteOwner owner)
{
    if (owner == ByteOwner::ThisCommand)
        answerOldestTry();
    if (m_outcome.rejected.size() < kMostRejectedKept)
        m_outcome.rejected.push_back(std::move(rejected));
    else
        ++m_outcome.rejectedNotKept;
}

void CommandRunner::reject(const StatusFrame &frame, const QString &why, ByteOwner owner)
{
    reject({m_outcome.tries, {frame.bytes.begin(), frame.bytes.end()}, why}, owner);
}

void CommandRunner::onByte(quint8 byte)
{
    if (!m_running)
        return;
    // A byte within the quiet: the answers so far wait for the six it begins.
    if (!m_candidates.empty())
        m_quietTimer.start(kReplyQuietMs);
    const std::optional<StatusFrame> frame = m_collector.push(byte);
    if (!frame)
        return;
    if (!frame->checksumHolds()) {
        const bool judging = !m_candidates.empty();
        rejectCandidates(QStringLiteral("more bytes followed"));
        reject(*frame, QStringLiteral("bad checksum"));
        if (judging)
            endTryIfExpired();
        return;
    }
    if (broadcastSent()) {
        m_candidates.push_back({*frame, double(m_sinceSend.nsecsElapsed()) / 1e6});
        m_quietTimer.start(kReplyQuietMs);
        return;
    }
    // A reply still owed to an earlier command is that command's, whatever
    // this one asked.
    if (takenAsLate(*frame))
        return;
    if (carriesWhatWasAsked(*frame)) {
        takeReply(*frame, double(m_sinceSend.nsecsElapsed()) / 1e6);
        return;
    }
    // Valid, but not from the motor asked or not to this command: the bus
    // gave it in this command's turn, so it answers one of its tries.
    const std::vector<std::uint8_t> &sent = m_outcome.sent;
    const bool sameMotor = sent.size() == std::size_t{kCommandFrameBytes} &&
                           std::equal(sent.begin(), sent.begin() + 3, frame->bytes.begin());
    reject(*frame, sameMotor ? QStringLiteral("reply to another command")
                             : QStringLiteral("another motor's reply"));
}

bool CommandRunner::broadcastSent() const
{
    const std::vector<std::uint8_t> &sent = m_outcome.sent;
    return sent.size() == std::size_t{kCommandFrameBytes} && isBroadcastFrame(sent.data());
}

// The motor's address and the code, as sent: a reply to a command for one
// motor. The broadcast's address (all zero) names no motor to check against.
bool CommandRunner::carriesWhatWasAsked(const StatusFrame &frame) const
{
    const std::vector<std::uint8_t> &sent = m_outcome.sent;
    if (sent.size() != std::size_t{kCommandFrameBytes} || isBroadcastFrame(sent.data()))
        return false;
    return couldBeReply(sent.data(), frame.bytes.data(), kStatusFrameBytes);
}

// Six valid bytes that answer a frame an earlier command gave up on go to it.
bool CommandRunner::takenAsLate(const StatusFrame &frame)
{
    const auto debt =
        m_link.unanswered().takeLateReply(frame.bytes.data(), UnansweredFrames::Clock::now());
    if (!debt)
        return false;
    ++m_lateReplies;
    if (*debt == UnansweredFrames::Debt::AfterReply)
        ++m_lateAfterOtherReplies;
    reject(frame, QStringLiteral("late reply to an earlier command"), ByteOwner::EarlierCommand);
    return true;
}

void CommandRunner::rejectCandidates(const QString &why)
{
    m_quietTimer.stop();
    for (const Candidate &candidate : m_candidates)
        reject(candidate.frame, why);
    m_candidates.clear();
}

// A try whose time ran out while bytes were being judged ends now.
void CommandRunner::endTryIfExpired()
{
    if (m_tryExpired)
        QTimer::singleShot(0, this, [this] {
            if (m_running && m_tryExpired && m_candidates.empty())
                endTry();
        });
}

std::optional<UnansweredFrames::Frame> CommandRunner::sentFrame() const
{
    const std::vector<std::uint8_t> &sent = m_outcome.sent;
    if (sent.size() != std::size_t{kCommandFrameBytes})
        return std::nullopt;
    UnansweredFrames::Frame frame;
    std::copy(sent.begin(), sent.end(), frame.begin());
    return frame;
}

void CommandRunner::takeReply(const StatusFrame &frame, double atMs)
{
    UnansweredFrames &owed = m_link.unanswered();
    owed.clear(); // the bus answered this frame: nothing sent before it is owed
    // In time only if the oldest try still waiting was answered within the
    // wait: a reply to the first try that comes during the second is late.
    const auto oldest = std::find_if(m_tries.begin(), m_tries.end(),
                                     [](const Try &t) { return !t.answered; });
    const std::optional<UnansweredFrames::Frame> sent = sentFrame();
    if (sent && oldest != m_tries.end() &&
        UnansweredFrames::Clock::now() - oldest->sent <=
            std::chrono::milliseconds(m_request.timeoutMs))
        owed.noteAnsweredInTime(*sent);
    answerOldestTry();
    m_outcome.reply = frame;
    m_outcome.roundTripMs = atMs;
    finish(CommandOutcome::End::Reply);
}

// The line stayed quiet after answers to the broadcast: those an earlier
// command is still owed are its; of the rest, one is the reply, and more
// than one are as many motors on the bus.
void CommandRunner::onQuiet()
{
    if (!m_running || m_candidates.empty())
        return;
    if (!m_collector.empty()) {
        // Bytes followed that never made six: while the try has time they
        // may yet; once it is up, none of the answers was the reply.
        if (m_tryExpired) {
            rejectCandidates(QStringLiteral("more bytes followed"));
            endTry();
        }
        return;
    }
    std::vector<Candidate> answers;
    for (const Candidate &candidate : std::exchange(m_candidates, {}))
        if (!takenAsLate(candidate.frame))
            answers.push_back(candidate);
    if (answers.empty()) {
        endTryIfExpired();
        return;
    }
    if (answers.size() == 1) {
        takeReply(answers.front().frame, answers.front().atMs);
        return;
    }
    m_link.unanswered().clear();
    answerOldestTry();
    for (const Candidate &answer : answers)
        m_outcome.answers.push_back(answer.frame);
    m_outcome.roundTripMs = answers.front().atMs;
    finish(CommandOutcome::End::SeveralAnswers);
}

void CommandRunner::onFrameQueued()
{
    if (!m_running || m_tryExpired)
        return;
    m_tryTimer.stop();
}

// The try's frame is on the bus now: its wait starts again, and so does the
// time its reply takes.
void CommandRunner::onFrameOut(qint64 queuedMs)
{
    if (!m_running || m_tryExpired)
        return;
    m_outcome.queuedMs += double(queuedMs);
    m_sinceSend.start();
    if (!m_tries.empty())
        m_tries.back().sent = UnansweredFrames::Clock::now();
    m_tryTimer.start(m_request.timeoutMs);
}

void CommandRunner::onTryTimeout()
{
    if (!m_running)
        return;
    m_tryExpired = true;
    if (m_quietTimer.isActive())
        return; // the quiet decides
    // Answers followed by bytes that never made six: none was the reply.
    rejectCandidates(QStringLiteral("more bytes followed"));
    endTry();
}

// Nothing more can come: the command ends now rather than when its time is
// up. Deferred, so that whoever owns the link has seen the loss first (and
// may have interrupted the command already).
void CommandRunner::onLinkLost()
{
    QTimer::singleShot(0, this, [this] {
        if (m_running)
            finish(CommandOutcome::End::LineLost);
    });
}

void CommandRunner::endTry()
{
    const std::vector<std::uint8_t> rest = m_collector.reset();
    if (!rest.empty())
        reject({m_outcome.tries, rest, QStringLiteral("incomplete")});
    if (!m_link.isOpen()) {
        finish(CommandOutcome::End::NotSent);
        return;
    }
    if (m_outcome.tries > m_request.retries) {
        finish(CommandOutcome::End::NoReply);
        return;
    }
    sendTry();
}

// Bytes that came back, a reply or a broken one, answer the oldest try still
// waiting: the bus answers in turn.
void CommandRunner::answerOldestTry()
{
    for (Try &t : m_tries) {
        if (!t.answered) {
            t.answered = true;
            return;
        }
    }
}

// A try that nothing came back for may still be answered, late: the line owes
// it a reply. Replies this command gave to earlier ones may as well have been
// its own, though, and counting its tries as owed all the same would make
// every later command give its reply away in turn:
// - without a reply of its own, each reply it gave away stands for one of its
//   tries (a motor that was off is back);
// - with one, each reply it gave to a later try of a command that had taken
//   its reply does (that command's first frame was lost, not late). Replies
//   given to commands that got none are theirs: they come first when a line
//   that held everything lets it go.
// Only for a motor that has answered in time on this line, though: one that
// is slower than the wait every time gives each command the reply of the one
// before, and there forgiving would take every late reply for the next
// command's own.
void CommandRunner::oweUnansweredTries(bool replied)
{
    const std::optional<UnansweredFrames::Frame> frame = sentFrame();
    if (!frame)
        return;
    int forgiven = !m_link.unanswered().hasAnsweredInTime(*frame) ? 0
                   : replied                                     ? m_lateAfterOtherReplies
                                                                 : m_lateReplies;
    for (const Try &t : m_tries) {
        if (t.answered)
            continue;
        if (forgiven > 0)
            --forgiven;
        else
            m_link.unanswered().add(*frame, t.sent, std::chrono::milliseconds(m_request.timeoutMs),
                                    replied ? UnansweredFrames::Debt::AfterReply
                                            : UnansweredFrames::Debt::Unanswered);
    }
}

void CommandRunner::finish(CommandOutcome::End end)
{
    m_running = false;
    const std::vector<std::uint8_t> &sent = m_outcome.sent;
    m_outcome.ownSixWithheld = end == CommandOutcome::End::NoReply &&
                               sent.size() == std::size_t{kCommandFrameBytes} &&
                               couldBeReply(sent.data(), sent.data(), kStatusFrameBytes) &&
                               m_link.lineEcho() != EchoFilter::LineEcho::NoEcho;
    m_tryTimer.stop();
    m_quietTimer.stop();
    disconnect(m_bytes);
    disconnect(m_lost);
    disconnect(m_queued);
    disconnect(m_out);
    if (end == CommandOutcome::End::Interrupted || end == CommandOutcome::End::LineLost) {
        const std::vector<std::uint8_t> rest = m_collector.reset();
        if (!rest.empty())
            reject({m_outcome.tries, rest, QStringLiteral("incomplete")});
        for (const Candidate &candidate : m_candidates)
            reject(candidate.frame, QStringLiteral("interrupted before the quiet"));
    }
    oweUnansweredTries(end == CommandOutcome::End::Reply);
    m_candidates.clear();
    m_outcome.end = end;
    emit finished(m_outcome);
}
