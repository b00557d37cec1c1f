// One run of motor485ctl: opens the port, then sends a command (once or
// repeated), listens (monitor) or lists the ports, and returns the exit status.
#pragma once

#include "ctl/ctl_options.h"
#include "ctl/ctl_output.h"

#include <QObject>
#include <cstdio>
#include <memory>

class CommandRunner;
class SerialLink;

// Exit statuses: 0 is a valid reply to every command, and also a run with
// nothing to answer (help, version, ports, a monitor ended by the operator).
constexpr int kExitOk = 0;
constexpr int kExitReply = kExitOk;
constexpr int kExitNoReply = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPort = 3;

class CtlProgram : public QObject
{
    Q_OBJECT

public:
    CtlProgram(CtlOptions options, std::FILE *out, std::FILE *err);
    ~CtlProgram() override;

    // Needs a QCoreApplication; runs its event loop where the action needs one.
    int run();

private:
    int runCommands();
    int runMonitor();
    int runDiagnose();
    int runPorts();
    QString makeLink();
    bool openLink();
    void nextCommand();
    void onCommandFinished(const CommandOutcome &outcome);
    void onInterrupted();
    void flushStray();
    void print(const QString &line);
    void fail(const QString &message);
    void end(int status);
    void reportLost();

    CtlOptions m_options;
    std::FILE *m_out;
    std::FILE *m_err;
    std::unique_ptr<SerialLink> m_link;
    QString m_line;     // the device or URL the link opens
    LineFailure m_lost; // why the open port went away, from the link
    CommandRunner *m_runner = nullptr;
    RunSummary m_summary;
    std::vector<std::uint8_t> m_stray; // bytes heard between commands
    int m_sent = 0;
    bool m_linkLost = false;
    bool m_ending = false;
};
