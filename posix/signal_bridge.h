// A process's signals as a Qt signal, for the window (the ends of a Linux
// session) and motor485ctl (Ctrl-C). The handler only writes the signal's
// number into a pipe; a socket notifier on the other end emits caught() from
// the event loop, so all the work happens outside the handler.
#pragma once

#include <QObject>

#include <csignal>
#include <initializer_list>
#include <vector>

class QSocketNotifier;

class SignalBridge : public QObject
{
    Q_OBJECT

public:
    // Catches `numbers` for as long as it lives. A signal that is ignored
    // already (nohup ignores SIGHUP) stays ignored.
    explicit SignalBridge(std::initializer_list<int> numbers, QObject *parent = nullptr);
    ~SignalBridge() override; // the dispositions it found are back

    SignalBridge(const SignalBridge &) = delete;
    SignalBridge &operator=(const SignalBridge &) = delete;

signals:
    // Once per wake: the last signal that came, however many did.
    void caught(int signal);

private:
    void onWake();

    struct Caught
    {
        int number = 0;
        struct sigaction previous = {};
    };
    std::vector<Caught> m_caught;
    QSocketNotifier *m_notifier = nullptr;
};
