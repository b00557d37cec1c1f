/*
 * Turns the argument strings into option values or one error message. parseOptions walks the
 * arguments from left to right, splits off a value written after '=', and passes the text to small
 * parsers that reject bad input without throwing. The first error ends the walk, so later
 * arguments are not looked at. Folder, ports and motors get their defaults after the walk, even
 * when it failed, so a caller has to look at the error before using the options.
 */
#include "sim/sim_options.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace {

// Accepts text only if the number uses all of it: "12" passes, while "", "12x", " 12" and "+12" do
// not. from_chars also reports a value too large for Number, and it takes no minus sign for
// unsigned types.
template <typename Number> std::optional<Number> parseWhole(std::string_view text)
{
    Number value{};
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end)
        return std::nullopt;
    return value;
}

std::optional<double> parseProbability(std::string_view text)
{
    double value = 0.0;
    const char *end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // Written as a negated range test so that NaN, which from_chars can read from "nan", is
    // refused: every comparison with NaN is false.
    if (text.empty() || ec != std::errc() || ptr != end || !(value >= 0.0 && value <= 1.0))
        return std::nullopt;
    return value;
}

// "1,7" or "1-4,9": port numbers and ranges.
bool parsePortList(std::string_view text, std::vector<int> &ports, std::string &error)
{
    // One message serves every kind of mistake and quotes the whole list, not just the faulty
    // item.
    const std::string bad = "--ports: expected numbers " + std::to_string(kFirstPort) + " to " +
                            std::to_string(kLastPort) +
                            " or ranges like 1-4, separated by commas, got '" + std::string(text) +
                            "'";
    std::size_t start = 0;
    // The test is <= so that an empty item at the end is still looked at. For "1," the second
    // round starts at 2, the size of the text, finds an empty item and refuses the list; an empty
    // list fails the same way.
    while (start <= text.size()) {
        // Without another comma, find returns npos, which min turns into the end of the text.
        // start then becomes size + 1 and the loop ends.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string_view item = text.substr(start, comma - start);
        const std::size_t dash = item.find('-');
        // For "7" there is no dash, so substr(0, npos) is the whole item and last equals first.
        // For "1-4" the two parts are 1 and 4. For "-5" the part before the dash is empty, so the
        // item is refused.
        const auto first = parseWhole<int>(item.substr(0, dash));
        const auto last =
            dash == std::string_view::npos ? first : parseWhole<int>(item.substr(dash + 1));
        // Checking first against the lower limit and last against the upper one is enough, because
        // first <= last keeps everything between them in range. "4-1" is refused rather than
        // swapped.
        if (!first || !last || *first < kFirstPort || *last > kLastPort || *first > *last) {
            error = bad;
            return false;
        }
        for (int port = *first; port <= *last; ++port)
            ports.push_back(port);
        start = comma + 1;
    }
    // unique drops only neighbours that are equal, so the sort has to come first: "3,1-3" becomes
    // 3,1,2,3, then 1,2,3,3, then 1,2,3.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return true;
}

} // namespace

std::optional<DeviceAddress> parseMotorAddress(std::string_view text)
{
    // The length is passed along because a string_view need not end in a null character.
    return parseAddressText(QString::fromUtf8(text.data(), qsizetype(text.size())));
}

std::string formatMotorAddress(DeviceAddress address)
{
    return formatAddress(address).toStdString();
}

ParsedOptions parseOptions(const std::vector<std::string> &args, const char *envPortDir)
{
    ParsedOptions parsed;
    SimOptions &o = parsed.options;
    // A branch reports a problem just by assigning this; the loop condition then stops the walk.
    std::string &error = parsed.error;
    bool portsGiven = false;

    for (std::size_t i = 0; i < args.size() && error.empty(); ++i) {
        std::string name = args[i];
        std::optional<std::string> inlineValue;
        // Splits at the first '=' only, so "--port-dir=/tmp/a=b" gives the value "/tmp/a=b".
        // Arguments that do not start with "--" stay whole, which makes "-h=1" an unknown option.
        if (const std::size_t eq = name.find('=');
            name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        // Fetches the option's value from behind the '=' or from the next argument. The second way
        // moves i on, so that the value is not read as an option in the next round; call it at
        // most once per option. The next argument is taken even if it starts with a dash, so
        // "--latency -5" gets the range message.
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue)
                return inlineValue;
            if (i + 1 < args.size())
                return args[++i];
            // The caller's if then skips its body, which leaves this message in place.
            error = name + ": a value is missing";
            return std::nullopt;
        };
        // An on/off option refuses even an empty value, as in "--echo=", because inlineValue is
        // then set.
        auto flag = [&]() {
            if (inlineValue)
                error = name + " takes no value";
        };

        if (name == "--help" || name == "-h") {
            flag();
            o.help = true;
        } else if (name == "--version") {
            flag();
            o.version = true;
        } else if (name == "--no-pacing") {
            flag();
            o.pacing = false;
        } else if (name == "--echo") {
            flag();
            o.echo = true;
        } else if (name == "--baud-mismatch") {
            flag();
            o.baudMismatch = true;
        } else if (name == "--silent") {
            flag();
            o.silent = true;
        } else if (name == "--latency") {
            if (auto v = value()) {
                const auto ms = parseWhole<int>(*v);
                // The test for a missing number comes first, since reading *ms without one would
                // be undefined.
                if (!ms || *ms < 0 || *ms > kMaxLatencyMs)
                    error = "--latency: expected milliseconds from 0 to " +
                            std::to_string(kMaxLatencyMs) + ", got '" + *v + "'";
                else
                    o.latencyMs = *ms;
            }
        } else if (name == "--port-dir") {
            if (auto v = value()) {
                if (v->empty())
                    error = "--port-dir: the folder name is empty";
                o.portDir = *v;
            }
        } else if (name == "--ports") {
            if (auto v = value()) {
                // A repeated --ports replaces the earlier list, whereas repeated --motor options
                // add up.
                o.ports.clear();
                portsGiven = parsePortList(*v, o.ports, error);
            }
        } else if (name == "--motor") {
            if (auto v = value()) {
                const auto address = parseMotorAddress(*v);
                if (!address)
                    error = "--motor: expected six hex digits such as 010203, got '" + *v + "'";
                else if (std::find(o.motors.begin(), o.motors.end(), *address) != o.motors.end())
                    error = "--motor: motor " + formatMotorAddress(*address) + " given twice";
                else
                    o.motors.push_back(*address);
            }
        } else if (name == "--reply-delay") {
            if (auto v = value()) {
                const auto ms = parseWhole<int>(*v);
                if (!ms || *ms < 0 || *ms > kMaxReplyDelayMs)
                    error = "--reply-delay: expected milliseconds from 0 to " +
                            std::to_string(kMaxReplyDelayMs) + ", got '" + *v + "'";
                else
                    o.replyDelayMs = *ms;
            }
        } else if (name == "--corrupt" || name == "--drop" || name == "--noise") {
            // The three fault rates share one range and one message; name tells them apart in both
            // the message and the choice of field.
            if (auto v = value()) {
                const auto p = parseProbability(*v);
                if (!p)
                    error = name + ": expected a probability from 0 to 1, got '" + *v + "'";
                else
                    (name == "--corrupt" ? o.faults.corrupt
                     : name == "--drop"  ? o.faults.drop
                                         : o.faults.noise) = *p;
            }
        } else if (name == "--seed") {
            if (auto v = value()) {
                // The unsigned 32-bit type sets the limits by itself: "-1" and "4294967296" both
                // fail to parse.
                const auto seed = parseWhole<std::uint32_t>(*v);
                if (!seed)
                    error =
                        "--seed: expected a whole number from 0 to 4294967295, got '" + *v + "'";
                else
                    o.seed = *seed;
            }
        } else if (name.rfind("-", 0) == 0) {
            // Comes after all known names, so what starts with a dash here is a misspelt or
            // unsupported option.
            error = "unknown option '" + name + "'";
        } else {
            error = "unexpected argument '" + name + "'";
        }
    }

    // The command line wins over the environment, and a variable that is set but empty counts as
    // not set.
    if (o.portDir.empty())
        o.portDir = envPortDir && *envPortDir ? envPortDir : kDefaultPortDir;
    if (!portsGiven) {
        // A refused list can leave ports behind: "1-3,x" has already added 1, 2 and 3.
        o.ports.clear();
        for (int port = kFirstPort; port <= kLastPort; ++port)
            o.ports.push_back(port);
    }
    // Bytes are in wire order here, so this is the motor typed as 010203.
    if (o.motors.empty())
        o.motors.push_back(DeviceAddress{0x03, 0x02, 0x01});
    return parsed;
}

std::string versionText()
{
    // MOTOR485_VERSION must be a string literal, because the two are joined at compile time.
    return "motor485-sim " MOTOR485_VERSION;
}

std::string helpText()
{
    // The numbers and the default folder are plain text, not taken from the constants, so a
    // changed default or limit has to be changed here too.
    return R"(Usage: motor485-sim [options]

Plays motors on a pseudo-terminal so that motor485 can be tried without an
RS-485 bus. Links com1 ... com255 in the port folder point to the terminal;
start the tool with MOTOR485_PORT_DIR set to the same folder.

Options:
  --port-dir DIR     folder for the comN links, created if missing
                     (default: $MOTOR485_PORT_DIR, else /tmp/motor485-ports)
  --ports LIST       only these port numbers, e.g. 1,7 or 1-4,9 (default 1-255)
  --motor ADDR       a motor at ADDR, six hex digits as typed in the tool
                     ("010203" is wire bytes 03 02 01); repeatable; the first
                     one answers the broadcast read-address (default 010203)
  --reply-delay MS   pause before a reply starts, in ms (default 20)
  --no-pacing        send reply bytes at once instead of at 9600-baud
                     character time (about 1.04 ms a byte)
  --corrupt P        probability that a reply's checksum is wrong
  --drop P           probability that each reply byte is lost
  --noise P          probability that a random byte is inserted before each
                     reply byte
  --seed N           seed for the fault decisions, for repeatable runs
                     (default: random, printed at start)
  --echo             every byte the tool sends comes back to it one character
                     time (1.04 ms) after it arrived, as from a two-wire
                     adapter whose receiver stays on while it sends
  --latency MS       bytes reach the tool in bursts, at each multiple of MS
                     ms, like a USB adapter's latency timer (FTDI: 16);
                     0 is off (default)
  --baud-mismatch    the motors answer at 19200 or 4800 baud (picked by the
                     seed): the tool gets what a 9600-baud reader makes of
                     that, never a valid reply
  --silent           the motors act on their frames but never answer
  -h, --help         show this text
  --version          show the version

Each motor has a position 0..255, starting at 0. Open (11) adds the count
byte, Close (33) subtracts it, both stopping at 0 and 255; FullSpeedOpen (1E)
goes to 255, FullSpeedClose (3C) to 0, Proportional (04) sets the count byte.
Stop (55), ReadPosition (00), ReadAddress (20) and Pair (CC) leave it, and so
does any unknown code, which is still answered. The reply is the motor's
address, the command code, the position and a checksum.

A frame with a wrong checksum is ignored; 50 ms of silence starts a new frame.
Every frame is logged on stdout with the time in seconds since start:
  12.345 RX 03 02 01 11 01 02 1A  Open motor 010203: position 0 -> 2
  12.367 TX 03 02 01 11 02 19
With --echo, an EC line shows the echo of a frame once it is back:
  12.347 EC 03 02 01 11 01 02 1A
Lines starting with '#' are notes. SIGINT or SIGTERM removes the links and
ends with status 0; bad options end with status 2, a failed start with 1.
)";
}
