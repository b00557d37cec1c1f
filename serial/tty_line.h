// A local serial device through QSerialPort, the descriptor driven directly
// for purges and writes.
#pragma once

#include "serial/serial_line.h"

class QSerialPort;

class TtyLine : public SerialLine
{
public:
    explicit TtyLine(QObject *parent = nullptr);
    ~TtyLine() override;

    bool open(const QString &device, const LineSettings &settings,
              const QDeadlineTimer &deadline) override;
    void close() override;
    bool isOpen() const override;
    LineFailure failure() const override { return m_failure; }
    qint64 queuedOutput() override;
    bool discard(bool output) override;
    bool put(std::uint8_t byte, const QDeadlineTimer &deadline) override;
    bool awaitOutput(const QDeadlineTimer &deadline) override;
    QByteArray read() override;

private:
    bool goneIf(bool failed);

    QSerialPort *m_port; // owned
    QString m_device;    // as opened: QSerialPort's portName() drops the /dev/
    LineFailure m_failure;
    quint64 m_opening = 0; // bumped by every open: a loss found later belongs to one
};
