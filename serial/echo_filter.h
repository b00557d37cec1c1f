// Sets aside the line's echo: a two-wire RS-485 adapter whose receiver stays
// on while it sends hears the frame it just wrote.
//
// What comes back after a frame is read as the simplest story that fits it:
//
//   [noise] [echo: the frame's tail, to its last byte] [noise] [reply] [anything]
//
// The echo is all of the frame or only its tail (the per-byte input purge may
// have flushed the first echoes), one of its bytes perhaps damaged; the reply
// is six bytes whose checksum holds and, to a command for one motor, which
// begin with the frame's own address and code. Each story has a cost: one for
// each noise byte and each damaged echo byte, one for an echo or a reply that
// stopped short, three for bytes that are no reply at all, and three for a
// "reply" equal to the frame's first six bytes that the echo of the frame's
// last byte did not come before: that is what the echo of a frame looks like
// whenever its count is the sum of its first five bytes.
//
// Received bytes are held until one complete story is cheaper than every
// other that labels them differently; then they are decided at once. When
// the line has been quiet for kQuietMs (the link calls decide()), held bytes
// are decided by the cheapest story where it is cheaper than every other
// that labels them differently and does not stop inside its echo or its
// reply (the silent motor's echo, bytes that are no reply); the quiet alone
// never picks between stories of the same cost: such bytes wait for more
// bytes or for the purge before the next frame. There, and only there, what the line is known to do
// decides a tie: on a line known not to echo, the bytes are data; otherwise
// they are the echo, so that bytes equal to our own frame are never
// reported as a motor's reply. A line is known not to
// echo when the operator says so (EchoSetting::Off: nothing is ever set
// aside) or, with EchoSetting::Auto, once two replies have come with no echo
// before them and no echo was ever seen since the port opened.
#pragma once

#include <QByteArray>

#include <array>
#include <cstdint>
#include <vector>

// Whether the line hears its own frames: the port's pin or motor485ctl's
// --echo says; Auto learns it from the traffic.
enum class EchoSetting { Auto, On, Off };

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

    // What the filter knows of the line.
    enum class LineEcho { Unknown, Echoes, NoEcho };

    void setSetting(EchoSetting setting);
    EchoSetting setting() const { return m_setting; }
    LineEcho lineEcho() const;

    // A byte left for the line. A write after bytes were received begins a
    // new frame.
    void written(std::uint8_t byte);
    // Bytes received, in order; returns what is decided, in order. Bytes not
    // yet decided stay held.
    std::vector<Piece> received(const QByteArray &bytes);
    // The line was quiet: held bytes that one story explains best are decided.
    std::vector<Piece> decide();
    // The input purge before a write: held bytes are decided as the quiet
    // would decide them, for the traffic log only; the frame's story ends.
    std::vector<Piece> purge();
    bool holding() const { return m_decided < int(m_stream.size()); }
    // The link closed: nothing is held, no frame is remembered, nothing is
    // known of the line.
    void clear();

private:
    // One story of the bytes received since the frame.
    struct Story
    {
        int lead = 0;        // noise bytes before the echo
        int echo = 0;        // the frame's last `echo` bytes come back
        int gap = 0;         // noise bytes between the echo and the reply
        bool garbage = false; // after the echo: bytes that are no reply
    };
    struct Weight
    {
        bool fits = false;
        int cost = 0;
        bool complete = false;     // a whole reply, nothing can change the story
        bool partial = false;      // it stops inside its echo or its reply
        int damaged = 0;           // echo bytes that differ from the frame's
    };

    static constexpr int kFrameBytes = 7;
    // A story's labels reach this far: noise, echo, noise, reply.
    static constexpr int kStoryBytes = 1 + kFrameBytes + 1 + 6;

    struct Weighed
    {
        std::vector<std::pair<const Story *, Weight>> viable;
        const Story *best = nullptr;
        Weight bestWeight;
    };

    static const std::vector<Story> &stories();
    Weighed weighAll(bool quiet, bool completeOnly) const;
    bool filtering() const;
    Weight weigh(const Story &story, bool quiet) const;
    bool isEcho(const Story &story, int position) const;
    bool agreesWithDecided(const Story &story) const;
    bool sameLabels(const Story &a, const Story &b, int from) const;
    bool rivals(const Story &story, const Weight &weight, const Story &best,
                const Weight &bestWeight) const;
    int echoBytesReceived(const Story &story) const;
    bool better(const Story &a, const Weight &wa, const Story &b, const Weight &wb) const;
    void settle(std::vector<Piece> &out);
    std::vector<Piece> settleHeld(bool forced);
    void commit(const Story &story, const Weight &weight, bool taught, std::vector<Piece> &out);
    void append(std::vector<Piece> &out, char byte, bool echo);

    EchoSetting m_setting = EchoSetting::Auto;
    std::vector<std::uint8_t> m_frame; // the frame written last, up to its seven bytes
    std::vector<std::uint8_t> m_stream; // received since the frame, while its story is open
    std::array<bool, kStoryBytes + 1> m_decidedEcho{};
    int m_decided = 0;          // bytes of m_stream already handed on
    bool m_storyOpen = false;   // a whole frame was written and its story is not over
    bool m_receivedSinceWrite = false;
    bool m_echoSeen = false;    // an echo was told apart from the bytes alone
    int m_plainReplies = 0;     // replies in a row with no echo before them
    bool m_knownNoEcho = false;
};
