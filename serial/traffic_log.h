// The traffic log of a serial link: one line per frame sent and per reply or
// stray bytes received, in the simulator's monitor format
// (protocol/traffic_line.h), with "#" lines for the port's starts and stops.
// The window writes it to a file, the gateway publishes it.
//
// Received bytes are cut by the window's own collector (protocol/status_frame.h):
// six bytes from the last command on, then the checksum; bytes that make no valid reply are
// logged with a "no valid reply" note. Bytes left over when a command goes
// out, or after kLogIdleMs without a byte, are logged as incomplete. Lines go
// to a TrafficSink, which takes them without waiting (the window's LogWriter
// hands them to a thread of its own, so no write waits for the disk).
#pragma once

#include "protocol/status_frame.h"
#include "serial/serial_link.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <string>
#include <vector>

// Where the log's lines go, each without its line end. Called on the link's
// thread from inside its starts, writes and reads: it must not wait.
class TrafficSink
{
public:
    virtual ~TrafficSink() = default;
    virtual void append(std::string line) = 0;
};

// The window's receiver drops a half frame between 1.0 and 1.5 s after its
// last byte; the log calls it incomplete at the earliest of these.
constexpr int kLogIdleMs = 1000;

class TrafficLog : public QObject, public TrafficObserver
{
    Q_OBJECT

public:
    explicit TrafficLog(TrafficSink &writer, QObject *parent = nullptr);
    ~TrafficLog() override; // logs what is still pending

    void portStarted(int number, const QString &device, const LineFailure &failure) override;
    void portStopped() override;
    void byteWritten(std::uint8_t byte, bool sent) override;
    void bytesRead(const QByteArray &bytes) override;
    void echoRead(const QByteArray &bytes) override;

private:
    void line(std::string_view direction, const std::vector<std::uint8_t> &bytes,
              std::string_view note);
    void note(const std::string &text);
    void flushIncomplete();

    TrafficSink &m_writer;
    QElapsedTimer m_clock;
    QTimer m_idle;
    StatusFrameCollector m_received;
    std::vector<std::uint8_t> m_frame; // the command frame being written
    int m_unsent = 0;                  // of its bytes
};
