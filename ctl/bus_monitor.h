// The monitor: listens on the line, sends nothing, and cuts what it hears
// into command frames, replies and stray bytes. A pause of kBurstQuietMs
// ends a burst; each burst is cut by splitBusBurst(). A line that never
// pauses (a flood) is printed as it comes, kLongestBurst bytes at most held.
#pragma once

#include "ctl/ctl_output.h"

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <functional>
#include <vector>

class SerialLink;

constexpr int kBurstQuietMs = 20;
constexpr std::size_t kLongestBurst = 256;

class BusMonitor : public QObject
{
    Q_OBJECT

public:
    using Print = std::function<void(const QString &line)>;

    // The link must be open, and outlive the monitor.
    BusMonitor(SerialLink &link, bool json, Print print, QObject *parent = nullptr);

    // Prints what is still pending; then the summary line is due.
    void flush();
    const MonitorSummary &summary() const { return m_summary; }

private:
    void onByte(quint8 byte);
    // Prints the burst's pieces; unless `all`, the last bytes, whose cut may
    // still change with what comes next, stay held.
    void printPieces(bool all);

    bool m_json;
    Print m_print;
    QElapsedTimer m_clock;
    QTimer m_quiet;
    std::vector<std::uint8_t> m_burst;
    std::vector<qint64> m_arrivalUs; // one per byte of the burst
    MonitorSummary m_summary;
};
