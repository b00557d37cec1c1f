// One raw frame on the bus, in the bus's turn: the seven bytes a client wrote
// go out unchanged, and every byte the bus returns from the first write on is
// kept, until a valid reply to the frame has been followed by kReplyQuietMs
// of silence, or the time is up. The bytes are handed back as they came (an
// echo, noise, several motors' replies to the broadcast): the client's own
// receiver cuts them, as it would on a line of its own. Those up to the
// valid reply go at once (replied()), the rest when the turn ends: the
// client gets its reply without waiting for the quiet, which still keeps
// the bus from the next frame while a second motor or an echo may speak.
#pragma once

#include "protocol/command_frame.h"
#include "protocol/unanswered_frames.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

class SerialLink;

struct FrameTurnOutcome
{
    enum class End { Done, NotSent, Interrupted };
    End end = End::Done;
    QByteArray received;  // every byte from the first write to the end of the turn
    bool replied = false; // a valid reply to the frame came within the time
    qsizetype handedOn = 0; // bytes of `received` already handed on by replied()
};

class FrameTurn : public QObject
{
    Q_OBJECT

public:
    // `frame` is seven bytes; the link must be open and outlive the turn.
    FrameTurn(SerialLink &link, const QByteArray &frame, int timeoutMs, QObject *parent = nullptr);

    // Writes the frame; finished() follows once, from the event loop.
    void start();
    // Ends the turn at once, as Interrupted.
    void interrupt();
    // Ends the turn now, as Done, if its valid reply has come: the frame's
    // own client sends its next, and on a line of its own nothing would
    // have waited for the quiet. False while the reply is still awaited.
    bool endAfterReply();

signals:
    // The bytes so far, up to and with the valid reply; finished() follows
    // once the bus has been quiet, with every byte of the turn.
    void replied(const QByteArray &received);
    void finished(const FrameTurnOutcome &outcome);

private:
    void onByte(quint8 byte);
    void finish(FrameTurnOutcome::End end);

    SerialLink &m_link;
    QByteArray m_frame;
    int m_timeoutMs;
    QTimer m_limit;
    QTimer m_quiet;
    bool m_running = false;
    UnansweredFrames::Clock::time_point m_sent;
    FrameTurnOutcome m_outcome;
    QMetaObject::Connection m_bytes;
};
