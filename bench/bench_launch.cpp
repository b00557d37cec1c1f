// Starts a GUI program from outside, as an operator would, and measures it
// without its help: the time from exec to its first mapped top-level window,
// its resident memory two seconds later, and the CPU it uses and the times it
// wakes up while idle.
//
//   bench_launch startup RUNS PROGRAM REFERENCE   runs alternate, PROGRAM first
//   bench_launch idle SECONDS PROGRAM REFERENCE [ARGUMENTS...]
//                     both at once; the reference gets the arguments
//
// Needs DISPLAY. Every run gets a fresh folder with a copy of the binary, and
// MOTOR485_PORT_DIR with com1 linked to a pseudo-terminal that this process
// holds open and leaves silent. Prints "name value" lines; the runs one by one
// go to stderr.
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kMapLimit = std::chrono::seconds(30);
// Memory is read this long after the window is mapped: start-up work that
// the event loop finishes late (fonts, the first paint) is in by then.
constexpr auto kSettle = std::chrono::seconds(2);
constexpr int kIdleTickMs = 500; // the program's idle timer

double msBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

void print(const char *name, double value)
{
    std::printf("%s %.3f\n", name, value);
    std::fflush(stdout);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

long residentKb(pid_t pid)
{
    std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// utime + stime of the whole process, in clock ticks.
long long cpuTicks(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // After the command: state is field 3, utime field 14, stime field 15.
    for (int n = 3; n <= 15 && fields >> field; ++n) {
        if (n == 14)
            utime = std::atoll(field.c_str());
        if (n == 15)
            stime = std::atoll(field.c_str());
    }
    return utime + stime;
}

// What every thread of a process has used so far: nanoseconds on the CPU
// (schedstat, a finer reading than the clock ticks of cpuTicks()) and context
// switches, voluntary and not. A thread that sleeps and wakes switches once,
// so the switches count the wake-ups. Read from outside: the process is not
// woken to answer.
struct ThreadUse
{
    long long cpuNs = 0;
    long long switches = 0;
};

std::map<std::string, ThreadUse> threadUse(pid_t pid)
{
    std::map<std::string, ThreadUse> threads;
    std::error_code error;
    for (const auto &task :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::istringstream status(readFile(task.path() / "status"));
        if (status.str().empty())
            continue; // ended while listed
        // Kernels built without schedstats have no such file.
        const std::string schedstat = readFile(task.path() / "schedstat");
        ThreadUse use;
        use.cpuNs = schedstat.empty() ? -1 : std::atoll(schedstat.c_str());
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                use.switches += std::atoll(line.c_str() + line.find(':') + 1);
        }
        threads[task.path().filename().string()] = use;
    }
    return threads;
}

// The use of one process over a stretch of time, threads that start or end
// on the way included: each thread is counted up to the last sample that
// still saw it, so the samples are taken often.
class UseWatch
{
public:
    explicit UseWatch(pid_t pid) : m_pid(pid), m_first(threadUse(pid)), m_last(m_first) {}

    void sample()
    {
        for (const auto &[tid, use] : threadUse(m_pid))
            m_last[tid] = use;
    }
    bool seen() const { return !m_first.empty(); }
    bool hasCpuNs() const
    {
        return std::all_of(m_last.begin(), m_last.end(),
                           [](const auto &thread) { return thread.second.cpuNs >= 0; });
    }
    long long cpuNs() const { return total(&ThreadUse::cpuNs); }
    long long switches() const { return total(&ThreadUse::switches); }

private:
    long long total(long long ThreadUse::*field) const
    {
        long long sum = 0;
        for (const auto &[tid, use] : m_last) {
            const auto first = m_first.find(tid);
            sum += use.*field - (first == m_first.end() ? 0 : first->second.*field);
        }
        return sum;
    }

    pid_t m_pid;
    std::map<std::string, ThreadUse> m_first, m_last;
};

// The X server as seen from outside: which top-level windows get mapped.
class MapWatcher
{
public:
    MapWatcher()
    {
        int screenNumber = 0;
        m_connection = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(m_connection))
            return;
        xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(m_connection));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&screens);
        m_root = screens.data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        const char name[] = "_NET_WM_PID";
        xcb_intern_atom_reply_t *atom = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, sizeof name - 1, name), nullptr);
        if (atom)
            m_pidAtom = atom->atom;
        std::free(atom);
        xcb_flush(m_connection);
        ::fcntl(xcb_get_file_descriptor(m_connection), F_SETFD, FD_CLOEXEC);
    }
    ~MapWatcher() { xcb_disconnect(m_connection); }
    MapWatcher(const MapWatcher &) = delete;
    MapWatcher &operator=(const MapWatcher &) = delete;

    bool isValid() const { return !xcb_connection_has_error(m_connection) && m_pidAtom; }

    void forgetEarlierMaps()
    {
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection))
            std::free(event);
    }

    // When the first top-level window of `pid` was mapped; nothing when the
    // process ended or the limit passed first.
    std::optional<Clock::time_point> waitForMap(pid_t pid)
    {
        const auto deadline = Clock::now() + kMapLimit;
        while (Clock::now() < deadline) {
            xcb_generic_event_t *event = xcb_poll_for_event(m_connection);
            if (!event) {
                if (xcb_connection_has_error(m_connection) || ::waitpid(pid, nullptr, WNOHANG) != 0)
                    return std::nullopt;
                pollfd ready{xcb_get_file_descriptor(m_connection), POLLIN, 0};
                ::poll(&ready, 1, 100);
                continue;
            }
            const auto stamp = Clock::now();
            std::optional<xcb_window_t> mapped;
            if ((event->response_type & 0x7F) == XCB_MAP_NOTIFY) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                if (map->event == m_root && !map->override_redirect)
                    mapped = map->window;
            }
            std::free(event);
            if (mapped && ownerOf(*mapped) == pid)
                return stamp;
        }
        return std::nullopt;
    }

private:
    pid_t ownerOf(xcb_window_t window)
    {
        xcb_get_property_reply_t *reply = xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t owner = -1;
        if (reply && xcb_get_property_value_length(reply) == 4)
            owner = pid_t(*static_cast<uint32_t *>(xcb_get_property_value(reply)));
        std::free(reply);
        return owner;
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_pidAtom = 0;
};

// One run of a program in a folder of its own, with a silent device on port 1.
class Launch
{
public:
    explicit Launch(const std::string &program, std::vector<std::string> arguments = {})
        : m_arguments(std::move(arguments))
    {
        char folder[] = "/tmp/bench485-run.XXXXXX";
        char ports[] = "/tmp/bench485-ports.XXXXXX";
        if (!::mkdtemp(folder) || !::mkdtemp(ports))
            return;
        m_folder = folder;
        m_ports = ports;
        m_binary = m_folder / fs::path(program).filename();
        std::error_code error;
        fs::copy_file(program, m_binary, error);
        if (error)
            return;

        m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
            return;
        fs::create_symlink(::ptsname(m_master), m_ports / "com1", error);
        m_ready = !error;
    }
    ~Launch()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            ::close(m_master);
        std::error_code error;
        fs::remove_all(m_folder, error);
        fs::remove_all(m_ports, error);
    }
    Launch(const Launch &) = delete;
    Launch &operator=(const Launch &) = delete;

    // Forks and execs the copy; the moment just before the fork.
    std::optional<Clock::time_point> start()
    {
        if (!m_ready)
            return std::nullopt;
        const std::string binary = m_binary.string();
        const std::string log = (m_folder / "output.log").string();
        const std::string portDir = m_ports.string();
        std::vector<char *> argv{const_cast<char *>(binary.c_str())};
        for (std::string &argument : m_arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        const auto started = Clock::now();
        m_pid = ::fork();
        if (m_pid < 0)
            return std::nullopt;
        if (m_pid == 0) {
            if (::chdir(m_folder.c_str()) != 0)
                ::_exit(127);
            ::setenv("MOTOR485_PORT_DIR", portDir.c_str(), 1);
            ::setenv("QT_QPA_PLATFORM", "xcb", 1);
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execv(binary.c_str(), argv.data());
            ::_exit(127);
        }
        return started;
    }

    pid_t pid() const { return m_pid; }

private:
    fs::path m_folder, m_ports, m_binary;
    std::vector<std::string> m_arguments;
    int m_master = -1;
    bool m_ready = false;
    pid_t m_pid = -1;
};

struct StartupSample
{
    double mapMs = 0;
    long rssKb = 0;
};

std::optional<StartupSample> startOnce(MapWatcher &watcher, const std::string &program)
{
    Launch launch(program);
    watcher.forgetEarlierMaps();
    const auto started = launch.start();
    if (!started)
        return std::nullopt;
    const auto mapped = watcher.waitForMap(launch.pid());
    if (!mapped)
        return std::nullopt;
    std::this_thread::sleep_for(kSettle);
    return StartupSample{msBetween(*started, *mapped), residentKb(launch.pid())};
}

int startup(int runs, const std::string &program, const std::string &reference)
{
    MapWatcher watcher;
    if (!watcher.isValid()) {
        std::fprintf(stderr, "no X display to watch\n");
        return 1;
    }
    std::vector<double> mapMs[2], rssKb[2];
    const std::string programs[2] = {program, reference};
    // The first round fills the caches both depend on (fonts, libraries): not counted.
    for (int round = 0; round <= runs; ++round) {
        for (int which = 0; which < 2; ++which) {
            const auto sample = startOnce(watcher, programs[which]);
            if (!sample) {
                std::fprintf(stderr, "%s: no window\n", programs[which].c_str());
                return 1;
            }
            std::fprintf(stderr, "%s %s: mapped after %.1f ms, %ld kB resident\n",
                         round == 0 ? "warm-up" : "run", programs[which].c_str(), sample->mapMs,
                         sample->rssKb);
            if (round == 0)
                continue;
            mapMs[which].push_back(sample->mapMs);
            rssKb[which].push_back(double(sample->rssKb));
        }
    }
    print("startup_runs", runs);
    print("startup_map_ms_program", median(mapMs[0]));
    print("startup_map_ms_reference", median(mapMs[1]));
    print("startup_rss_kb_program", median(rssKb[0]));
    print("startup_rss_kb_reference", median(rssKb[1]));
    return 0;
}

// A process that only wakes up as often as the program's idle timer ticks:
// what the wake-ups alone cost on this machine.
pid_t startWakeFloor()
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (;;)
            ::poll(nullptr, 0, kIdleTickMs);
    }
    return pid;
}

// CPU used and wake-ups over the same stretch of time by both programs, idle
// side by side, and by a process that only wakes as often as the program's
// idle timer would tick.
int idle(int seconds, const std::string &program, const std::string &reference,
         const std::vector<std::string> &referenceArguments)
{
    MapWatcher watcher;
    if (!watcher.isValid()) {
        std::fprintf(stderr, "no X display to watch\n");
        return 1;
    }
    Launch launches[2] = {Launch(program), Launch(reference, referenceArguments)};
    for (Launch &launch : launches) {
        watcher.forgetEarlierMaps();
        if (!launch.start() || !watcher.waitForMap(launch.pid())) {
            std::fprintf(stderr, "no window to watch idle\n");
            return 1;
        }
    }
    const pid_t floor = startWakeFloor();
    std::this_thread::sleep_for(kSettle);
    const pid_t pids[3] = {launches[0].pid(), launches[1].pid(), floor};
    long long ticksBefore[3];
    std::vector<UseWatch> watches;
    for (int i = 0; i < 3; ++i) {
        ticksBefore[i] = cpuTicks(pids[i]);
        watches.emplace_back(pids[i]);
    }
    const auto from = Clock::now();
    const auto until = from + std::chrono::seconds(seconds);
    while (Clock::now() < until) {
        std::this_thread::sleep_until(std::min(until, Clock::now() + std::chrono::seconds(1)));
        for (UseWatch &watch : watches)
            watch.sample();
    }
    long long ticks[3];
    for (int i = 0; i < 3; ++i) {
        const long long ticksAfter = cpuTicks(pids[i]);
        ticks[i] = ticksBefore[i] < 0 || ticksAfter < 0 ? -1 : ticksAfter - ticksBefore[i];
    }
    const double wallMs = msBetween(from, Clock::now());
    if (floor > 0) {
        ::kill(floor, SIGKILL);
        ::waitpid(floor, nullptr, 0);
    }
    if (ticks[0] < 0 || ticks[1] < 0) {
        std::fprintf(stderr, "a program ended while idle\n");
        return 1;
    }
    const double msPerTick = 1000.0 / double(::sysconf(_SC_CLK_TCK));
    print("idle_seconds", wallMs / 1000.0);
    print("idle_cpu_ms", double(ticks[0]) * msPerTick);
    print("idle_reference_cpu_ms", double(ticks[1]) * msPerTick);
    const char *names[3] = {"idle", "idle_reference", "idle_floor"};
    for (int i = 0; i < 3; ++i) {
        if (!watches[i].seen())
            continue;
        if (watches[i].hasCpuNs())
            print((std::string(names[i]) + "_cpu_ms_schedstat").c_str(),
                  double(watches[i].cpuNs()) / 1e6);
        print((std::string(names[i]) + "_wakeups_per_min").c_str(),
              double(watches[i].switches()) * 60000.0 / wallMs);
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "startup")
        return startup(std::atoi(args[1].c_str()), args[2], args[3]);
    if (args.size() >= 4 && args[0] == "idle")
        return idle(std::atoi(args[1].c_str()), args[2], args[3], {args.begin() + 4, args.end()});
    std::fprintf(stderr, "usage: bench_launch startup RUNS PROGRAM REFERENCE\n"
                         "       bench_launch idle SECONDS PROGRAM REFERENCE [ARGUMENTS...]\n");
    return 2;
}
