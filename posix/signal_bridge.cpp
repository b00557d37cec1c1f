#include "posix/signal_bridge.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The self-pipe. It lives as long as the process: a handler may run on any
// thread at any moment, so its write end is never closed under it, and a
// second bridge (motor485ctl makes one per run) finds it open.
int g_pipe[2] = {-1, -1};

extern "C" void onBridgedSignal(int signal)
{
    // Only async-signal-safe work here: one write, errno kept as it was. A
    // full pipe already holds a wake-up, so a lost byte loses nothing.
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &number, 1);
    errno = savedErrno;
}

bool openPipe()
{
    if (g_pipe[0] >= 0)
        return true;
    return ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) == 0;
}

// The signal numbers waiting in the pipe; the last one, or 0 for none.
int drainPipe()
{
    int last = 0;
    unsigned char buffer[64];
    ssize_t n;
    while ((n = ::read(g_pipe[0], buffer, sizeof buffer)) > 0)
        last = buffer[n - 1];
    return last;
}

} // namespace

SignalBridge::SignalBridge(std::initializer_list<int> numbers, QObject *parent) : QObject(parent)
{
    if (!openPipe())
        return;  // the signals keep their default action: they end the process
    drainPipe(); // nothing from an earlier bridge
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &SignalBridge::onWake);

    struct sigaction action = {};
    action.sa_handler = onBridgedSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int number : numbers) {
        Caught caught{number, {}};
        if (::sigaction(number, nullptr, &caught.previous) != 0 ||
            caught.previous.sa_handler == SIG_IGN)
            continue;
        if (::sigaction(number, &action, nullptr) == 0)
            m_caught.push_back(caught);
    }
}

SignalBridge::~SignalBridge()
{
    for (const Caught &caught : m_caught)
        ::sigaction(caught.number, &caught.previous, nullptr);
}

void SignalBridge::onWake()
{
    if (const int signal = drainPipe())
        emit caught(signal);
}
