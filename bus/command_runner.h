// One command on the bus: the frame goes out as the window sends it, then the
// runner waits for a valid reply and sends again when none comes in time.
//
// Replies are cut from the received bytes by the window's own collector: six
// bytes from the command on, then the checksum decides. To a command for one
// motor, only six bytes whose checksum holds and which carry that motor's
// address and the command's code are its reply, taken at once: noise that
// shifts a window onto a checksum that holds by chance (1 in 256) almost never
// also puts the three address bytes and the code in their places. Six valid
// bytes from another motor, or with another command's code, are not its reply
// and are rejected as such: the command goes on waiting, and ends without a
// reply if no other comes. Where the address cannot be checked (the
// broadcast, answered by whoever is there), six bytes whose checksum holds
// count as the reply once the line has stayed quiet for kReplyQuietMs. Six
// more valid bytes that follow sooner are a second motor's answer: every
// motor that answered is reported, and none is taken for the reply. Any
// other byte that follows sooner means the six were not the reply (a noise
// byte ahead of them). Nothing is dropped unseen: every byte of a try that
// ends without a valid reply is kept for the report.
//
// Through a gateway the wait for a try's reply counts from when its frame
// reaches the bus: while the gateway says it is queued, the try's time does
// not run (the line gives up on a frame not sent by its deadline).
//
// A reply that an earlier command given up on is still owed (the line's
// unanswered frames) goes to that command, not to this one: the bus answers in
// turn, so this command's own reply comes after it.
#pragma once

#include "protocol/command_frame.h"
#include "protocol/status_frame.h"
#include "protocol/unanswered_frames.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <optional>
#include <vector>

class SerialLink;

// Longer than three character times at 9600 baud, and than the 16 ms for
// which a USB serial adapter may hold received bytes back.
constexpr int kReplyQuietMs = 20;

struct CommandRequest
{
    CommandCode code = CommandCode::ReadPosition;
    QString address; // field texts, read as the window reads its fields
    QString channel;
    QString count;
    int timeoutMs = 500;
    int retries = 2;
};

// Bytes of one try that did not make a valid reply, and why.
struct RejectedBytes
{
    int attempt = 1; // 1 for the first try
    std::vector<std::uint8_t> bytes;
    QString why; // "bad checksum", "more bytes followed", "incomplete",
                 // "late reply to an earlier command", "another motor's reply",
                 // "reply to another command"
};

// Rejects kept in an outcome; the rest are counted.
constexpr std::size_t kMostRejectedKept = 64;

struct CommandOutcome
{
    // LineLost: the line went away (its device pulled, its server gone or
    // silent) while the command waited for its reply. SeveralAnswers: more
    // than one motor answered the broadcast (in `answers`); none is the reply.
    enum class End { Reply, NoReply, Interrupted, NotSent, LineLost, SeveralAnswers };
    End end = End::NoReply;
    std::vector<std::uint8_t> sent; // the frame
    std::optional<StatusFrame> reply;
    std::vector<StatusFrame> answers; // SeveralAnswers: each, in the order they came
    double roundTripMs = 0; // first byte written to the reply's sixth byte read
    int tries = 0;
    std::vector<RejectedBytes> rejected; // the first kMostRejectedKept
    int rejectedNotKept = 0;             // and how many more there were
    // The frame's own first six bytes read as a valid reply to it, and the
    // line is not known not to echo: an echo of them is never taken for the
    // reply, and neither is a reply that repeats them.
    bool ownSixWithheld = false;
    // How long its frames waited in a gateway's queue before they reached
    // the bus, all tries together; 0 on a line of its own.
    double queuedMs = 0;
};

class CommandRunner : public QObject
{
    Q_OBJECT

public:
    // The link must be open, and outlive the runner.
    CommandRunner(SerialLink &link, CommandRequest request, QObject *parent = nullptr);

    // Sends the first try; finished() follows once, from the event loop: at
    // the latest when the link reports its line lost.
    void start();
    // Ends a running command at once, as Interrupted.
    void interrupt();
    bool isRunning() const { return m_running; }

signals:
    void finished(const CommandOutcome &outcome);

private:
    void sendTry();
    void onByte(quint8 byte);
    void onTryTimeout();
    void onLinkLost();
    void onQuiet();
    void onFrameQueued();
    void onFrameOut(qint64 queuedMs);
    // Whose answer rejected bytes are: this command's (a broken reply still
    // answers one of its tries) or an earlier command's, late.
    enum class ByteOwner { ThisCommand, EarlierCommand };
    void rejectCandidates(const QString &why);
    void reject(const StatusFrame &frame, const QString &why,
                ByteOwner owner = ByteOwner::ThisCommand);
    void reject(RejectedBytes rejected, ByteOwner owner = ByteOwner::ThisCommand);
    bool takenAsLate(const StatusFrame &frame);
    void endTryIfExpired();
    void takeReply(const StatusFrame &frame, double atMs);
    void answerOldestTry();
    void oweUnansweredTries(bool replied);
    std::optional<UnansweredFrames::Frame> sentFrame() const;
    bool carriesWhatWasAsked(const StatusFrame &frame) const;
    bool broadcastSent() const;
    void endTry();
    void finish(CommandOutcome::End end);

    SerialLink &m_link;
    CommandRequest m_request;
    StatusFrameCollector m_collector;
    // Answers to the broadcast whose checksum holds, waiting for the quiet;
    // more than one when each was followed by the next within it.
    struct Candidate
    {
        StatusFrame frame;
        double atMs = 0; // since the try's frame went out
    };
    std::vector<Candidate> m_candidates;
    QElapsedTimer m_sinceSend;
    QTimer m_tryTimer;
    QTimer m_quietTimer;
    bool m_tryExpired = false;
    bool m_running = false;
    struct Try
    {
        UnansweredFrames::Clock::time_point sent;
        bool answered = false; // bytes came back for it: a reply, even a broken one
    };
    std::vector<Try> m_tries;
    int m_lateReplies = 0;           // replies that went to earlier commands
    int m_lateAfterOtherReplies = 0; // of those, to tries of a command that took a reply
    CommandOutcome m_outcome;
    QMetaObject::Connection m_bytes;
    QMetaObject::Connection m_lost;
    QMetaObject::Connection m_queued;
    QMetaObject::Connection m_out;
};
