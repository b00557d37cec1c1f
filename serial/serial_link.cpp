#include "serial/serial_link.h"

#include "serial/port_naming.h"
#include "serial/start_failure.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QSerialPort>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#elif defined(Q_OS_WIN)
#include <qt_windows.h>
#endif

namespace {

#ifdef Q_OS_UNIX
constexpr long kOutputPollNs = 200'000; // 0.2 ms; one character takes 1.04 ms at 9600 baud

void pauseBriefly()
{
    const timespec pause{0, kOutputPollNs};
    ::nanosleep(&pause, nullptr);
}

// Waits until the driver's output queue is empty: the byte is in the UART's
// FIFO or, on a USB adapter, its transfer has completed and the chip holds it.
// That is what the next purge needs: it flushes the output queue only while it
// holds bytes, so it can never discard this byte. The UART's transmitter-empty
// flag is not waited for: usb-serial drivers report it late (FTDI chips send
// their line status every 16 ms) or never (QEMU's FTDI model), which cost
// 2000 ms and a failed write per byte.
bool waitUntilSent(int fd, const QDeadlineTimer &deadline)
{
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, TIOCOUTQ, &queued) != 0)
            return false;
        if (queued == 0)
            return true;
        if (deadline.hasExpired())
            return false;
        pauseBriefly();
    }
}

// The descriptor is non-blocking; a full output queue waits for room.
bool writeOne(int fd, std::uint8_t byte, const QDeadlineTimer &deadline)
{
    for (;;) {
        const ssize_t written = ::write(fd, &byte, 1);
        if (written == 1)
            return true;
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            return false;
        pollfd room{fd, POLLOUT, 0};
        if (::poll(&room, 1, int(left)) < 0 && errno != EINTR)
            return false;
    }
}

// The output queue is flushed only when it holds something, which after a
// drained write means a write that timed out. On a pseudo-terminal TIOCOUTQ is
// always 0, yet TCOFLUSH there discards bytes on their way into the master's
// read buffer: flushing it unconditionally loses earlier bytes of a frame.
bool purgeQueues(int fd)
{
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) != 0)
        return false;
    return ::tcflush(fd, queued > 0 ? TCIOFLUSH : TCIFLUSH) == 0;
}

// A pseudo-terminal has no modem lines: nothing to assert there.
bool assertRts(int fd)
{
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0 || (lines & TIOCM_RTS))
        return true;
    const int rts = TIOCM_RTS;
    return ::ioctl(fd, TIOCMBIS, &rts) == 0;
}
#endif

} // namespace

SerialLink::SerialLink(QObject *parent) : QObject(parent), m_port(new QSerialPort)
{
    connect(m_port, &QSerialPort::readyRead, this, &SerialLink::onReadyRead);
    connect(m_port, &QSerialPort::errorOccurred, this,
            [this](QSerialPort::SerialPortError error) { onErrorOccurred(error); });
}

SerialLink::~SerialLink()
{
    stop();
    m_port->disconnect(this);
    if (m_deliveryDepth > 0)
        m_port->deleteLater(); // Qt still has its readyRead emission on the stack
    else
        delete m_port;
}

void SerialLink::setPortNumber(int number)
{
    m_portNumber = number < 1 ? 1 : number;
}

int SerialLink::start()
{
    stop();
    m_startFailureReason.clear();
    // Through links to the real device, as the numbering does, so that one
    // lock file covers every name of a device.
    QString device;
    if (m_chosenDevice.isEmpty()) {
        const PortNamingPlaces places = portNamingFromEnvironment();
        device = deviceForPort(m_portNumber, places);
        if (device.isEmpty()) {
            const QString entry = portEntry(m_portNumber, places);
            m_startFailureReason = entry.isEmpty() ? noDeviceReason() : missingTargetReason(entry);
        }
    } else {
        device = QFileInfo(m_chosenDevice).canonicalFilePath();
        if (device.isEmpty())
            m_startFailureReason = missingTargetReason(m_chosenDevice);
    }
    const int opened = device.isEmpty() ? 0 : open(device);
    if (m_observer)
        m_observer->portStarted(m_portNumber, device, m_startFailureReason);
    return opened;
}

int SerialLink::open(const QString &device)
{
    m_port->setPortName(device);
    m_port->setBaudRate(kBaudRate);
    m_port->setDataBits(QSerialPort::Data8);
    m_port->setParity(QSerialPort::NoParity);
    m_port->setStopBits(QSerialPort::OneStop);
    m_port->setFlowControl(QSerialPort::NoFlowControl);
    // Applies the settings above and takes the lock file; fails when the device
    // is missing, held elsewhere or refuses a setting.
    if (!m_port->open(QIODevice::ReadWrite)) {
        m_startFailureReason = openFailureReason(device, m_port->error(), m_port->errorString());
        return 0;
    }

#ifdef Q_OS_UNIX
    const int fd = m_port->handle();
    const bool ready = assertRts(fd) && ::tcflush(fd, TCIOFLUSH) == 0;
    const QString errorText = ready ? QString() : QString::fromLocal8Bit(std::strerror(errno));
#else
    const bool ready = m_port->setRequestToSend(true) && m_port->clear(QSerialPort::AllDirections);
    const QString errorText = m_port->errorString();
#endif
    if (!ready) {
        m_port->close(); // never counted as open: no stop() to report
        m_startFailureReason = openFailureReason(device, QSerialPort::UnknownError, errorText);
        return 0;
    }
    m_port->clearError();
    m_devicePath = device;
    return 1;
}

void SerialLink::stop()
{
    ++m_generation;
    m_draining = false;
    m_devicePath.clear();
    if (m_port->isOpen()) {
        m_port->close(); // also empties QSerialPort's buffer of bytes read but not delivered
        if (m_observer)
            m_observer->portStopped();
    }
}

bool SerialLink::isOpen() const
{
    return m_port->isOpen();
}

QString SerialLink::devicePath() const
{
    return m_devicePath;
}

bool SerialLink::writeByte(std::uint8_t byte)
{
    const bool sent = m_port->isOpen() && purgeAndWrite(byte);
    if (m_observer)
        m_observer->byteWritten(byte, sent);
    return sent;
}

#ifdef Q_OS_UNIX
// Straight to the descriptor: QSerialPort's write buffer stays empty, and
// tcflush() leaves its read buffer (bytes read but not yet delivered) alone,
// which QSerialPort::clear() would not.
bool SerialLink::purgeAndWrite(std::uint8_t byte)
{
    const QDeadlineTimer deadline(kOneByteWriteLimitMs);
    const int fd = m_port->handle();
    return purgeQueues(fd) && writeOne(fd, byte, deadline) && waitUntilSent(fd, deadline);
}
#else
bool SerialLink::purgeAndWrite(std::uint8_t byte)
{
    const QDeadlineTimer deadline(kOneByteWriteLimitMs);
#ifdef Q_OS_WIN
    // Driver queues only: QSerialPort::clear() would also empty its read buffer.
    if (!::PurgeComm(m_port->handle(), PURGE_RXCLEAR | PURGE_TXCLEAR))
        return false;
#else
    if (!m_port->clear(QSerialPort::AllDirections))
        return false;
#endif
    // waitForBytesWritten() may complete pending reads and emit readyRead; no
    // byte is delivered while the caller is blocked in a write.
    const bool wasDraining = m_draining;
    m_draining = true;
    const quint64 generation = m_generation;
    const char data = char(byte);
    bool sent =
        m_port->write(&data, 1) == 1 && m_port->waitForBytesWritten(int(deadline.remainingTime()));
#ifdef Q_OS_WIN
    while (sent) {
        COMSTAT status{};
        DWORD errors = 0;
        if (!::ClearCommError(m_port->handle(), &errors, &status))
            sent = false;
        else if (status.cbOutQue == 0)
            break;
        else if (deadline.hasExpired())
            sent = false;
        else
            ::Sleep(1);
    }
#endif
    if (generation == m_generation) {
        m_draining = wasDraining;
        if (!wasDraining)
            drainLater();
    }
    return sent;
}
#endif

void SerialLink::drainLater()
{
    if (m_port->isOpen() && m_port->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &SerialLink::onReadyRead, Qt::QueuedConnection);
}

void SerialLink::onReadyRead()
{
    // A running delivery of this port takes new bytes after its current batch,
    // which keeps them in arrival order.
    if (m_draining || !m_port->isOpen())
        return;
    const QPointer<SerialLink> alive(this);
    const quint64 generation = m_generation;
    m_draining = true;
    ++m_deliveryDepth;
    // QSerialPort does not emit readyRead again while this slot runs, so bytes
    // that arrive during a handler's nested event dispatch wait in its buffer:
    // keep taking batches until it is empty.
    while (generation == m_generation) {
        const QByteArray batch = m_port->readAll();
        if (batch.isEmpty())
            break;
        if (m_observer)
            m_observer->bytesRead(batch);
        for (const char byte : batch) {
            emit byteReceived(static_cast<quint8>(byte));
            if (!alive)
                return;
            if (generation != m_generation)
                break; // stopped inside the handler: the rest of the batch is dropped
        }
    }
    --m_deliveryDepth;
    if (generation == m_generation)
        m_draining = false;
    else
        drainLater(); // restarted inside the handler: the new port's readyRead was held back
}

void SerialLink::onErrorOccurred(int error)
{
    // After a device is pulled Qt keeps reporting the error from its read
    // notifier in a tight loop; closing the port ends it.
    if ((error == QSerialPort::ReadError || error == QSerialPort::ResourceError) &&
        m_port->isOpen())
        stop();
}
