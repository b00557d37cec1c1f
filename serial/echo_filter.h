// Sets aside the line's echo: a two-wire RS-485 adapter whose receiver stays
// on while it sends hears the frame it just wrote. Bytes that repeat that
// frame in order, all of it or only its tail (the per-byte input purge may
// have flushed the first echoes), are the echo; everything else is data, in
// the order it came.
//
// A reply begins with the same four bytes as its command, and its value may
// equal the channel: while received bytes could be either, they are held.
// Held bytes are decided by the next byte or, when none comes, by decide():
// the link calls it once the line has been quiet for kQuietMs. Without an
// echo a reply is held at most until its fifth byte (value and channel
// differ) and almost always gone by its sixth; only a reply whose value
// equals the channel and whose checksum equals the count waits for quiet.
#pragma once

#include <QByteArray>

#include <cstdint>
#include <vector>

class EchoFilter
{
public:
    // Longer than a USB adapter's latency timer (16 ms), which may split an
    // echo into two bursts.
    static constexpr int kQuietMs = 40;

    struct Piece
    {
        QByteArray bytes;
        bool echo = false;
    };

    // A byte left for the line. A write after bytes were received begins a
    // new frame.
    void written(std::uint8_t byte);
    // Bytes received, in order; returns what is decided, in order. Bytes not
    // yet decided stay held.
    std::vector<Piece> received(const QByteArray &bytes);
    // The line was quiet: every held byte is decided.
    std::vector<Piece> decide();
    bool holding() const { return !m_held.isEmpty(); }
    // The link closed: nothing is held, no frame is remembered.
    void clear();

private:
    bool echoCandidate(const QByteArray &bytes) const;
    bool echoComplete(const QByteArray &bytes) const;
    bool replyStart(const QByteArray &bytes) const;
    void take(std::uint8_t byte, std::vector<Piece> &out);
    void append(std::vector<Piece> &out, const QByteArray &bytes, bool echo);

    QByteArray m_frame; // the frame written last, up to its seven bytes
    QByteArray m_held;
    bool m_receivedSinceWrite = false;
};
