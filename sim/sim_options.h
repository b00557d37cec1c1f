// The simulator's command line, parsed into plain values. Parsing never
// prints or exits, so the rules can be tested row by row.
#pragma once

#include "protocol/address_codec.h"
#include "sim/fault_injector.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

constexpr int kDefaultReplyDelayMs = 20;
constexpr int kMaxReplyDelayMs = 60'000;
constexpr int kMaxLatencyMs = 1000;
constexpr int kFirstPort = 1;
constexpr int kLastPort = 255;
constexpr const char *kDefaultPortDir = "/tmp/motor485-ports";

struct SimOptions
{
    bool help = false;
    bool version = false;
    std::string portDir;               // where the comN links go
    std::vector<int> ports;            // sorted, each once
    std::vector<DeviceAddress> motors; // in the order given; the first answers broadcasts
    int replyDelayMs = kDefaultReplyDelayMs;
    bool pacing = true; // 9600-baud character time between reply bytes
    FaultRates faults;
    std::optional<std::uint32_t> seed; // none: the program picks one and prints it
    bool echo = false;                 // the tool's bytes come back to it
    int latencyMs = 0;                 // 0: no latency timer
    bool baudMismatch = false;         // replies at another rate, garbled
    bool silent = false;               // motors never answer
};

struct ParsedOptions
{
    SimOptions options;
    std::string error; // empty when the command line is good
};

// args excludes the program name. envPortDir is MOTOR485_PORT_DIR or nullptr;
// it is the port folder when --port-dir is not given, so the simulator and
// the tool can share one setting.
ParsedOptions parseOptions(const std::vector<std::string> &args, const char *envPortDir);

std::string helpText();
std::string versionText(); // "motor485-sim " and the version

// Six hex digits as the operator types them, A3 first: "010203" is A1=03
// A2=02 A3=01. Nothing else is accepted.
std::optional<DeviceAddress> parseMotorAddress(std::string_view text);

// The reverse: six uppercase hex digits, A3 first.
std::string formatMotorAddress(DeviceAddress address);
