/*
 * Carries out the action the options name and returns the exit status. Commands and the monitor
 * open m_link through openLink() and then enter the event loop, where signals and timers drive the
 * work until QCoreApplication::exit() is called. A run of commands is a cycle: nextCommand()
 * starts the runner, onCommandFinished() prints and counts the outcome, then schedules the next
 * command or calls end(). Listing ports and diagnosing run from top to bottom without entering
 * that loop here.
 */
#include "ctl/ctl_program.h"

#include "bus/command_runner.h"
#include "ctl/bus_monitor.h"
#include "ctl/line_diagnosis.h"
#include "posix/signal_bridge.h"
#include "protocol/text_store.h"
#include "serial/line_url.h"
#include "serial/port_file.h"
#include "serial/port_file_place.h"
#include "serial/port_naming.h"
#include "serial/serial_link.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <vector>

namespace {

// Stray bytes are printed once this many have gathered, or before the next command.
constexpr std::size_t kStrayLineBytes = 4096;

// The port that the window remembers, read as the window reads it; port 1
// when it has none. The file is not created.
int rememberedPort()
{
    const QString path = portFilePath();
    // A missing file counts as an empty first line, and the reader is not called for it.
    const QString line = QFileInfo::exists(path) ? readPortFileFirstLine(path) : QString();
    return portFromFirstLine(line).number; // 0 opens port 1, as in the window
}

} // namespace

// The two streams are borrowed: nothing here closes them, so they must stay open as long as the
// program object prints.
CtlProgram::CtlProgram(CtlOptions options, std::FILE *out, std::FILE *err)
    : m_options(std::move(options)), m_out(out), m_err(err)
{
}

// Defined here, where SerialLink is a complete type, as destroying the link held by m_link
// requires.
CtlProgram::~CtlProgram() = default;

int CtlProgram::run()
{
    switch (m_options.action) {
    case CtlOptions::Action::Help:
        std::fputs(ctlHelpText().toUtf8().constData(), m_out);
        return kExitOk;
    case CtlOptions::Action::Version:
        print(ctlVersionText());
        return kExitOk;
    case CtlOptions::Action::Ports:
        return runPorts();
    case CtlOptions::Action::Monitor:
        return runMonitor();
    case CtlOptions::Action::Diagnose:
        return runDiagnose();
    case CtlOptions::Action::Command:
        return runCommands();
    }
    // Reached only if `action` holds a value outside the enum.
    return kExitUsage;
}

void CtlProgram::print(const QString &line)
{
    std::fputs(line.toUtf8().constData(), m_out);
    std::fputc('\n', m_out);
    std::fflush(m_out); // a script reading a pipe sees each line as it happens
}

// Messages for people go to the error stream, so they do not mix with the lines a script reads
// from the output.
void CtlProgram::fail(const QString &message)
{
    std::fprintf(m_err, "motor485ctl: %s\n", message.toUtf8().constData());
    std::fflush(m_err);
}

// A link to the device or server the options name (else the remembered
// port); returns what it will open: a path, a URL, or empty for a number that
// names nothing.
QString CtlProgram::makeLink()
{
    m_link = std::make_unique<SerialLink>();
    // Connected before anyone can start the link, so the reason for a loss is already in m_lost
    // when reportLost() or runDiagnose() needs it.
    connect(m_link.get(), &SerialLink::lost, this,
            [this](const LineFailure &failure) { m_lost = failure; });
    m_link->setEchoSetting(m_options.echo);
    // A device wins over a port number, and a port given as an option wins over the remembered
    // one.
    if (!m_options.device.isEmpty()) {
        m_link->setDevice(m_options.device);
        m_line = m_options.device;
    } else {
        m_link->setPortNumber(m_options.port ? *m_options.port : rememberedPort());
        m_line = deviceForPort(m_link->portNumber(), portNamingFromEnvironment());
    }
    return m_line;
}

bool CtlProgram::openLink()
{
    const QString device = makeLink();
    QString name = withoutPassword(device);
    if (m_options.device.isEmpty()) {
        name = QStringLiteral("port %1").arg(m_link->portNumber());
        if (!device.isEmpty())
            name += QStringLiteral(" (%1)").arg(withoutPassword(device));
    }
    // start() reports success as 1; anything else is a failure, whose reason is then fetched from
    // the link.
    if (m_link->start() == 1)
        return true;
    const LineFailure failure = m_link->startFailure();
    fail(QStringLiteral("%1 cannot be opened: %2").arg(name, englishText(failure)));
    if (m_options.json)
        print(portFailureLine(QStringLiteral("not-opened"), device, failure));
    return false;
}

int CtlProgram::runPorts()
{
    const PortNamingPlaces places = portNamingFromEnvironment();
    if (!m_options.json)
        print(portHeader());
    for (int number = 1; number <= 255; ++number) {
        const QString device = deviceForPort(number, places);
        if (device.isEmpty())
            continue;
        // A fresh link for each number, so no failure carries over from the port before. Each
        // device is really opened and closed again, and the failure is read after stop(), which
        // must leave it in place.
        SerialLink probe;
        probe.setPortNumber(number);
        probe.start();
        probe.stop();
        print(portRow(number, device, probe.startFailure(), m_options.json));
    }
    return kExitOk;
}

int CtlProgram::runDiagnose()
{
    // Up to a second for each answer: far longer than any motor takes.
    constexpr int kWatchMs = 1000;
    DiagnosisReport report;
    report.line = makeLink();
    report.portNumber = m_link->portNumber();
    report.server = LineUrl::looksLikeUrl(report.line);
    if (!report.server)
        report.identity = identifyLine(report.line);

    // Stands until a probe proves otherwise; a line that cannot be opened or goes away turns it
    // into kExitPort.
    int status = kExitNoReply;
    if (m_link->start() != 1) {
        report.verdict = judgeStartFailure(m_link->startFailure());
        status = kExitPort;
    } else {
        StringStore addressText(m_options.address);
        const DeviceAddress asked = encodeAddressText(addressText);
        // Formatted back from the encoded bytes, so the verdict compares the address as the frame
        // carried it, not as it was typed.
        const QString askedText = formatAddressBytes(asked[0], asked[1], asked[2]);
        auto frameOf = [](const CommandFrame &frame) {
            return QByteArray(reinterpret_cast<const char *>(frame.bytes.data()),
                              kCommandFrameBytes);
        };
        report.probes.emplace_back(
            QStringLiteral("read-position"),
            probeLine(*m_link, frameOf(buildCommandFrame(asked, CommandCode::ReadPosition, 1, 2)),
                      kWatchMs));
        if (m_link->isOpen())
            report.probes.emplace_back(
                QStringLiteral("read-address"),
                probeLine(*m_link,
                          frameOf(buildCommandFrame({0, 0, 0}, CommandCode::ReadAddress, 1, 2)),
                          kWatchMs));
        // What came before a line went says nothing of the motor.
        if (!m_link->isOpen()) {
            report.verdict = judgeLostLine(m_lost, report.server);
            status = kExitPort;
        } else {
            // Both probes are present here: the second is skipped only when the link has closed,
            // and that case was handled above. So front() and back() are two different results.
            report.verdict =
                judgeLine(askedText, report.probes.front().second, report.probes.back().second);
            status = report.verdict.verdict == u"ok" ? kExitReply : kExitNoReply;
        }
    }
    m_link->stop();
    // Added after the verdict is settled, because each branch above assigns a whole new verdict
    // and would wipe it out. A timer of 16 ms gets the advice, one of 1 ms does not; it applies
    // even when the line did not open.
    if (report.identity.latencyMs && *report.identity.latencyMs > 1)
        report.verdict.advice
            << QStringLiteral("the adapter holds received bytes for %1 ms: as root, echo 1 > %2 "
                              "(until it is plugged in again)")
                   .arg(*report.identity.latencyMs)
                   .arg(report.identity.latencyFile);
    for (const QString &line : diagnosisLines(report, m_options.json))
        print(line);
    return status;
}

int CtlProgram::runMonitor()
{
    if (!openLink())
        return kExitPort;
    SignalBridge interrupts{SIGINT, SIGTERM};
    BusMonitor monitor(*m_link, m_options.json, [this](const QString &line) { print(line); });
    int status = kExitOk;
    connect(&interrupts, &SignalBridge::caught, this, [] { QCoreApplication::exit(kExitOk); });
    // The link closes itself when its device or server goes away.
    QTimer watch;
    // Polls every 200 ms, so a loss ends the monitor with up to about that much delay.
    connect(&watch, &QTimer::timeout, this, [this] {
        if (!m_link->isOpen())
            QCoreApplication::exit(kExitPort);
    });
    watch.start(200);
    status = QCoreApplication::exec();
    // Must come before the summary is printed, as pieces still held are printed here and belong in
    // its counts.
    monitor.flush();
    if (status == kExitPort)
        reportLost();
    print(monitorSummaryLine(monitor.summary(), m_options.json));
    return status;
}

int CtlProgram::runCommands()
{
    if (!openLink())
        return kExitPort;
    SignalBridge interrupts{SIGINT, SIGTERM};
    connect(&interrupts, &SignalBridge::caught, this, &CtlProgram::onInterrupted);

    CommandRequest request;
    request.code = m_options.code;
    request.address = m_options.address;
    request.channel = m_options.channel;
    request.count = m_options.count;
    request.timeoutMs = m_options.timeoutMs;
    request.retries = m_options.retries;
    m_runner = new CommandRunner(*m_link, request, this);
    connect(m_runner, &CommandRunner::finished, this, &CtlProgram::onCommandFinished);
    // Bytes that no command waits for are reported, never dropped unseen.
    connect(m_link.get(), &SerialLink::byteReceived, this, [this](quint8 byte) {
        if (m_runner->isRunning())
            return;
        m_stray.push_back(byte);
        // A line that keeps talking is reported in lines of this many.
        if (m_stray.size() >= kStrayLineBytes)
            flushStray();
    });

    // Starts the first command from within the event loop. Were it started before exec(), a
    // command that failed at once would call exit() with no loop running, and that call would be
    // lost.
    QTimer::singleShot(0, this, &CtlProgram::nextCommand);
    const int status = QCoreApplication::exec();
    // Before the summary, because a last stray line still adds to the rejected count.
    flushStray();
    if (m_linkLost)
        reportLost();
    // A single command without a repeat option prints just its own line, unless it was
    // interrupted.
    if (m_options.repeatGiven || m_summary.interrupted)
        print(summaryLine(m_summary, m_options.json));
    return status;
}

void CtlProgram::reportLost()
{
    // When the link closed without reporting a reason, a plain loss of m_line stands in for it.
    LineFailure failure = m_lost;
    if (!failure.isFailure())
        failure = LineFailure::of(LineFailure::Kind::DeviceLost, m_line);
    fail(QStringLiteral("the port closed: %1").arg(englishText(failure)));
    if (m_options.json)
        print(portFailureLine(QStringLiteral("lost"), m_line, failure));
}

void CtlProgram::flushStray()
{
    if (m_stray.empty())
        return;
    print(strayLine(m_stray, m_options.json));
    // Counts lines, not bytes: 5000 stray bytes in one pause come out as lines of 4096 and 904 and
    // add 2.
    m_summary.rejected += 1;
    m_stray.clear();
}

void CtlProgram::nextCommand()
{
    // A start already scheduled by a timer can still fire after end(), before the loop has
    // returned.
    if (m_ending)
        return;
    flushStray();
    ++m_sent;
    m_runner->start();
}

void CtlProgram::onCommandFinished(const CommandOutcome &outcome)
{
    print(commandLine(m_options.word, outcome, m_options.json));
    if (outcome.end == CommandOutcome::End::Interrupted) {
        m_summary.interrupted = true;
        // The interrupted command is not counted. Success needs at least one finished command and
        // a reply to each finished one, so an interrupt during the very first command gives
        // kExitNoReply.
        end(m_summary.commands > 0 && m_summary.replied == m_summary.commands ? kExitReply
                                                                              : kExitNoReply);
        return;
    }
    ++m_summary.commands;
    m_summary.retries += outcome.tries - 1;
    m_summary.rejected += int(outcome.rejected.size()) + outcome.rejectedNotKept;
    if (outcome.end == CommandOutcome::End::Reply) {
        ++m_summary.replied;
        m_summary.roundTripsMs.push_back(outcome.roundTripMs);
    }
    // Both conditions are needed: if the link is still open, the command merely counts as one
    // without a reply and the run goes on.
    if ((outcome.end == CommandOutcome::End::NotSent ||
         outcome.end == CommandOutcome::End::LineLost) &&
        !m_link->isOpen()) {
        m_linkLost = true;
        end(kExitPort);
        return;
    }
    // m_sent counts starts. With a repeat of 3 it is 3 when the third command finishes, and the
    // run ends; a repeat of 0 never ends it here.
    const bool more = m_options.repeat == 0 || m_sent < m_options.repeat;
    if (more) {
        // The interval runs from the end of one command to the start of the next, so slow replies
        // stretch the cycle.
        QTimer::singleShot(m_options.intervalMs, this, &CtlProgram::nextCommand);
        return;
    }
    end(m_summary.replied == m_summary.commands ? kExitReply : kExitNoReply);
}

void CtlProgram::onInterrupted()
{
    // A second signal while the program is ending changes nothing.
    if (m_ending)
        return;
    if (m_runner->isRunning()) {
        m_runner->interrupt(); // its line, then the end
        return;
    }
    // Between two commands the runner has nothing to report, so the run is closed here by the same
    // rule as in onCommandFinished().
    m_summary.interrupted = true;
    end(m_summary.commands > 0 && m_summary.replied == m_summary.commands ? kExitReply
                                                                          : kExitNoReply);
}

void CtlProgram::end(int status)
{
    // Set first, since exit() only asks the loop to return and handlers may still run until it
    // does.
    m_ending = true;
    QCoreApplication::exit(status);
}
