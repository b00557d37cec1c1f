/*
 * Hands a signal number from the handler to the event loop through one process-wide socket pair,
 * so one live notifier at a time can own it. The pair is opened before the handlers are installed,
 * and the default handlers return before it is closed.
 */
#include "ctl/interrupt_notifier.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_pair[2] = {-1, -1}; // [0] read by the event loop, [1] written by the handler
constexpr int kSignals[] = {SIGINT, SIGTERM};

void onSignal(int signal)
{
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t n = ::write(g_pair[1], &byte, 1);
    errno = saved;
}

} // namespace

InterruptNotifier::InterruptNotifier(QObject *parent) : QObject(parent)
{
    // A second instance or a failed socketpair() leaves m_notifier null, so the destructor then
    // touches nothing.
    if (g_pair[0] >= 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, g_pair) != 0)
        return;
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
    m_notifier = new QSocketNotifier(g_pair[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &InterruptNotifier::onReadable);
}

InterruptNotifier::~InterruptNotifier()
{
    if (!m_notifier)
        return;
    for (int signal : kSignals)
        ::signal(signal, SIG_DFL);
    delete m_notifier;
    ::close(g_pair[0]);
    ::close(g_pair[1]);
    g_pair[0] = g_pair[1] = -1;
}

void InterruptNotifier::onReadable()
{
    char byte = 0;
    // The pair is non-blocking, so read() fails once it is drained and the loop ends.
    while (::read(g_pair[0], &byte, 1) == 1)
        emit interrupted(int(static_cast<unsigned char>(byte)));
}
