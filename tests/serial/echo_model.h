// A model of a line that may hear itself, written apart from the echo filter
// so that the filter can be checked against it: our frame, the echo an
// adapter gives back (all of it, only its tail, or none), the motor's reply
// or silence, one byte of noise, and how the bytes arrive (bursts, pauses of
// up to 100 ms). Every byte knows what it is, so whatever the filter says of
// it can be held against the truth:
//   - no byte of the echo reaches the receivers;
//   - every byte of an intact reply does, unless the reply is byte for byte
//     the frame's own last six, or its first six with no undamaged echo of
//     the frame's last byte before them, and nothing has shown the line not
//     to echo: then the bytes alone cannot tell it from our echo, and the
//     filter must not guess "reply";
//   - the receivers, cutting six bytes at a time, never get a block equal to
//     the frame's first or last six that is not the reply itself;
//   - nothing is lost or reordered.
#pragma once

#include "serial/echo_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace echomodel {

enum class Role { Echo, Reply, Noise };
enum class NoiseAt { None, BeforeEcho, AfterEcho, InEcho, InReply };
// What the filter knows before the frame: a fresh port on auto, a port on
// auto that has seen two replies without an echo, or the operator's setting.
enum class Knowledge { Fresh, LearntNoEcho, SettingOn, SettingOff };

struct Case
{
    std::array<std::uint8_t, 7> frame{};
    int echo = 0; // bytes of the frame's tail that come back, 0..7
    bool replies = false;
    std::array<std::uint8_t, 6> reply{};
    NoiseAt noise = NoiseAt::None;
    int noiseIndex = 0; // InEcho, InReply: which byte is hit
    std::uint8_t noiseByte = 0;
    std::vector<int> cuts;    // a burst ends before these positions, ascending
    std::vector<int> pauseMs; // the pause at each cut
    Knowledge knowledge = Knowledge::Fresh;
};

inline std::uint8_t sum(const std::uint8_t *bytes, int count)
{
    return std::uint8_t(std::accumulate(bytes, bytes + count, 0u) & 0xFF);
}

inline std::array<std::uint8_t, 7> frameOf(std::uint8_t a1, std::uint8_t a2, std::uint8_t a3,
                                           std::uint8_t code, std::uint8_t channel,
                                           std::uint8_t count)
{
    std::array<std::uint8_t, 7> frame{a1, a2, a3, code, channel, count, 0};
    frame[6] = sum(frame.data(), 6);
    return frame;
}

inline std::array<std::uint8_t, 6> replyOf(std::uint8_t a1, std::uint8_t a2, std::uint8_t a3,
                                           std::uint8_t code, std::uint8_t value)
{
    std::array<std::uint8_t, 6> reply{a1, a2, a3, code, value, 0};
    reply[5] = sum(reply.data(), 5);
    return reply;
}

// The read-address code to address 000000, answered by whoever is there.
inline bool broadcast(const Case &c)
{
    return c.frame[3] == 0x20 && c.frame[0] == 0 && c.frame[1] == 0 && c.frame[2] == 0;
}

struct Line
{
    std::vector<std::uint8_t> bytes;
    std::vector<Role> roles;
    int replyStart = -1; // where the intact reply lies; -1 when there is none
};

inline Line lineOf(const Case &c)
{
    Line line;
    auto put = [&line](std::uint8_t byte, Role role) {
        line.bytes.push_back(byte);
        line.roles.push_back(role);
    };
    if (c.noise == NoiseAt::BeforeEcho)
        put(c.noiseByte, Role::Noise);
    for (int i = 7 - c.echo; i < 7; ++i)
        put(c.noise == NoiseAt::InEcho && i - (7 - c.echo) == c.noiseIndex ? c.noiseByte : c.frame[i],
            Role::Echo); // a damaged echo byte is still the echo
    if (c.noise == NoiseAt::AfterEcho)
        put(c.noiseByte, Role::Noise);
    if (c.replies) {
        if (c.noise != NoiseAt::InReply)
            line.replyStart = int(line.bytes.size());
        for (int i = 0; i < 6; ++i)
            put(c.noise == NoiseAt::InReply && i == c.noiseIndex ? c.noiseByte : c.reply[i],
                Role::Reply);
    }
    return line;
}

// The filter as the link drives it: each burst as it is read, decide() after
// a pause that the link would take for quiet, and once more at the end.
inline std::vector<EchoFilter::Piece> feed(EchoFilter &filter, const Case &c, const Line &line)
{
    for (const std::uint8_t byte : c.frame)
        filter.written(byte);
    std::vector<EchoFilter::Piece> out;
    auto take = [&out](std::vector<EchoFilter::Piece> pieces) {
        out.insert(out.end(), pieces.begin(), pieces.end());
    };
    int from = 0;
    for (std::size_t k = 0; k <= c.cuts.size(); ++k) {
        const int to = k < c.cuts.size() ? c.cuts[k] : int(line.bytes.size());
        take(filter.received(QByteArray(reinterpret_cast<const char *>(line.bytes.data()) + from,
                                        to - from)));
        if (k < c.cuts.size() && c.pauseMs[k] >= EchoFilter::kQuietMs)
            take(filter.decide());
        from = to;
    }
    take(filter.decide());
    // What the quiet left in doubt goes with the next frame's purge: to the
    // traffic log, never to the receivers.
    for (EchoFilter::Piece piece : filter.purge()) {
        piece.echo = true;
        out.push_back(piece);
    }
    return out;
}

// Two replies with no echo before them, as a port on auto would see them.
inline void learnNoEcho(EchoFilter &filter)
{
    const std::array<std::uint8_t, 7> frame = frameOf(0x03, 0x02, 0x01, 0x11, 0x01, 0x02);
    const std::array<std::uint8_t, 6> reply = replyOf(0x03, 0x02, 0x01, 0x11, 0x04);
    for (int i = 0; i < 2; ++i) {
        for (const std::uint8_t byte : frame)
            filter.written(byte);
        filter.received(QByteArray(reinterpret_cast<const char *>(reply.data()), 6));
        filter.decide();
    }
}

inline void prepare(EchoFilter &filter, Knowledge knowledge)
{
    switch (knowledge) {
    case Knowledge::Fresh:
        filter.setSetting(EchoSetting::Auto);
        break;
    case Knowledge::LearntNoEcho:
        filter.setSetting(EchoSetting::Auto);
        learnNoEcho(filter);
        break;
    case Knowledge::SettingOn:
        filter.setSetting(EchoSetting::On);
        break;
    case Knowledge::SettingOff:
        filter.setSetting(EchoSetting::Off);
        break;
    }
}

inline std::string hexOf(const std::vector<std::uint8_t> &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}

// Whether six received bytes other than the reply read as a valid reply to
// the frame: to the broadcast any six whose checksum holds, which any motor
// could have sent; to one motor six that begin with its address and code.
// Where a pause falls inside the real reply, such six may be taken for it,
// as no reader of the bytes could tell. The frame's own six are no such
// bytes: nothing may take them for a reply.
inline bool forgeable(const Case &c)
{
    // A frame whose every byte is the same (00 00 00 00 00 00 00, the one
    // such) reads alike shifted by a byte: its echo, its tail and its own
    // six cannot be told apart at all.
    if (std::equal(c.frame.begin(), c.frame.begin() + 6, c.frame.begin() + 1))
        return true;
    const Line line = lineOf(c);
    const bool toAll = broadcast(c);
    for (std::size_t at = 0; at + 6 <= line.bytes.size(); ++at) {
        if (int(at) == line.replyStart)
            continue;
        const std::uint8_t *six = line.bytes.data() + at;
        if (sum(six, 5) != six[5])
            continue;
        if (!toAll && !std::equal(six, six + 4, c.frame.begin()))
            continue;
        if (std::equal(six, six + 6, c.frame.begin()) || std::equal(six, six + 6, c.frame.begin() + 1))
            continue;
        return true;
    }
    return false;
}

// Empty when every property holds; otherwise what went wrong, with the case.
inline std::string check(const Case &c)
{
    EchoFilter filter;
    prepare(filter, c.knowledge);
    if (c.knowledge == Knowledge::LearntNoEcho && filter.lineEcho() != EchoFilter::LineEcho::NoEcho)
        return "two replies without an echo did not teach the filter that the line does not echo";
    const Line line = lineOf(c);
    const std::vector<EchoFilter::Piece> pieces = feed(filter, c, line);

    std::vector<std::uint8_t> out;
    std::vector<bool> echo;
    for (const EchoFilter::Piece &piece : pieces)
        for (const char byte : piece.bytes) {
            out.push_back(std::uint8_t(byte));
            echo.push_back(piece.echo);
        }
    std::string cuts;
    for (std::size_t k = 0; k < c.cuts.size(); ++k)
        cuts += " " + std::to_string(c.cuts[k]) + "@" + std::to_string(c.pauseMs[k]) + "ms";
    const std::string about = "frame " + hexOf({c.frame.begin(), c.frame.end()}) + ", received " +
                              hexOf(line.bytes) + ", cuts" + cuts + ", knowledge " +
                              std::to_string(int(c.knowledge)) + ": ";
    if (out != line.bytes)
        return about + "bytes lost or reordered: " + hexOf(out);
    std::vector<std::uint8_t> data;
    std::vector<int> dataAt;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (line.roles[i] == Role::Echo && !echo[i])
            return about + "echo byte " + std::to_string(i) + " delivered";
        if (!echo[i]) {
            data.push_back(out[i]);
            dataAt.push_back(int(i));
        }
    }
    const bool ownFirstSix = std::equal(c.reply.begin(), c.reply.end(), c.frame.begin());
    // The frame's last six end in its last byte: they may be its echo
    // whatever came before them.
    const bool ownLastSix = std::equal(c.reply.begin(), c.reply.end(), c.frame.begin() + 1);
    const bool knownNoEcho =
        c.knowledge == Knowledge::LearntNoEcho || c.knowledge == Knowledge::SettingOff;
    // All that came may itself be a whole echo (the frame 00 00 00 00 00 00 00
    // after the echo of its last byte reads as its own echo).
    const bool allCouldBeEcho =
        line.bytes.size() <= 7 && std::equal(line.bytes.begin(), line.bytes.end(),
                                              c.frame.end() - long(line.bytes.size()));
    const bool cleanEchoFirst = c.echo > 0 && !allCouldBeEcho &&
                                !(c.noise == NoiseAt::InEcho && c.noiseIndex == c.echo - 1);
    const bool withheldMayBe =
        !knownNoEcho && (ownLastSix || (ownFirstSix && !cleanEchoFirst));
    if (line.replyStart >= 0 && !withheldMayBe)
        for (int i = line.replyStart; i < line.replyStart + 6; ++i)
            if (echo[std::size_t(i)])
                return about + "reply byte " + std::to_string(i) + " set aside";
    for (std::size_t block = 0; !knownNoEcho && block + 6 <= data.size(); block += 6)
        for (int from = 0; from < 2; ++from)
            if (std::equal(data.begin() + long(block), data.begin() + long(block) + 6,
                           c.frame.begin() + from) &&
                dataAt[block] != line.replyStart)
                return about + "our own frame delivered as a reply";
    return {};
}

} // namespace echomodel
