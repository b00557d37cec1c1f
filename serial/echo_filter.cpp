#include "serial/echo_filter.h"

#include "protocol/reply_match.h"

#include <algorithm>

namespace {

// A story dearer than this is no explanation of what came back.
constexpr int kMostCost = 4;
constexpr int kReplyBytes = kStatusFrameBytes;

} // namespace

// Noise before the echo only where there is an echo; bytes that are no reply
// only after the echo, with no noise byte of their own.
const std::vector<EchoFilter::Story> &EchoFilter::stories()
{
    static const std::vector<Story> all = [] {
        std::vector<Story> list;
        for (int echo = 0; echo <= kFrameBytes; ++echo)
            for (int lead = 0; lead <= (echo > 0 ? 1 : 0); ++lead) {
                list.push_back({lead, echo, 0, false});
                list.push_back({lead, echo, 1, false});
                list.push_back({lead, echo, 0, true});
            }
        return list;
    }();
    return all;
}

void EchoFilter::setSetting(EchoSetting setting)
{
    m_setting = setting;
    clear();
}

EchoFilter::LineEcho EchoFilter::lineEcho() const
{
    if (m_setting == EchoSetting::Off || m_knownNoEcho)
        return LineEcho::NoEcho;
    if (m_setting == EchoSetting::On || m_echoSeen)
        return LineEcho::Echoes;
    return LineEcho::Unknown;
}

bool EchoFilter::filtering() const
{
    return m_setting != EchoSetting::Off;
}

void EchoFilter::written(std::uint8_t byte)
{
    if (m_receivedSinceWrite) {
        m_frame.clear();
        m_receivedSinceWrite = false;
    }
    if (int(m_frame.size()) == kFrameBytes)
        m_frame.erase(m_frame.begin());
    m_frame.push_back(byte);
    m_stream.clear();
    m_decided = 0;
    // Only a whole frame has an echo and a reply to look for.
    m_storyOpen = filtering() && int(m_frame.size()) == kFrameBytes;
}

bool EchoFilter::isEcho(const Story &story, int position) const
{
    return position >= story.lead && position < story.lead + story.echo;
}

int EchoFilter::echoBytesReceived(const Story &story) const
{
    const int received = int(m_stream.size());
    return std::clamp(received - story.lead, 0, story.echo);
}

EchoFilter::Weight EchoFilter::weigh(const Story &story, bool quiet) const
{
    const int received = int(m_stream.size());
    const std::uint8_t *frame = m_frame.data();
    Weight weight;
    int cost = (m_knownNoEcho && story.echo > 0) ? 1 : 0;

    cost += std::min(received, story.lead);
    const int echoStart = story.lead;
    const int echoReceived = echoBytesReceived(story);
    for (int i = 0; i < echoReceived; ++i)
        if (m_stream[std::size_t(echoStart + i)] != frame[kFrameBytes - story.echo + i])
            ++weight.damaged;
    if (weight.damaged > 1)
        return weight;
    cost += weight.damaged;
    weight.fits = true;
    if (echoReceived < story.echo) {
        weight.cost = cost + (quiet ? 1 : 0); // the rest of the echo never came
        weight.partial = true;
        return weight;
    }

    const int dataStart = echoStart + story.echo;
    const int dataBytes = received - dataStart;
    if (story.garbage) {
        if (dataBytes == 0)
            weight.fits = false; // the story of a silent motor says the same
        weight.cost = cost + 3;
        return weight;
    }
    cost += std::min(dataBytes, story.gap);
    const int replyStart = dataStart + story.gap;
    const int replyReceived = std::clamp(received - replyStart, 0, kReplyBytes);
    const std::uint8_t *reply = m_stream.data() + std::min(replyStart, received);
    if (!couldBeReply(frame, reply, replyReceived)) {
        weight.fits = false;
        return weight;
    }
    if (replyReceived == kReplyBytes) {
        weight.complete = true;
        // Unless the echo of the frame's last byte came first (the frame
        // has crossed the wire), a reply equal to the frame's first six
        // reads exactly like our own echo: no likelier than bytes that are
        // no reply at all.
        // The frame's last six may be the echo itself whenever its first
        // byte is also its last.
        const bool afterLastEchoed =
            story.echo > 0 && m_stream[std::size_t(dataStart - 1)] == frame[kFrameBytes - 1] &&
            std::equal(reply, reply + kReplyBytes, frame);
        if (!m_knownNoEcho && !afterLastEchoed && repeatsFrame(frame, reply))
            cost += story.echo > 0 ? 2 : 3;
    } else if (replyReceived > 0) {
        cost += quiet ? 1 : 0; // a reply that stopped short
        weight.partial = true;
    }
    weight.cost = cost;
    return weight;
}

bool EchoFilter::agreesWithDecided(const Story &story) const
{
    for (int i = 0; i < m_decided; ++i)
        if (isEcho(story, i) != m_decidedEcho[std::size_t(i)])
            return false;
    return true;
}

bool EchoFilter::sameLabels(const Story &a, const Story &b, int from) const
{
    for (int i = from; i < int(m_stream.size()); ++i)
        if (isEcho(a, i) != isEcho(b, i))
            return false;
    return true;
}

// A story that could still turn out as good as the best and says otherwise
// of a held byte. Two whole replies at the same place, of the same cost, are
// no rivals: they differ only on a noise byte before the reply, which the
// best story sets aside as a damaged echo where it can, so that the
// receivers, cutting six bytes at a time, meet the reply in step.
bool EchoFilter::rivals(const Story &story, const Weight &weight, const Story &best,
                        const Weight &bestWeight) const
{
    if (weight.cost > bestWeight.cost || sameLabels(story, best, m_decided))
        return false;
    const auto replyAt = [](const Story &s) { return s.lead + s.echo + s.gap; };
    return !(weight.complete && bestWeight.complete && weight.cost == bestWeight.cost &&
             replyAt(story) == replyAt(best));
}

// Cheaper first; at the same cost, what the line is known to do: data on a
// line that does not echo, the echo anywhere else; then fewer noise bytes.
bool EchoFilter::better(const Story &a, const Weight &wa, const Story &b, const Weight &wb) const
{
    if (wa.cost != wb.cost)
        return wa.cost < wb.cost;
    const int echoA = echoBytesReceived(a);
    const int echoB = echoBytesReceived(b);
    if (echoA != echoB)
        return m_knownNoEcho ? echoA < echoB : echoA > echoB;
    const int noiseA = a.lead + a.gap + (a.garbage ? 3 : 0);
    const int noiseB = b.lead + b.gap + (b.garbage ? 3 : 0);
    return noiseA < noiseB;
}

void EchoFilter::append(std::vector<Piece> &out, char byte, bool echo)
{
    if (!out.empty() && out.back().echo == echo)
        out.back().bytes.append(byte);
    else
        out.push_back({QByteArray(1, byte), echo});
}

void EchoFilter::commit(const Story &story, const Weight &weight, bool taught,
                        std::vector<Piece> &out)
{
    for (int i = m_decided; i < int(m_stream.size()); ++i) {
        const bool echo = isEcho(story, i);
        m_decidedEcho[std::size_t(i)] = echo;
        append(out, char(m_stream[std::size_t(i)]), echo);
    }
    m_decided = int(m_stream.size());
    // After a whole reply nothing can be the echo: the story is over. Bytes
    // decided in a quiet leave it open, for a reply that comes late.
    if (weight.complete)
        m_storyOpen = false;
    if (!taught)
        return;
    if (echoBytesReceived(story) > 0 && weight.damaged == 0) {
        m_echoSeen = true;
        m_plainReplies = 0;
    } else if (story.echo == 0 && story.gap == 0 && weight.complete) {
        ++m_plainReplies;
        if (m_plainReplies >= 2 && !m_echoSeen && m_setting == EchoSetting::Auto)
            m_knownNoEcho = true;
    }
}

// Every story that still explains the bytes, and the best of them (of the
// complete ones only, when `completeOnly`).
EchoFilter::Weighed EchoFilter::weighAll(bool quiet, bool completeOnly) const
{
    Weighed weighed;
    for (const Story &story : stories()) {
        if (!agreesWithDecided(story))
            continue;
        const Weight weight = weigh(story, quiet);
        if (!weight.fits || weight.cost > kMostCost)
            continue;
        weighed.viable.emplace_back(&story, weight);
        if ((weight.complete || !completeOnly) &&
            (!weighed.best || better(story, weight, *weighed.best, weighed.bestWeight))) {
            weighed.best = &story;
            weighed.bestWeight = weight;
        }
    }
    return weighed;
}

// Held bytes are decided once a complete story is cheaper than every other
// that labels them differently: nothing that comes later can change that.
void EchoFilter::settle(std::vector<Piece> &out)
{
    if (int(m_stream.size()) >= kStoryBytes) {
        // Beyond every story's reach: wait no longer.
        const std::vector<Piece> rest = settleHeld(true);
        out.insert(out.end(), rest.begin(), rest.end());
        m_storyOpen = false;
        return;
    }
    const Weighed weighed = weighAll(false, true);
    const Story *best = weighed.best;
    const Weight &bestWeight = weighed.bestWeight;
    const auto &viable = weighed.viable;
    if (!best)
        return;
    for (const auto &[story, weight] : viable)
        if (rivals(*story, weight, *best, bestWeight))
            return;
    commit(*best, bestWeight, true, out);
}

std::vector<EchoFilter::Piece> EchoFilter::received(const QByteArray &bytes)
{
    std::vector<Piece> out;
    if (!bytes.isEmpty())
        m_receivedSinceWrite = true;
    for (const char byte : bytes) {
        if (!m_storyOpen) {
            append(out, byte, false);
            continue;
        }
        m_stream.push_back(std::uint8_t(byte));
        settle(out);
    }
    return out;
}

std::vector<EchoFilter::Piece> EchoFilter::decide()
{
    return settleHeld(false);
}

// The quiet decides held bytes only where one story is cheaper than every
// other that labels them differently; bytes still in doubt wait for more
// bytes or for the purge before the next frame, which must decide them.
std::vector<EchoFilter::Piece> EchoFilter::settleHeld(bool forced)
{
    std::vector<Piece> out;
    if (!holding())
        return out;
    const Weighed weighed = weighAll(true, false);
    const Story *best = weighed.best;
    const Weight &bestWeight = weighed.bestWeight;
    const auto &viable = weighed.viable;
    if (!best) {
        // Nothing explains the bytes: they are data, as they came.
        for (int i = m_decided; i < int(m_stream.size()); ++i)
            append(out, char(m_stream[std::size_t(i)]), false);
        m_decided = int(m_stream.size());
        m_storyOpen = false;
        return out;
    }
    // Nor is the quiet taken as the end of a story that more bytes could
    // still finish differently, a pause may fall inside a reply: only a
    // whole reply outweighs one that stopped short.
    // Whole replies of the same cost at different places: what the line is
    // known to do decides, which the quiet lets it do.
    bool strict = true;
    bool partialRival = false;
    bool wholeRivals = bestWeight.complete;
    for (const auto &[story, weight] : viable) {
        if (story == best || sameLabels(*story, *best, m_decided))
            continue;
        if (rivals(*story, weight, *best, bestWeight)) {
            strict = false;
            wholeRivals = wholeRivals && weight.complete;
        }
        if (weight.partial)
            partialRival = true;
    }
    // A story that stops inside its echo or its reply waits for the rest.
    const bool settled = !bestWeight.partial && (bestWeight.complete || !partialRival);
    if (forced || (settled && (strict || wholeRivals)))
        commit(*best, bestWeight, strict && !forced, out);
    return out;
}

std::vector<EchoFilter::Piece> EchoFilter::purge()
{
    std::vector<Piece> out = settleHeld(true);
    m_storyOpen = false;
    m_stream.clear();
    m_decided = 0;
    return out;
}

void EchoFilter::clear()
{
    m_frame.clear();
    m_stream.clear();
    m_decided = 0;
    m_storyOpen = false;
    m_receivedSinceWrite = false;
    m_echoSeen = false;
    m_plainReplies = 0;
    m_knownNoEcho = false;
}
