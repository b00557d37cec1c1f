#include "sim/fault_injector.h"

namespace {

constexpr double kGeneratorRange = 4294967296.0; // mt19937 yields 0 .. 2^32 - 1

} // namespace

FaultInjector::FaultInjector(FaultRates rates, std::uint32_t seed) : m_rates(rates), m_random(seed)
{
}

bool FaultInjector::happens(double probability)
{
    // No draw for a fault that is switched off, so enabling one kind of fault
    // does not depend on the others' settings. The comparison is done by hand
    // rather than with a distribution, whose output the standard leaves open.
    if (probability <= 0.0)
        return false;
    if (probability >= 1.0)
        return true;
    return static_cast<double>(m_random()) < probability * kGeneratorRange;
}

FaultedReply FaultInjector::apply(const StatusFrame &reply)
{
    std::array<std::uint8_t, kStatusFrameBytes> frame = reply.bytes;
    FaultedReply out;
    if (happens(m_rates.corrupt)) {
        // Adding 1..255 always changes the byte, so the sum is surely wrong.
        frame[5] = static_cast<std::uint8_t>(frame[5] + 1 + m_random() % 255);
        out.corrupted = true;
    }
    for (std::uint8_t byte : frame) {
        if (happens(m_rates.noise)) {
            out.bytes.push_back(static_cast<std::uint8_t>(m_random() & 0xFF));
            ++out.inserted;
        }
        if (happens(m_rates.drop)) {
            ++out.dropped;
            continue;
        }
        out.bytes.push_back(byte);
    }
    return out;
}
