#include "ctl/bus_monitor.h"

#include "protocol/command_frame.h"
#include "protocol/status_frame.h"
#include "serial/serial_link.h"

#include <algorithm>

BusMonitor::BusMonitor(SerialLink &link, bool json, Print print, QObject *parent)
    : QObject(parent), m_json(json), m_print(std::move(print))
{
    m_clock.start();
    m_quiet.setSingleShot(true);
    m_quiet.setTimerType(Qt::PreciseTimer);
    connect(&m_quiet, &QTimer::timeout, this, &BusMonitor::flush);
    connect(&link, &SerialLink::byteReceived, this, &BusMonitor::onByte);
}

void BusMonitor::onByte(quint8 byte)
{
    m_burst.push_back(byte);
    m_arrivalUs.push_back(m_clock.nsecsElapsed() / 1000);
    if (m_burst.size() >= kLongestBurst)
        printPieces(false);
    m_quiet.start(kBurstQuietMs);
}

void BusMonitor::flush()
{
    m_quiet.stop();
    printPieces(true);
}

void BusMonitor::printPieces(bool all)
{
    // How the last bytes are cut depends on what comes after them, and a
    // frame whose checksum holds by chance across two others can pull the
    // cut of a few frames before it out of line: what is printed early
    // leaves that many frames' worth behind, to be cut again with more.
    constexpr std::size_t kHeld = 8 * std::max<std::size_t>(kCommandFrameBytes, kStatusFrameBytes);
    static_assert(kHeld < kLongestBurst);
    const std::size_t held = all ? 0 : kHeld;
    const std::size_t upTo = m_burst.size() > held ? m_burst.size() - held : 0;
    std::size_t at = 0;
    for (BusPiece &piece : splitBusBurst(m_burst)) {
        if (at >= upTo)
            break;
        if (at + piece.bytes.size() > upTo) {
            // A frame that may end in bytes not yet here waits for them; so
            // do stray bytes that may yet begin one.
            if (piece.kind != BusPiece::Kind::Stray)
                break;
            piece.bytes.resize(upTo - at);
        }
        at += piece.bytes.size();
        m_print(monitorLine(m_arrivalUs[at - 1], piece, m_json));
        switch (piece.kind) {
        case BusPiece::Kind::Reply:
            ++m_summary.replies;
            break;
        case BusPiece::Kind::Command:
            ++m_summary.commands;
            break;
        case BusPiece::Kind::Stray:
            m_summary.strayBytes += int(piece.bytes.size());
            break;
        }
    }
    m_burst.erase(m_burst.begin(), m_burst.begin() + std::ptrdiff_t(at));
    m_arrivalUs.erase(m_arrivalUs.begin(), m_arrivalUs.begin() + std::ptrdiff_t(at));
}
