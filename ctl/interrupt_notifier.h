// Ctrl-C (SIGINT) and SIGTERM as a Qt signal. The handler only writes a byte
// into a socket pair; the event loop reads it and emits interrupted(), so all
// the work happens outside the signal handler.
#pragma once

#include <QObject>

class QSocketNotifier;

class InterruptNotifier : public QObject
{
    Q_OBJECT

public:
    explicit InterruptNotifier(QObject *parent = nullptr);
    ~InterruptNotifier() override; // puts the default handlers back

    bool isValid() const { return m_notifier != nullptr; }

signals:
    void interrupted(int signal);

private:
    void onReadable();

    QSocketNotifier *m_notifier = nullptr;
};
