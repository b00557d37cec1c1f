/*
 * Gathers received bytes and their arrival times until the line pauses, then cuts the burst into
 * pieces, prints a line for each and adds it to the summary. Bytes and times are appended and
 * cleared together, so one index fits both.
 */
#include "ctl/bus_monitor.h"

#include "serial/serial_link.h"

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
    m_quiet.start(kBurstQuietMs);
}

void BusMonitor::flush()
{
    m_quiet.stop();
    std::size_t at = 0;
    for (const BusPiece &piece : splitBusBurst(m_burst)) {
        // Steps past the piece first, so at - 1 is its last byte: pieces of 7 and 6 bytes print
        // the times at indexes 6 and 12.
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
    m_burst.clear();
    m_arrivalUs.clear();
}
