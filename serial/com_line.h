// A Windows COM port straight on the Win32 comm API.
#pragma once

#include "serial/serial_line.h"

#include <memory>

class ComLine : public SerialLine
{
public:
    explicit ComLine(QObject *parent = nullptr);
    ~ComLine() override; // closes the port as close() does

    bool open(const QString &device, const LineSettings &settings,
              const QDeadlineTimer &deadline) override;
    void close() override;
    bool isOpen() const override { return m_device != nullptr; }
    LineFailure failure() const override { return m_failure; }
    qint64 queuedOutput() override;
    bool discard(bool output) override;
    bool put(std::uint8_t byte, const QDeadlineTimer &deadline) override;
    bool awaitOutput(const QDeadlineTimer &deadline) override;
    QByteArray read() override;

private:
    struct Device; // the open port and its reader thread
    void onWake(quint64 generation);

    std::unique_ptr<Device> m_device; // null while closed
    LineFailure m_failure;
    quint64 m_generation = 0; // bumped by every close: a stale wake-up is dropped
};
