// The pseudo-terminal that stands in for the bus. The simulator keeps the
// slave side open itself, so the master never sees a hangup (EIO on read,
// POLLHUP) while the tool closes and reopens its port.
#pragma once

#include <string>

class PseudoTerminal
{
public:
    PseudoTerminal() = default;
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal &) = delete;
    PseudoTerminal &operator=(const PseudoTerminal &) = delete;

    // Opens both sides, the master non-blocking and the line in raw mode.
    // On failure returns false and sets error().
    bool open();

    int masterFd() const { return m_master; }
    const std::string &slavePath() const { return m_slavePath; }
    const std::string &error() const { return m_error; }

private:
    bool fail(const std::string &what);

    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
    std::string m_error;
};
