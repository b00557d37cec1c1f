// The program's one serial port: fixed line settings (9600 8N1, no flow
// control), exclusive use, single-byte blocking writes, and one notification
// per received byte on the GUI thread, in arrival order.
#pragma once

#include "protocol/command_frame.h"
#include "protocol/unanswered_frames.h"
#include "serial/echo_filter.h"
#include "serial/line_failure.h"
#include "serial/line_settings.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>


// What port selection needs of a serial link.
class PortControl
{
public:
    virtual ~PortControl() = default;
    virtual void setPortNumber(int number) = 0; // below 1 is stored as 1
    virtual int start() = 0;                    // 1 opened, 0 failed
    virtual void stop() = 0;
    // Why the last start() failed; no failure after a successful one.
    virtual LineFailure startFailure() const = 0;
    // Starts as start() does, without waiting for a slow line: `done` gets
    // start()'s result on this thread once the start has ended, from inside
    // this call where nothing had to be waited for. A stop() or another start
    // before then ends the start without a word: `done` is never called.
    virtual void startThen(std::function<void(int)> done) { done(start()); }
};

// Sees a link's traffic as it happens: on the GUI thread, from inside the
// link's starts, writes and reads. An observer takes note and returns at once;
// it never writes a file or waits from in here.
class TrafficObserver
{
public:
    virtual ~TrafficObserver() = default;
    // `failure`: startFailure(), no failure when the port opened.
    virtual void portStarted(int number, const QString &device, const LineFailure &failure) = 0;
    virtual void portStopped() = 0;                             // an open port was closed
    virtual void byteWritten(std::uint8_t byte, bool sent) = 0; // sent: it left the driver
    virtual void bytesRead(const QByteArray &bytes) = 0;        // as read, before delivery
    // The line's echo of our own frame, set aside instead of delivered.
    virtual void echoRead(const QByteArray &bytes) { Q_UNUSED(bytes); }
};

#include "serial/serial_line.h"

// The kinds of line (a local device, a Windows COM port, a serial server on
// the network) differ only in their SerialLine; everything else is here.
class SerialLink : public QObject, public PortControl, public ByteSink, private LineListener
{
    Q_OBJECT

public:
    static constexpr int kTimeoutMs = LineSettings::kTimeoutMs;
    // A write of k bytes gives up after kTimeoutMs * k + kTimeoutMs.
    static constexpr int kOneByteWriteLimitMs = 2 * kTimeoutMs;
    // start() returns within this, whatever a serial server does or does not do.
    static constexpr int kStartLimitMs = 3000;
    // Bytes handed on in one turn of the event loop, at least; a 9600-baud
    // line brings 960 a second.
    static constexpr qsizetype kMostBytesPerPass = 4096;
    // How long after a frame went out its reply may still come. On a local
    // adapter, which holds bytes back for milliseconds, only a motor slower
    // than the command's time answers that late; a serial server or a
    // gateway holds what it has not yet sent on (a connection it has not
    // taken yet, a network that stalls) for seconds.
    static constexpr std::chrono::milliseconds kDeviceOwesRepliesFor{250};
    static constexpr std::chrono::milliseconds kServerOwesRepliesFor{10000};

    explicit SerialLink(QObject *parent = nullptr);
    ~SerialLink() override; // closes the port as stop() does

    void setPortNumber(int number) override;
    int portNumber() const { return m_portNumber; }
    // A device (or a serial server's URL) to open instead of the one that the
    // port number names; empty goes back to the numbering. Used from the next
    // start() on.
    void setDevice(const QString &path) { m_chosenDevice = path; }

    // Whether the line hears its own frames (an RS-485 adapter whose
    // receiver stays on while it sends). Used from the next start() on.
    void setEchoSetting(EchoSetting setting) { m_echoSetting = setting; }
    EchoSetting echoSetting() const { return m_echoSetting; }
    // What the open port has shown of its echo so far.
    EchoFilter::LineEcho lineEcho() const { return m_echo.lineEcho(); }

    // nullptr for none. The observer must outlive the link or be unset first.
    void setTrafficObserver(TrafficObserver *observer) { m_observer = observer; }

    // Closes an open port first; opens the device or server that `portNumber`
    // names for exclusive use, applies the settings and purges both
    // directions. 1 when open, 0 otherwise.
    int start() override;
    // A serial server or a broker is reached on a thread of its own, so the
    // caller's event loop runs on while it waits (a host that does not
    // answer holds a start for up to kStartLimitMs); a local device opens at
    // once, as in start().
    void startThen(std::function<void(int)> done) override;
    // A startThen() is under way: the port is not open yet, and nothing
    // written goes anywhere.
    bool isStarting() const { return m_starting != nullptr; }
    // That one or one given up on: its thread has not ended yet.
    bool hasStartsUnderWay() const { return !m_pendingStarts.empty(); }
    // No such device, no permission (and how to get it), in use by another
    // program (its pid where its lock file tells), not a serial port; on
    // Windows the system's error; for a serial server why it did not serve.
    LineFailure startFailure() const override { return m_startFailure; }
    // Closes the port; received bytes not yet delivered are dropped.
    void stop() override;
    // Purges received bytes, writes the byte and returns once it has left this
    // computer (or after the time limit). False when closed or on error, at
    // once when closed.
    bool writeByte(std::uint8_t byte) override;

    bool isOpen() const;
    // How long the next frames' writer waits for a reply once a frame is on
    // the bus (below 1: kDefaultReplyWaitMs). A line that queues frames (a
    // gateway's) gives each that long and gives up on one never sent.
    void setReplyWait(int ms);
    static constexpr int kDefaultReplyWaitMs = 5000;
    // The commands on this line that are still owed a reply; emptied when
    // the line closes.
    UnansweredFrames &unanswered() { return m_unanswered; }
    QString devicePath() const; // the device or URL the open port resolved to

signals:
    // Every received byte but the line's echo of our own frame (an adapter
    // whose receiver stays on while it sends), in arrival order.
    void byteReceived(quint8 byte);
    // An open port went away (device pulled, connection dropped); the link
    // has closed it.
    void lost(const LineFailure &failure);
    // A startThen() that had to wait has ended, after its `done`.
    void startEnded(bool opened);
    // The line queues frames (a gateway's): the last frame written waits in
    // the queue, or has now gone out onto the bus after `queuedMs` there.
    void frameQueued();
    void frameOut(qint64 queuedMs);

private:
    // One line object per kind, kept from start to start.
    enum class LineKind { Local, Server, Mqtt };
    void lineReadable() override { onReadable(); }
    void lineFailed() override { onLineFailed(); }
    void lineFrameQueued() override { emit frameQueued(); }
    void lineFrameOut(qint64 queuedMs) override { emit frameOut(queuedMs); }
    struct PendingStart;
    QString prepareStart();
    static LineKind kindFor(const QString &device);
    SerialLine *newLineOf(LineKind kind);
    bool useLineFor(const QString &device);
    bool openHere(const QString &device);
    void adoptLine(SerialLine *line, LineKind kind);
    int finishStart(const QString &device, bool opened);
    void onStartEnded(const std::shared_ptr<PendingStart> &pending);
    void dropLine();
    bool purgeLine();
    bool drain(const QDeadlineTimer &deadline);
    void onReadable();
    void onEchoQuiet();
    bool deliver(const std::vector<EchoFilter::Piece> &pieces);
    void report(const std::vector<EchoFilter::Piece> &pieces);
    void onLineFailed();
    void deliverLater();

    QString m_chosenDevice;
    // Starts on threads of their own that have not ended yet, the current
    // one last; the others were given up (stopped, started again) and only
    // wait to be cleaned up.
    std::vector<std::shared_ptr<PendingStart>> m_pendingStarts;
    PendingStart *m_starting = nullptr; // the current one, if any
    TrafficObserver *m_observer = nullptr;
    LineFailure m_startFailure;
    // Not a QObject child: a link destroyed from inside its own delivery (a
    // handler's nested event dispatch closing the window) must leave the line
    // alive until Qt has unwound the signal that is still running.
    SerialLine *m_line = nullptr;
    LineKind m_lineKind = LineKind::Local;
    QString m_devicePath;
    int m_replyWaitMs = kDefaultReplyWaitMs;
    int m_portNumber = 7;         // the first port before any is chosen; replaced before every start
    quint64 m_generation = 0;     // bumped by every stop: a stale batch is dropped
    bool m_draining = false;      // a delivery or a write of the current generation is running
    bool m_readableMissed = false; // bytes arrived while m_draining held the delivery back
    int m_deliveryDepth = 0;      // line signals being handled on the stack, any generation
    EchoSetting m_echoSetting = EchoSetting::Auto;
    EchoFilter m_echo;
    QTimer m_echoQuiet; // decides bytes the filter holds once the line is quiet
    UnansweredFrames m_unanswered;
};
