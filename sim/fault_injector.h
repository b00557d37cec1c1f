// Spoils replies on purpose, the way a noisy or overloaded bus would, so the
// tool's resynchronisation can be watched and tested. Every decision comes
// from one seeded generator: the same seed and the same traffic give the same
// faults.
#pragma once

#include "sim/motor_bus.h"

#include <cstdint>
#include <random>
#include <vector>

struct FaultRates
{
    double corrupt = 0.0; // per reply: the checksum byte made wrong
    double drop = 0.0;    // per reply byte: the byte is lost
    double noise = 0.0;   // per reply byte: a random byte goes out before it
};

struct FaultedReply
{
    std::vector<std::uint8_t> bytes; // what actually goes on the wire
    bool corrupted = false;
    int dropped = 0;
    int inserted = 0;
};

class FaultInjector
{
public:
    FaultInjector(FaultRates rates, std::uint32_t seed);

    FaultedReply apply(const StatusFrame &reply);

private:
    bool happens(double probability);

    FaultRates m_rates;
    std::mt19937 m_random; // its output sequence is fixed by the C++ standard
};
