// One kind of line under a SerialLink: a local serial device, a Windows COM
// port, or a serial server on the network. A line supplies only what differs
// between them: open and close, the queues and one byte out; the link keeps
// the port number, the settings, the purge rule, the wait until a byte has
// left, the traffic observer, the stop generations and the in-order delivery.
#pragma once

#include "serial/line_failure.h"
#include "serial/line_settings.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <climits>
#include <cstdint>

// What is left of `deadline` in whole milliseconds, 0 once it has passed.
inline int remainingMs(const QDeadlineTimer &deadline)
{
    return int(qBound(qint64(0), deadline.remainingTime(), qint64(INT_MAX)));
}

// What a line tells the link that owns it, on the GUI thread. Either call
// may end in the owner's destruction and the line's deferred deletion: a
// line touches nothing of itself after a call unless a QPointer says it is
// still there.
class LineListener
{
public:
    virtual ~LineListener() = default;
    // Bytes wait for read().
    virtual void lineReadable() = 0;
    // The line is gone (the device was pulled, the connection dropped); its
    // reason is failure(). Bytes received before it were readable first.
    virtual void lineFailed() = 0;
    // A line whose frames wait in a queue before they reach the bus (a
    // gateway's) tells when the last frame was queued and when it went out,
    // after `queuedMs` in the queue. Other lines never do.
    virtual void lineFrameQueued() {}
    virtual void lineFrameOut(qint64 queuedMs) { Q_UNUSED(queuedMs); }
};

// A QObject without signals of its own: a line may live in a module loaded
// at run time, whose copy of this class's code is not the program's.
class SerialLine : public QObject
{
public:
    using QObject::QObject;

    // nullptr for none; the link sets itself.
    void setListener(LineListener *listener) { m_listener = listener; }

    // Opens `device` (a device path or a serial server's URL) for this program
    // alone, with `settings`, and empties both directions. Gives up once
    // `deadline` has passed. False with failure() set; a failed open leaves
    // the line closed.
    virtual bool open(const QString &device, const LineSettings &settings,
                      const QDeadlineTimer &deadline) = 0;
    // Closes; bytes received and not yet read are dropped. Tells nothing.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Why open() failed or the line was lost.
    virtual LineFailure failure() const = 0;

    // Bytes this program wrote that have not yet left this computer (the
    // driver's output queue, the socket's send buffer); -1 on an error.
    virtual qint64 queuedOutput() = 0;
    // Throws away what was received and not yet read and, with `output`,
    // what waits in the output queue where the line can take it back. Never a
    // byte that has left.
    virtual bool discard(bool output) = 0;
    // Hands one byte to the driver or the socket, waiting for room until
    // `deadline`; false on an error or when the deadline passes first.
    virtual bool put(std::uint8_t byte, const QDeadlineTimer &deadline) = 0;
    // Waits a little for the output queue to move on, never past `deadline`;
    // false when it cannot (the connection failed, the time is up).
    virtual bool awaitOutput(const QDeadlineTimer &deadline) = 0;
    // The bytes received since the last read, in order; empty when none.
    virtual QByteArray read() = 0;
    // How long the writer of the next frames waits for a reply once a frame
    // is on the bus: a line that queues frames gives up on one not sent by
    // then. Lines that write at once have no use for it.
    virtual void setReplyWait(int ms) { Q_UNUSED(ms); }

protected:
    void notifyReadable()
    {
        if (m_listener)
            m_listener->lineReadable();
    }
    void notifyFailed()
    {
        if (m_listener)
            m_listener->lineFailed();
    }
    void notifyFrameQueued()
    {
        if (m_listener)
            m_listener->lineFrameQueued();
    }
    void notifyFrameOut(qint64 queuedMs)
    {
        if (m_listener)
            m_listener->lineFrameOut(queuedMs);
    }

private:
    LineListener *m_listener = nullptr;
};

// This platform's local serial line: a tty through QSerialPort on Linux, a COM
// port on the Win32 comm API on Windows. Defined in that line's own file.
SerialLine *newLocalLine();
