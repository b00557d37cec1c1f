// The echo filter against the model of the line: the input picks the frame,
// the echo (whole, a tail, none), the reply, one byte of noise, the bursts and
// their pauses and what the port knows; the model's properties must hold on
// every clean line where no six bytes but the reply read as one, and bytes
// are never lost or reordered on any.
#include "fuzz_check.h"
#include "../serial/echo_model.h"

#include <cstddef>
#include <cstdint>

using namespace echomodel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 12)
        return 0;
    std::size_t at = 0;
    auto next = [&]() -> std::uint8_t { return at < size ? data[at++] : 0; };
    Case c;
    const std::uint8_t shape = next();
    const bool toAll = shape & 1;
    const std::uint8_t a1 = toAll ? 0 : next(), a2 = toAll ? 0 : next(), a3 = toAll ? 0 : next();
    static const std::uint8_t codes[] = {0x11, 0x33, 0x55, 0x1E, 0x3C, 0x04, 0x00, 0x20, 0xCC};
    const std::uint8_t code = toAll ? 0x20 : codes[next() % 9];
    const std::uint8_t channel = next();
    std::uint8_t count = next();
    if (shape & 2)
        count = sum(std::array<std::uint8_t, 5>{a1, a2, a3, code, channel}.data(), 5);
    c.frame = frameOf(a1, a2, a3, code, channel, count);
    c.echo = (shape >> 2) % 8;
    c.replies = shape & 0x20;
    const std::uint8_t value = (shape & 0x40) ? channel : next();
    c.reply = toAll ? replyOf(next(), next(), next(), code, value) : replyOf(a1, a2, a3, code, value);
    const std::uint8_t noise = next();
    c.noise = NoiseAt(noise % 5);
    if ((c.noise == NoiseAt::InEcho && c.echo == 0) || (c.noise == NoiseAt::InReply && !c.replies))
        c.noise = NoiseAt::None;
    c.noiseIndex = c.noise == NoiseAt::InEcho ? (noise >> 3) % c.echo : (noise >> 3) % 6;
    c.noiseByte = next();
    if (c.noise == NoiseAt::InEcho &&
        c.noiseByte == c.frame[std::size_t(7 - c.echo + c.noiseIndex)])
        c.noise = NoiseAt::None;
    if (c.noise == NoiseAt::InReply && c.noiseByte == c.reply[std::size_t(c.noiseIndex)])
        c.noise = NoiseAt::None;
    const std::uint8_t known = next();
    c.knowledge = c.echo > 0 ? (known & 1 ? Knowledge::SettingOn : Knowledge::Fresh)
                             : Knowledge(known % 4);
    const int length = int(lineOf(c).bytes.size());
    for (int k = 1; k < length && at < size; ++k) {
        const std::uint8_t cut = next();
        if (cut & 1) {
            c.cuts.push_back(k);
            c.pauseMs.push_back((cut >> 1) % 101); // up to 100 ms
        }
    }
    const std::string fault = check(c);
    // A byte of noise, or six bytes other than the reply that read as one,
    // may forge what no reader could see through; on a clean line nothing
    // may go wrong.
    const bool clean = c.noise == NoiseAt::None && !forgeable(c);
    if (clean && !fault.empty())
        std::fprintf(stderr, "%s\n", fault.c_str());
    FUZZ_CHECK(!clean || fault.empty());
    FUZZ_CHECK(fault.find("lost or reordered") == std::string::npos);
    return 0;
}
