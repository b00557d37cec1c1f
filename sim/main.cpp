// motor485-sim: motors on a pseudo-terminal, for the demo, the tests and for
// trying the tool without a bus. One thread, one poll loop: bytes from the
// terminal go into the Simulator, due reply bytes go out, signals arrive
// through a signalfd so that the links are removed outside any handler.
#include "sim/port_links.h"
#include "sim/pseudo_terminal.h"
#include "sim/sim_options.h"
#include "sim/simulator.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <random>
#include <string>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr std::size_t kReadChunk = 256;

std::int64_t monotonicUs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000 + ts.tv_nsec / 1000;
}

// The bus monitor: one line at a time, flushed at once so that a reader on a
// pipe (a test, tee) sees each frame as it happens.
void printLine(const std::string &line)
{
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void note(const std::string &text)
{
    printLine("# " + text);
}

std::string portRange(const std::vector<int> &ports)
{
    std::string text;
    for (std::size_t i = 0; i < ports.size();) {
        std::size_t j = i;
        while (j + 1 < ports.size() && ports[j + 1] == ports[j] + 1)
            ++j;
        text += (text.empty() ? "com" : ",com") + std::to_string(ports[i]);
        if (j > i)
            text += "..com" + std::to_string(ports[j]);
        i = j + 1;
    }
    return text;
}

int openSignalFd()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0)
        return -1;
    return ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// Writes what the terminal takes. The master is non-blocking: when nobody
// reads the port and its buffer is full, the rest is lost, as on a bus.
void writeBytes(int fd, const std::vector<std::uint8_t> &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            note("write to the terminal failed (" + std::string(std::strerror(errno)) + "), " +
                 std::to_string(bytes.size() - done) + " bytes lost");
            return;
        }
    }
}

timespec toTimespec(std::int64_t us)
{
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(us / 1'000'000);
    ts.tv_nsec = static_cast<long>(us % 1'000'000) * 1000;
    return ts;
}

} // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    const ParsedOptions parsed = parseOptions(args, std::getenv("MOTOR485_PORT_DIR"));
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "motor485-sim: %s\nTry 'motor485-sim --help'.\n",
                     parsed.error.c_str());
        return kExitUsage;
    }
    const SimOptions &options = parsed.options;
    if (options.help) {
        std::fputs(helpText().c_str(), stdout);
        return kExitOk;
    }
    if (options.version) {
        printLine(versionText());
        return kExitOk;
    }

    // A reader that went away must not kill us before the links are removed.
    std::signal(SIGPIPE, SIG_IGN);
    const int signalFd = openSignalFd();
    if (signalFd < 0) {
        std::fprintf(stderr, "motor485-sim: signalfd: %s\n", std::strerror(errno));
        return kExitFailure;
    }

    PseudoTerminal terminal;
    if (!terminal.open()) {
        std::fprintf(stderr, "motor485-sim: %s\n", terminal.error().c_str());
        return kExitFailure;
    }
    PortLinks links;
    std::string linkError;
    if (!links.create(options.portDir, options.ports, terminal.slavePath(), linkError)) {
        std::fprintf(stderr, "motor485-sim: %s\n", linkError.c_str());
        return kExitFailure;
    }

    SimulatorSettings settings;
    settings.motors = options.motors;
    settings.replyDelayMs = options.replyDelayMs;
    settings.pacing = options.pacing;
    settings.faults = options.faults;
    settings.seed = options.seed ? *options.seed : std::random_device{}();
    settings.echo = options.echo;
    settings.latencyMs = options.latencyMs;
    settings.baudMismatch = options.baudMismatch;
    settings.silent = options.silent;

    note("terminal " + terminal.slavePath());
    note("port dir " + options.portDir + ": " + portRange(options.ports) + " -> " +
         terminal.slavePath());
    if (links.replacedStale() > 0)
        note("replaced stale links left by an earlier run: " +
             std::to_string(links.replacedStale()));
    for (const DeviceAddress &motor : options.motors)
        note("motor " + formatMotorAddress(motor) + " at position 0");
    char faults[160];
    std::snprintf(faults, sizeof faults,
                  "reply delay %d ms, %s, corrupt %g, drop %g, noise %g, seed %u",
                  options.replyDelayMs, options.pacing ? "paced at 9600 baud" : "no pacing",
                  options.faults.corrupt, options.faults.drop, options.faults.noise,
                  static_cast<unsigned>(settings.seed));
    note(faults);
    std::string line;
    if (options.echo)
        line += ", echo";
    if (options.latencyMs > 0)
        line += ", latency " + std::to_string(options.latencyMs) + " ms";
    if (options.baudMismatch)
        line += ", baud mismatch";
    if (options.silent)
        line += ", silent";
    if (!line.empty())
        note("line:" + line.substr(1));
    note("ready");

    const std::int64_t startUs = monotonicUs();
    Simulator simulator(settings, printLine);
    std::uint8_t buffer[kReadChunk];
    int stopSignal = 0;

    while (stopSignal == 0) {
        writeBytes(terminal.masterFd(), simulator.takeDueBytes(monotonicUs() - startUs));

        timespec timeout{};
        const timespec *wait = nullptr;
        if (const auto deadline = simulator.nextDeadline()) {
            timeout = toTimespec(std::max<std::int64_t>(*deadline - (monotonicUs() - startUs), 0));
            wait = &timeout;
        }
        pollfd fds[2] = {{terminal.masterFd(), POLLIN, 0}, {signalFd, POLLIN, 0}};
        if (::ppoll(fds, 2, wait, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "motor485-sim: poll: %s\n", std::strerror(errno));
            return kExitFailure;
        }

        if (fds[1].revents & POLLIN) {
            signalfd_siginfo info{};
            if (::read(signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                stopSignal = static_cast<int>(info.ssi_signo);
        }
        if (fds[0].revents & POLLIN) {
            const ssize_t n = ::read(terminal.masterFd(), buffer, sizeof buffer);
            const std::int64_t nowUs = monotonicUs() - startUs;
            for (ssize_t i = 0; i < n; ++i)
                simulator.receive(buffer[i], nowUs);
        } else if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
            // Cannot happen while we hold the slave open; if it does, spinning
            // on it would eat a core.
            std::fprintf(stderr, "motor485-sim: the pseudo-terminal failed\n");
            return kExitFailure;
        }
    }

    links.remove();
    note(std::string("stopped by SIG") + sigabbrev_np(stopSignal) + ", links removed");
    ::close(signalFd);
    return kExitOk;
}
