// The ends of a Linux session reach the program as signals: SIGTERM when the
// session logs out or the system shuts down, SIGHUP when the terminal that
// started it closes, SIGINT for Ctrl-C there. Each must take the one exit
// road, and that road runs from the event loop: the handler only writes the
// signal's number into a pipe, and a socket notifier on the other end turns
// it into endRequested() on the GUI thread.
#pragma once

#include <QObject>
#include <csignal>
#include <iterator>

class QSocketNotifier;

class SessionEndSignals : public QObject
{
    Q_OBJECT

public:
    // Catches the three signals for as long as it lives. A signal that is
    // ignored already (nohup ignores SIGHUP) stays ignored.
    explicit SessionEndSignals(QObject *parent = nullptr);
    ~SessionEndSignals() override; // the dispositions it found are back

    SessionEndSignals(const SessionEndSignals &) = delete;
    SessionEndSignals &operator=(const SessionEndSignals &) = delete;

signals:
    void endRequested(int signal);

private:
    void onWake();

    static constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
    struct sigaction m_previous[std::size(kSignals)] = {};
    bool m_caught[std::size(kSignals)] = {};
    QSocketNotifier *m_notifier = nullptr;
};
