/*
 * Opens a pseudo-terminal pair and sets it up as a raw 9600-baud line. The steps in open build on
 * each other: the master gives the slave's path, and the slave's descriptor takes the line
 * settings. A failed step returns at once, and the destructor closes whatever was opened by then.
 */
#include "sim/pseudo_terminal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

PseudoTerminal::~PseudoTerminal()
{
    // -1 marks a side that was never opened.
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
}

bool PseudoTerminal::fail(const std::string &what)
{
    // Call this straight after the failing call, while errno still holds its reason.
    m_error = what + ": " + std::strerror(errno);
    return false;
}

bool PseudoTerminal::open()
{
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of this process.
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0)
        return fail("posix_openpt");
    // The slave cannot be opened until it is unlocked.
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0)
        return fail("unlocking the pseudo-terminal");
    char path[128];
    if (::ptsname_r(m_master, path, sizeof path) != 0)
        return fail("ptsname");
    m_slavePath = path;

    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    const int flags = ::fcntl(m_master, F_GETFL);
    if (flags < 0 || ::fcntl(m_master, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail("making the master non-blocking");
    ::fcntl(m_master, F_SETFD, FD_CLOEXEC);

    m_slave = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m_slave < 0)
        return fail("opening " + m_slavePath);

    // Raw: no echo, no line editing, no CR/LF translation; bytes pass as they are.
    termios tio{};
    if (::tcgetattr(m_slave, &tio) != 0)
        return fail("tcgetattr");
    ::cfmakeraw(&tio);
    ::cfsetispeed(&tio, B9600);
    ::cfsetospeed(&tio, B9600);
    if (::tcsetattr(m_slave, TCSANOW, &tio) != 0)
        return fail("tcsetattr");
    return true;
}
