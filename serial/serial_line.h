// One kind of line under a SerialLink: a local serial device, a Windows COM
// port, or a serial server on the network. A line supplies only what differs
// between them; the link keeps the port number, the traffic observer, the
// stop generations and the in-order delivery.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <cstdint>

class SerialLine : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Opens `device` (a device path or a serial server's URL) for this program
    // alone, with 9600 8N1, no flow control and RTS on, and empties both
    // directions. Gives up once `deadline` has passed. False with
    // failureReason() set; a failed open leaves the line closed.
    virtual bool open(const QString &device, const QDeadlineTimer &deadline) = 0;
    // Closes; bytes received and not yet read are dropped. Emits nothing.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
    // Why open() failed or the line was lost, in Chinese for the operator.
    virtual QString failureReason() const = 0;

    // Throws away what was received and not yet read. Never a byte this
    // program wrote: a previous byte that has left is beyond every purge.
    virtual bool purge() = 0;
    // Writes one byte and returns once it has left this computer's queues
    // (the driver's output queue, or the socket's send buffer), false on an
    // error or when `deadline` passes first.
    virtual bool write(std::uint8_t byte, const QDeadlineTimer &deadline) = 0;
    // The bytes received since the last read, in order; empty when none.
    virtual QByteArray read() = 0;

signals:
    // Bytes wait for read().
    void readable();
    // The line is gone (the device was pulled, the connection dropped); its
    // reason is failureReason(). Bytes received before it were readable first.
    void failed();
};
