#include "serial/echo_filter.h"

#include "protocol/command_frame.h"
#include "protocol/status_frame.h"

namespace {

constexpr qsizetype kFrameBytes = qsizetype(kCommandFrameBytes);
constexpr qsizetype kReplyBytes = qsizetype(kStatusFrameBytes);
constexpr qsizetype kEchoedHeader = 4; // address and code: a reply repeats them

} // namespace

void EchoFilter::written(std::uint8_t byte)
{
    if (m_receivedSinceWrite) {
        m_frame.clear();
        m_receivedSinceWrite = false;
    }
    if (m_frame.size() == kFrameBytes)
        m_frame.remove(0, 1);
    m_frame.append(char(byte));
}

// Some stretch of the frame, from any place on: the echo of its first bytes
// may have been flushed.
bool EchoFilter::echoCandidate(const QByteArray &bytes) const
{
    if (m_frame.size() < kFrameBytes)
        return false; // only a whole frame has an echo to look for
    for (qsizetype start = 0; start + bytes.size() <= m_frame.size(); ++start)
        if (m_frame.mid(start, bytes.size()) == bytes)
            return true;
    return false;
}

// The frame's tail, to its last byte.
bool EchoFilter::echoComplete(const QByteArray &bytes) const
{
    return !bytes.isEmpty() && m_frame.endsWith(bytes);
}

// What could still become the reply to the frame: its address and code
// first, six bytes at most, the sixth the checksum of the five before.
bool EchoFilter::replyStart(const QByteArray &bytes) const
{
    if (bytes.size() > kReplyBytes || m_frame.size() < kEchoedHeader)
        return false;
    const qsizetype header = qMin(bytes.size(), kEchoedHeader);
    if (bytes.left(header) != m_frame.left(header))
        return false;
    return bytes.size() < kReplyBytes ||
           statusChecksumHolds(reinterpret_cast<const std::uint8_t *>(bytes.constData()));
}

void EchoFilter::append(std::vector<Piece> &out, const QByteArray &bytes, bool echo)
{
    if (bytes.isEmpty())
        return;
    // The echo comes before anything else: after an echo, or after the
    // first byte that is none, no byte can be one.
    m_frame.clear();
    if (!out.empty() && out.back().echo == echo)
        out.back().bytes += bytes;
    else
        out.push_back({bytes, echo});
}

void EchoFilter::take(std::uint8_t byte, std::vector<Piece> &out)
{
    const QByteArray grown = m_held + char(byte);
    if (echoCandidate(grown)) {
        // A whole echo is seven bytes, one more than any reply: decided.
        if (echoComplete(grown) && !replyStart(grown)) {
            m_held.clear();
            append(out, grown, true);
        } else {
            m_held = grown;
        }
        return;
    }
    // Held bytes that left the frame's course are a reply when they still
    // can be one, an echo when they had reached the frame's end, else data;
    // a byte after a decided echo begins afresh.
    const QByteArray held = m_held;
    m_held.clear();
    if (held.isEmpty() || replyStart(grown)) {
        append(out, grown, false);
        return;
    }
    const bool echoed = echoComplete(held);
    append(out, held, echoed);
    take(byte, out);
}

std::vector<EchoFilter::Piece> EchoFilter::received(const QByteArray &bytes)
{
    std::vector<Piece> out;
    if (!bytes.isEmpty())
        m_receivedSinceWrite = true;
    for (const char byte : bytes)
        take(std::uint8_t(byte), out);
    return out;
}

std::vector<EchoFilter::Piece> EchoFilter::decide()
{
    std::vector<Piece> out;
    // A whole reply wins over an echo's tail it happens to equal; a stretch
    // that stopped short of the frame's end was no echo.
    const QByteArray held = m_held;
    m_held.clear();
    const bool echoed =
        echoComplete(held) && !(held.size() == kReplyBytes && replyStart(held));
    append(out, held, echoed);
    return out;
}

void EchoFilter::clear()
{
    m_frame.clear();
    m_held.clear();
    m_receivedSinceWrite = false;
}
