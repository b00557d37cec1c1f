/*
 * Turns a link's traffic into text lines for a sink: written bytes gather into whole command
 * frames, received bytes are cut into reply frames, and both are logged with a time and a note.
 * Received bytes that complete no frame are held until the idle timer fires, a new command begins,
 * the port starts or stops, or the log is destroyed; then they go out marked as incomplete.
 */
#include "serial/traffic_log.h"

#include "protocol/traffic_line.h"
#include "serial/line_url.h"

#include <QDateTime>

TrafficLog::TrafficLog(TrafficSink &writer, QObject *parent) : QObject(parent), m_writer(writer)
{
    m_clock.start();
    m_idle.setSingleShot(true);
    connect(&m_idle, &QTimer::timeout, this, &TrafficLog::flushIncomplete);
    // The lines count seconds from here.
    note("motor485 traffic log, " +
         QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString());
}

TrafficLog::~TrafficLog()
{
    // The sink is held by reference and may still get a last line here, so it must outlive this
    // object.
    flushIncomplete();
}

void TrafficLog::line(std::string_view direction, const std::vector<std::uint8_t> &bytes,
                      std::string_view note)
{
    // Whole microseconds since construction: 1,234,567 ns becomes 1234.
    m_writer.append(formatLogLine(m_clock.nsecsElapsed() / 1000, direction, bytes, note));
}

void TrafficLog::note(const std::string &text)
{
    m_writer.append("# " + text);
}

void TrafficLog::flushIncomplete()
{
    m_idle.stop();
    const std::vector<std::uint8_t> rest = m_received.reset();
    if (!rest.empty())
        line("RX", rest, kNoValidReplyIncomplete);
}

void TrafficLog::portStarted(int number, const QString &device, const LineFailure &failure)
{
    flushIncomplete();
    const std::string where = "port " + std::to_string(number) +
                              (device.isEmpty() ? "" : " (" + withoutPassword(device).toStdString() + ")");
    note(where +
         (failure.isFailure() ? " did not open: " + windowText(failure).toStdString() : " opened"));
}

void TrafficLog::portStopped()
{
    flushIncomplete();
    note("port closed");
}

void TrafficLog::byteWritten(std::uint8_t byte, bool sent)
{
    // A command puts the window's receiver back at the start of a frame
    // before its first byte goes out.
    if (m_frame.empty())
        flushIncomplete();
    m_frame.push_back(byte);
    if (!sent)
        ++m_unsent;
    if (m_frame.size() < std::size_t{kCommandFrameBytes})
        return;
    CommandFrame frame{};
    std::copy(m_frame.begin(), m_frame.end(), frame.bytes.begin());
    std::string text = commandNote(frame);
    if (m_unsent == kCommandFrameBytes)
        text += ", not sent: the port is closed";
    else if (m_unsent > 0)
        text += ", " + std::to_string(m_unsent) + " bytes not sent";
    // Stamped when the frame's last byte is reported, not its first.
    line("TX", m_frame, text);
    m_frame.clear();
    m_unsent = 0;
}

// The line's echo of our own frame, on a line of its own: not a reply, and
// not cut as one.
void TrafficLog::echoRead(const QByteArray &bytes)
{
    line("EC", {bytes.begin(), bytes.end()}, "echo of our own frame");
}

void TrafficLog::bytesRead(const QByteArray &bytes)
{
    for (const char byte : bytes) {
        // One read may end several frames or none; a partial one carries over to the next read.
        if (const auto frame = m_received.push(std::uint8_t(byte))) {
            line("RX", {frame->bytes.begin(), frame->bytes.end()}, replyNote(*frame));
        }
    }
    if (m_received.empty())
        m_idle.stop();
    else
        m_idle.start(kLogIdleMs);
}
