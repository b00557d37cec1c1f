#include "serial/serial_link.h"

#include "serial/line_url.h"
#include "serial/mqtt_url.h"
#include "serial/network_lines.h"
#include "serial/port_naming.h"
#include "serial/serial_line.h"
#include "serial/start_failure.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <algorithm>

// A start on a thread of its own: its line is made here, moved to the
// thread for open() and moved back by the thread when open() has returned.
// Until the thread has ended, nothing here touches the line.
struct SerialLink::PendingStart
{
    SerialLine *line = nullptr;
    LineKind kind = LineKind::Server;
    QString device;
    QThread *thread = nullptr;
    std::function<void(int)> done;
    bool opened = false; // written by the thread, read once it has ended
};

SerialLink::SerialLink(QObject *parent) : QObject(parent)
{
    m_echoQuiet.setSingleShot(true);
    m_echoQuiet.setInterval(EchoFilter::kQuietMs);
    connect(&m_echoQuiet, &QTimer::timeout, this, &SerialLink::onEchoQuiet);
}

SerialLink::~SerialLink()
{
    stop();
    dropLine();
    // A start still under way ends within its limit; its thread must not
    // outlive the program's objects.
    for (const std::shared_ptr<PendingStart> &pending : m_pendingStarts) {
        pending->thread->disconnect(this);
        pending->thread->wait();
        delete pending->thread;
        pending->line->close();
        delete pending->line;
    }
}

void SerialLink::dropLine()
{
    if (!m_line)
        return;
    m_line->setListener(nullptr);
    if (m_deliveryDepth > 0)
        m_line->deleteLater(); // Qt still has the line's signal on the stack
    else
        delete m_line;
    m_line = nullptr;
}

void SerialLink::setPortNumber(int number)
{
    m_portNumber = number < 1 ? 1 : number;
}

SerialLink::LineKind SerialLink::kindFor(const QString &device)
{
    return MqttUrl::isMqtt(device)         ? LineKind::Mqtt
           : LineUrl::looksLikeUrl(device) ? LineKind::Server
                                           : LineKind::Local;
}

// A new line of `kind`; nullptr with m_startFailure set when the lines to
// serial servers cannot be loaded.
SerialLine *SerialLink::newLineOf(LineKind kind)
{
    return kind == LineKind::Mqtt     ? newMqttLine(m_startFailure)
           : kind == LineKind::Server ? newNetworkLine(m_startFailure)
                                      : newLocalLine();
}

// One line object per kind, kept from start to start. False with
// m_startFailure set when the lines to serial servers cannot be loaded.
bool SerialLink::useLineFor(const QString &device)
{
    const LineKind kind = kindFor(device);
    if (m_line && kind == m_lineKind)
        return true;
    dropLine();
    SerialLine *line = newLineOf(kind);
    if (!line)
        return false;
    adoptLine(line, kind);
    return true;
}

// Opens `device` on this thread, as start() always does.
bool SerialLink::openHere(const QString &device)
{
    return !device.isEmpty() && useLineFor(device) &&
           m_line->open(device, LineSettings(), QDeadlineTimer(kStartLimitMs));
}

void SerialLink::adoptLine(SerialLine *line, LineKind kind)
{
    dropLine();
    m_line = line;
    m_lineKind = kind;
    m_line->setListener(this);
    m_line->setReplyWait(m_replyWaitMs);
}

void SerialLink::setReplyWait(int ms)
{
    m_replyWaitMs = ms < 1 ? kDefaultReplyWaitMs : ms;
    if (m_line)
        m_line->setReplyWait(m_replyWaitMs);
}

// Closes the port and finds the device or server to open; empty with
// m_startFailure set when there is none.
QString SerialLink::prepareStart()
{
    stop();
    m_startFailure = {};
    QString device;
    // The port's pin may say whether its line echoes; a setting given to
    // the link wins over it.
    std::optional<EchoSetting> pinnedEcho;
    if (m_chosenDevice.isEmpty()) {
        const PortNamingPlaces places = portNamingFromEnvironment();
        const QString entry = portEntry(m_portNumber, places);
        device = deviceForEntry(entry);
        if (device.isEmpty())
            m_startFailure = entry.isEmpty() ? LineFailure::of(LineFailure::Kind::NoDevice)
                                             : missingTarget(entry);
        pinnedEcho = pinnedEchoSetting(entry);
    } else {
        device = chosenDevicePath(m_chosenDevice);
        if (device.isEmpty())
            m_startFailure = missingTarget(m_chosenDevice);
    }
    m_echo.setSetting(m_echoSetting == EchoSetting::Auto ? pinnedEcho.value_or(EchoSetting::Auto)
                                                         : m_echoSetting);
    return device;
}

// What start() tells once its line has opened or failed.
int SerialLink::finishStart(const QString &device, bool opened)
{
    if (opened) {
        m_devicePath = device;
        m_unanswered.setOwedFor(m_lineKind == LineKind::Local ? kDeviceOwesRepliesFor
                                                               : kServerOwesRepliesFor);
    } else if (m_line && !m_startFailure.isFailure()) {
        m_startFailure = m_line->failure();
    }
    if (m_observer)
        m_observer->portStarted(m_portNumber, device, m_startFailure);
    return opened ? 1 : 0;
}

int SerialLink::start()
{
    const QString device = prepareStart();
    return finishStart(device, openHere(device));
}

void SerialLink::startThen(std::function<void(int)> done)
{
    const QString device = prepareStart();
    const LineKind kind = kindFor(device);
    if (device.isEmpty() || kind == LineKind::Local) {
        done(finishStart(device, openHere(device)));
        return;
    }
    SerialLine *line = newLineOf(kind);
    if (!line) {
        done(finishStart(device, false));
        return;
    }
    auto pending = std::make_shared<PendingStart>();
    pending->line = line;
    pending->kind = kind;
    pending->device = device;
    pending->done = std::move(done);
    QThread *const home = thread();
    // The deadline runs from now, as start()'s does.
    const QDeadlineTimer deadline(kStartLimitMs);
    PendingStart *const raw = pending.get();
    pending->thread = QThread::create([raw, home, deadline] {
        raw->opened = raw->line->open(raw->device, LineSettings(), deadline);
        raw->line->moveToThread(home);
    });
    line->moveToThread(pending->thread);
    connect(pending->thread, &QThread::finished, this,
            [this, pending] { onStartEnded(pending); });
    m_pendingStarts.push_back(pending);
    m_starting = raw;
    pending->thread->start();
}

// On this thread, after the start's thread has ended.
void SerialLink::onStartEnded(const std::shared_ptr<PendingStart> &pending)
{
    pending->thread->wait();
    delete pending->thread;
    pending->thread = nullptr;
    m_pendingStarts.erase(std::find(m_pendingStarts.begin(), m_pendingStarts.end(), pending));
    if (m_starting != pending.get()) {
        // Given up on: stopped or started again meanwhile.
        pending->line->close();
        pending->line->deleteLater();
        return;
    }
    m_starting = nullptr;
    adoptLine(pending->line, pending->kind);
    const int opened = finishStart(pending->device, pending->opened);
    const QPointer<SerialLink> alive(this);
    pending->done(opened);
    if (alive && !m_starting)
        emit startEnded(opened == 1);
}

void SerialLink::stop()
{
    m_starting = nullptr; // a start under way is given up: its line is dropped when it ends
    ++m_generation;
    m_draining = false;
    m_readableMissed = false;
    m_devicePath.clear();
    m_echo.clear();
    m_echoQuiet.stop();
    m_unanswered.reset();
    if (m_line && m_line->isOpen()) {
        m_line->close();
        if (m_observer)
            m_observer->portStopped();
    }
}

bool SerialLink::isOpen() const
{
    return m_line && m_line->isOpen();
}

QString SerialLink::devicePath() const
{
    return m_devicePath;
}

bool SerialLink::writeByte(std::uint8_t byte)
{
    bool sent = false;
    if (isOpen()) {
        const QDeadlineTimer deadline(kOneByteWriteLimitMs);
        // A line may take in bytes while it waits for its write; none is
        // delivered while the caller is blocked here.
        const bool wasDraining = m_draining;
        const quint64 generation = m_generation;
        m_draining = true;
        // Bytes the filter still holds go with the input purge, as the
        // line's own unread bytes do: the log sees them, the receivers not.
        report(m_echo.purge());
        sent = purgeLine() && m_line->put(byte, deadline) && drain(deadline);
        if (sent && generation == m_generation)
            m_echo.written(byte);
        if (generation == m_generation) {
            m_draining = wasDraining;
            if (!wasDraining && m_readableMissed)
                deliverLater();
        }
    }
    if (m_observer)
        m_observer->byteWritten(byte, sent);
    return sent;
}

// Received bytes not yet read go, and the output queue only when it holds
// something, which after a drained write means a write that timed out. On a
// pseudo-terminal the output queue always reads empty, yet flushing it there
// discards bytes on their way to the other end (Wine's purge of a COM port
// on one the same): flushing it every time loses earlier bytes of a frame.
bool SerialLink::purgeLine()
{
    const qint64 queued = m_line->queuedOutput();
    return queued >= 0 && m_line->discard(queued > 0);
}

// Until the byte has left this computer's queues: then the next purge can
// never discard it.
bool SerialLink::drain(const QDeadlineTimer &deadline)
{
    for (;;) {
        const qint64 queued = m_line->queuedOutput();
        if (queued <= 0)
            return queued == 0;
        if (deadline.hasExpired() || !m_line->awaitOutput(deadline))
            return false;
    }
}

void SerialLink::deliverLater()
{
    m_readableMissed = false;
    QMetaObject::invokeMethod(this, &SerialLink::onReadable, Qt::QueuedConnection);
}

void SerialLink::onReadable()
{
    // A running delivery of this port takes new bytes after its current batch,
    // which keeps them in arrival order.
    if (m_draining) {
        m_readableMissed = true;
        return;
    }
    if (!isOpen())
        return;
    const QPointer<SerialLink> alive(this);
    const quint64 generation = m_generation;
    m_draining = true;
    ++m_deliveryDepth;
    // A line does not say readable again while this slot runs, so bytes that
    // arrive during a handler's nested event dispatch wait in it: keep taking
    // batches until it is empty. A line that never runs dry (a server that
    // floods) gets one pass's worth at a time, and the rest after the event
    // loop has had its turn: timers, the window, a command's timeout.
    qsizetype delivered = 0;
    bool more = false;
    while (generation == m_generation) {
        if (delivered >= kMostBytesPerPass) {
            more = true;
            break;
        }
        const QByteArray batch = m_line->read();
        if (batch.isEmpty())
            break;
        delivered += batch.size();
        if (!deliver(m_echo.received(batch))) {
            if (!alive)
                return;
            break; // stopped inside the handler: the rest of the batch is dropped
        }
        if (m_echo.holding())
            m_echoQuiet.start();
    }
    --m_deliveryDepth;
    if (generation == m_generation) {
        m_draining = false;
        m_readableMissed = false; // the loop above read until the line was empty
        if (more)
            deliverLater();
    }
    else if (isOpen())
        deliverLater(); // restarted inside the handler: the new line's bytes were held back
}

void SerialLink::report(const std::vector<EchoFilter::Piece> &pieces)
{
    if (!m_observer)
        return;
    for (const EchoFilter::Piece &piece : pieces) {
        if (piece.echo)
            m_observer->echoRead(piece.bytes);
        else
            m_observer->bytesRead(piece.bytes);
    }
}

// Hands decided bytes on: the echo to the observer, the rest to the
// observer and the receivers. False when a handler stopped, restarted or
// destroyed the link.
bool SerialLink::deliver(const std::vector<EchoFilter::Piece> &pieces)
{
    const QPointer<SerialLink> alive(this);
    const quint64 generation = m_generation;
    for (const EchoFilter::Piece &piece : pieces) {
        if (piece.echo) {
            if (m_observer)
                m_observer->echoRead(piece.bytes);
            continue;
        }
        if (m_observer)
            m_observer->bytesRead(piece.bytes);
        for (const char byte : piece.bytes) {
            emit byteReceived(static_cast<quint8>(byte));
            if (!alive || generation != m_generation)
                return false;
        }
    }
    return true;
}

// Held bytes wait for the next byte; when the line stays quiet they are
// decided as they stand. A delivery still under way keeps them behind its own.
void SerialLink::onEchoQuiet()
{
    if (!isOpen())
        return;
    if (m_draining) {
        m_echoQuiet.start();
        return;
    }
    m_draining = true;
    ++m_deliveryDepth;
    const QPointer<SerialLink> alive(this);
    const quint64 generation = m_generation;
    deliver(m_echo.decide());
    if (!alive)
        return;
    --m_deliveryDepth;
    if (generation == m_generation)
        m_draining = false;
}

// Closing ends the tight error loop of a pulled device at once.
void SerialLink::onLineFailed()
{
    if (!isOpen())
        return;
    const LineFailure failure = m_line->failure();
    const QPointer<SerialLink> alive(this);
    ++m_deliveryDepth;
    stop();
    emit lost(failure);
    if (alive)
        --m_deliveryDepth;
}
