#include "serial/tty_line.h"

#include "serial/start_failure.h"

#include <QMetaObject>
#include <QSerialPort>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr long kOutputPollNs = 200'000; // 0.2 ms; one character takes 1.04 ms at 9600 baud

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

// A pseudo-terminal has no modem lines: nothing to assert there.
bool assertRts(int fd)
{
    int lines = 0;
    if (::ioctl(fd, TIOCMGET, &lines) != 0 || (lines & TIOCM_RTS))
        return true;
    const int rts = TIOCM_RTS;
    return ::ioctl(fd, TIOCMBIS, &rts) == 0;
}

} // namespace

TtyLine::TtyLine(QObject *parent) : SerialLine(parent), m_port(new QSerialPort)
{
    connect(m_port, &QSerialPort::readyRead, this, [this] { notifyReadable(); });
    // After a device is pulled Qt keeps reporting the error from its read
    // notifier in a tight loop; the link closes the line when told.
    connect(m_port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError error) {
        if ((error == QSerialPort::ReadError || error == QSerialPort::ResourceError) &&
            m_port->isOpen()) {
            m_failure = LineFailure::of(LineFailure::Kind::DeviceLost, m_device);
            notifyFailed();
        }
    });
}

TtyLine::~TtyLine()
{
    delete m_port;
}

bool TtyLine::open(const QString &device, const LineSettings &settings, const QDeadlineTimer &)
{
    m_failure = {};
    m_device = device;
    m_port->setPortName(device);
    m_port->setBaudRate(settings.baudRate);
    m_port->setDataBits(QSerialPort::DataBits(settings.dataBits));
    m_port->setParity(settings.parity ? QSerialPort::EvenParity : QSerialPort::NoParity);
    m_port->setStopBits(settings.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
    m_port->setFlowControl(settings.flowControl ? QSerialPort::HardwareControl
                                                : QSerialPort::NoFlowControl);
    // Applies the settings above and takes the lock file; fails when the device
    // is missing, held elsewhere or refuses a setting.
    if (!m_port->open(QIODevice::ReadWrite)) {
        m_failure = openFailure(device, m_port->error(), m_port->errorString());
        return false;
    }
    const int fd = m_port->handle();
    if ((settings.rts && !assertRts(fd)) || ::tcflush(fd, TCIOFLUSH) != 0) {
        const QString errorText = QString::fromLocal8Bit(std::strerror(errno));
        m_port->close();
        m_failure = openFailure(device, QSerialPort::UnknownError, errorText);
        return false;
    }
    m_port->clearError();
    ++m_opening;
    return true;
}

// A device pulled (or a pseudo-terminal's other side closed) while we write
// says EIO at once, before the read notifier has had its turn: a command that
// could not go out would end first and look like a silent motor. The loss is
// told from the event loop, never from inside the write that found it.
bool TtyLine::goneIf(bool failed)
{
    if (failed && (errno == EIO || errno == ENXIO || errno == ENODEV)) {
        const quint64 opening = m_opening;
        QMetaObject::invokeMethod(
            this,
            [this, opening] {
                if (opening == m_opening && m_port->isOpen() && !m_failure.isFailure()) {
                    m_failure = LineFailure::of(LineFailure::Kind::DeviceLost, m_device);
                    notifyFailed();
                }
            },
            Qt::QueuedConnection);
    }
    return failed;
}

void TtyLine::close()
{
    m_port->close(); // also empties QSerialPort's buffer of bytes read but not delivered
}

bool TtyLine::isOpen() const
{
    return m_port->isOpen();
}

// The driver's output queue: a byte that has left it is in the UART's FIFO or,
// on a USB adapter, its transfer has completed and the chip holds it. The
// UART's transmitter-empty flag is not asked: usb-serial drivers report it
// late (FTDI chips send their line status every 16 ms) or, for some chips,
// never, which cost 2000 ms and a failed write per byte.
qint64 TtyLine::queuedOutput()
{
    int queued = 0;
    return goneIf(::ioctl(m_port->handle(), TIOCOUTQ, &queued) != 0) ? -1 : queued;
}

// The driver's queues only: tcflush() leaves QSerialPort's read buffer (bytes
// read but not yet delivered) alone, which QSerialPort::clear() would not.
bool TtyLine::discard(bool output)
{
    return !goneIf(::tcflush(m_port->handle(), output ? TCIOFLUSH : TCIFLUSH) != 0);
}

// Straight to the descriptor: QSerialPort's write buffer stays empty.
bool TtyLine::put(std::uint8_t byte, const QDeadlineTimer &deadline)
{
    return !goneIf(!writeOne(m_port->handle(), byte, deadline));
}

bool TtyLine::awaitOutput(const QDeadlineTimer &)
{
    const timespec pause{0, kOutputPollNs};
    ::nanosleep(&pause, nullptr);
    return true;
}

QByteArray TtyLine::read()
{
    return m_port->readAll();
}

SerialLine *newLocalLine()
{
    return new TtyLine;
}
