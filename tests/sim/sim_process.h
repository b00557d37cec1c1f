// The real motor485-sim as a child process, for tests that talk to it through
// its port links: started and waited for, stopped the polite way whatever the
// test's outcome (so that a failed check leaves no links behind), and its bus
// monitor collected.
#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <csignal>

constexpr int kSimStartTimeoutMs = 20'000; // generous: the sanitizer build starts slowly

// Accumulates the process's stdout until it contains `text` (or the process ends).
inline bool waitForText(QProcess &process, QByteArray &seen, const QByteArray &text,
                        int limitMs = kSimStartTimeoutMs)
{
    QDeadlineTimer deadline(limitMs);
    while (!deadline.hasExpired()) {
        seen += process.readAllStandardOutput();
        if (seen.contains(text))
            return true;
        if (process.state() == QProcess::NotRunning)
            return false;
        process.waitForReadyRead(100);
    }
    return false;
}

class SimProcess : public QProcess
{
public:
    ~SimProcess() override
    {
        if (state() != QProcess::NotRunning) {
            ::kill(pid_t(processId()), SIGTERM);
            waitForFinished(kSimStartTimeoutMs);
        }
    }
};

// A simulator on a port folder of its own: `portDir` holds com1..com255.
class SimFixture
{
public:
    // `args` adds to the folder; empty `simPath` or a start that fails leaves
    // isReady() false, with what the simulator said in monitor().
    SimFixture(const QString &simPath, const QStringList &args)
    {
        m_portDir = m_tmp.filePath(QStringLiteral("ports"));
        m_sim.start(simPath, QStringList{QStringLiteral("--port-dir"), m_portDir} + args);
        m_ready = waitForText(m_sim, m_out, "# ready\n");
    }

    bool isReady() const { return m_ready; }
    QString portDir() const { return m_portDir; }
    QString port(int number) const { return m_portDir + QStringLiteral("/com%1").arg(number); }

    // Everything printed so far, until the simulator has been silent for 100 ms.
    QByteArray monitor()
    {
        do
            m_out += m_sim.readAllStandardOutput();
        while (m_sim.waitForReadyRead(100));
        return m_out;
    }
    // Waits for `text` in the monitor.
    bool waitFor(const QByteArray &text, int limitMs = 5000)
    {
        return waitForText(m_sim, m_out, text, limitMs);
    }
    // The frame lines, the "#" notes left out.
    QStringList frameLines()
    {
        QStringList lines;
        for (const QByteArray &line : monitor().split('\n'))
            if (!line.isEmpty() && !line.startsWith('#'))
                lines << QString::fromUtf8(line);
        return lines;
    }
    // What the simulator received, in order: the bytes of its "RX" lines.
    QStringList framesReceived()
    {
        QStringList frames;
        static const QRegularExpression rx(QStringLiteral("^\\d+\\.\\d{3} RX ((?:[0-9A-F]{2} ?)+)"));
        for (const QString &line : frameLines())
            if (const auto m = rx.match(line); m.hasMatch())
                frames << m.captured(1).trimmed();
        return frames;
    }

private:
    QTemporaryDir m_tmp;
    QString m_portDir;
    SimProcess m_sim;
    QByteArray m_out;
    bool m_ready = false;
};
