#include "ctl/ctl_program.h"

#include "ctl/bus_monitor.h"
#include "ctl/command_runner.h"
#include "ctl/line_diagnosis.h"
#include "posix/signal_bridge.h"
#include "protocol/text_store.h"
#include "serial/line_url.h"
#include "serial/port_file.h"
#include "serial/port_file_place.h"
#include "serial/port_naming.h"
#include "serial/port_selection.h"
#include "serial/serial_link.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <vector>

namespace {

// The port that the window remembers, read as the window reads it; port 1
// when it has none. The file is not created.
int rememberedPort()
{
    const QString path = portFilePath();
    const QString line = QFileInfo::exists(path) ? readPortFileFirstLine(path) : QString();
    return portFromFirstLine(line).number; // 0 opens port 1, as in the window
}

} // namespace

CtlProgram::CtlProgram(CtlOptions options, std::FILE *out, std::FILE *err)
    : m_options(std::move(options)), m_out(out), m_err(err)
{
}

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
    return kExitUsage;
}

void CtlProgram::print(const QString &line)
{
    std::fputs(line.toUtf8().constData(), m_out);
    std::fputc('\n', m_out);
    std::fflush(m_out); // a script reading a pipe sees each line as it happens
}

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
    connect(m_link.get(), &SerialLink::lost, this,
            [this](const QString &reason) { m_lostReason = reason; });
    m_link->setEchoSetting(m_options.echo);
    if (!m_options.device.isEmpty()) {
        m_link->setDevice(m_options.device);
        return m_options.device;
    }
    m_link->setPortNumber(m_options.port ? *m_options.port : rememberedPort());
    return deviceForPort(m_link->portNumber(), portNamingFromEnvironment());
}

bool CtlProgram::openLink()
{
    const QString device = makeLink();
    QString name = device;
    if (m_options.device.isEmpty()) {
        name = QStringLiteral("port %1").arg(m_link->portNumber());
        if (!device.isEmpty())
            name += QStringLiteral(" (%1)").arg(device);
    }
    if (m_link->start() == 1)
        return true;
    fail(QStringLiteral("%1 cannot be opened: %2").arg(name, m_link->startFailureReason()));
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
        SerialLink probe;
        probe.setPortNumber(number);
        const bool opens = probe.start() == 1;
        probe.stop();
        print(portRow(number, device, opens, probe.startFailureReason(), m_options.json));
    }
    return kExitOk;
}

int CtlProgram::runDiagnose()
{
    // Up to a second for each answer: far longer than any motor takes.
    constexpr int kWatchMs = 1000;
    const QString device = makeLink();
    const bool server = LineUrl::looksLikeUrl(device);
    const LineIdentity identity = server ? LineIdentity{} : identifyLine(device);
    QJsonObject report{{"type", "diagnosis"}, {"line", device}};
    QString lineText = device.isEmpty() ? QStringLiteral("port %1: no device").arg(m_link->portNumber())
                                        : device;
    if (server) {
        lineText = QStringLiteral("serial server %1").arg(device);
    } else if (!identity.driver.isEmpty()) {
        report["driver"] = identity.driver;
        lineText += QStringLiteral(" (driver %1").arg(identity.driver);
        if (identity.latencyMs) {
            report["latency_timer_ms"] = *identity.latencyMs;
            lineText += QStringLiteral(", latency timer %1 ms").arg(*identity.latencyMs);
        }
        lineText += u')';
    }

    Diagnosis verdict;
    QJsonArray probes;
    QStringList probeLines;
    int status = kExitNoReply;
    if (m_link->start() != 1) {
        verdict = judgeStartFailure(m_link->startFailureReason());
        status = kExitPort;
    } else {
        StringStore addressText(m_options.address);
        const DeviceAddress asked = encodeAddressText(addressText);
        const QString askedText = formatAddressBytes(asked[0], asked[1], asked[2]);
        auto frameOf = [](const CommandFrame &frame) {
            return QByteArray(reinterpret_cast<const char *>(frame.bytes.data()), kCommandFrameBytes);
        };
        const ProbeResult unicast =
            probeLine(*m_link, frameOf(buildCommandFrame(asked, CommandCode::ReadPosition, 1, 2)),
                      kWatchMs, asked);
        std::vector<std::pair<const char *, ProbeResult>> steps{{"read-position", unicast}};
        if (m_link->isOpen())
            steps.emplace_back(
                "read-address",
                probeLine(*m_link,
                          frameOf(buildCommandFrame({0, 0, 0}, CommandCode::ReadAddress, 1, 2)),
                          kWatchMs, std::nullopt));
        // What came before a line went says nothing of the motor.
        if (!m_link->isOpen()) {
            verdict = judgeLostLine(m_lostReason.isEmpty() ? QStringLiteral("the device went away")
                                                           : m_lostReason,
                                    server);
            status = kExitPort;
        } else {
            verdict = judgeLine(askedText, unicast, steps.back().second);
            status = verdict.verdict == u"ok" ? kExitReply : kExitNoReply;
        }
        for (const auto &[word, probe] : steps) {
            probes.append(QJsonObject{{"command", word},
                                      {"sent", hexText(probe.sent)},
                                      {"echo", hexText(probe.echo)},
                                      {"received", hexText(probe.data)},
                                      {"reply", probe.reply ? QJsonValue(hexText(*probe.reply))
                                                            : QJsonValue(QJsonValue::Null)}});
            QString text =
                QStringLiteral("%1 %2 -> ").arg(QLatin1String(word), hexText(probe.sent));
            text += probe.reply ? QStringLiteral("%1 after %2 ms")
                                      .arg(hexText(*probe.reply))
                                      .arg(probe.replyMs, 0, 'f', 1)
                    : probe.data.isEmpty() ? QStringLiteral("no reply")
                                           : QStringLiteral("no valid reply");
            if (!probe.echo.isEmpty())
                text += QStringLiteral("  (echo %1)").arg(hexText(probe.echo));
            if (!probe.reply && !probe.data.isEmpty())
                text += QStringLiteral("  (bytes %1)").arg(hexText(probe.data));
            probeLines << text;
        }
    }
    m_link->stop();
    if (identity.latencyMs && *identity.latencyMs > 1)
        verdict.advice << QStringLiteral("the adapter holds received bytes for %1 ms: as root, echo 1 > %2 "
                                         "(until it is plugged in again)")
                              .arg(*identity.latencyMs)
                              .arg(identity.latencyFile);

    if (m_options.json) {
        report["verdict"] = verdict.verdict;
        report["summary"] = verdict.summary;
        report["probes"] = probes;
        report["advice"] = QJsonArray::fromStringList(verdict.advice);
        if (!verdict.answeringAddress.isEmpty())
            report["address"] = verdict.answeringAddress;
        if (verdict.replyMs)
            report["reply_ms"] = qRound(*verdict.replyMs * 10) / 10.0;
        if (!verdict.broadcastAddress.isEmpty())
            report["broadcast_address"] = verdict.broadcastAddress;
        if (!verdict.garbledBytes.isEmpty())
            report["bytes"] = hexText(verdict.garbledBytes);
        print(QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact)));
        return status;
    }
    print(QStringLiteral("line: %1").arg(lineText));
    for (const QString &line : probeLines)
        print(line);
    print(QStringLiteral("verdict: %1: %2").arg(verdict.verdict, verdict.summary));
    for (const QString &advice : verdict.advice)
        print(QStringLiteral("advice: %1").arg(advice));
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
    connect(&watch, &QTimer::timeout, this, [this] {
        if (!m_link->isOpen())
            QCoreApplication::exit(kExitPort);
    });
    watch.start(200);
    status = QCoreApplication::exec();
    monitor.flush();
    if (status == kExitPort)
        fail(QStringLiteral("the port closed: %1")
                 .arg(m_lostReason.isEmpty() ? QStringLiteral("the device went away") : m_lostReason));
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
        if (!m_runner->isRunning())
            m_stray.push_back(byte);
    });

    QTimer::singleShot(0, this, &CtlProgram::nextCommand);
    const int status = QCoreApplication::exec();
    flushStray();
    if (m_linkLost)
        fail(QStringLiteral("the port closed: %1")
                 .arg(m_lostReason.isEmpty() ? QStringLiteral("the device went away") : m_lostReason));
    if (m_options.repeatGiven || m_summary.interrupted)
        print(summaryLine(m_summary, m_options.json));
    return status;
}

void CtlProgram::flushStray()
{
    if (m_stray.empty())
        return;
    print(strayLine(m_stray, m_options.json));
    m_summary.rejected += 1;
    m_stray.clear();
}

void CtlProgram::nextCommand()
{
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
        end(m_summary.commands > 0 && m_summary.replied == m_summary.commands ? kExitReply
                                                                              : kExitNoReply);
        return;
    }
    ++m_summary.commands;
    m_summary.retries += outcome.tries - 1;
    m_summary.rejected += int(outcome.rejected.size());
    if (outcome.end == CommandOutcome::End::Reply) {
        ++m_summary.replied;
        m_summary.roundTripsMs.push_back(outcome.roundTripMs);
    }
    if (outcome.end == CommandOutcome::End::NotSent && !m_link->isOpen()) {
        m_linkLost = true;
        end(kExitPort);
        return;
    }
    const bool more = m_options.repeat == 0 || m_sent < m_options.repeat;
    if (more) {
        QTimer::singleShot(m_options.intervalMs, this, &CtlProgram::nextCommand);
        return;
    }
    end(m_summary.replied == m_summary.commands ? kExitReply : kExitNoReply);
}

void CtlProgram::onInterrupted()
{
    if (m_ending)
        return;
    if (m_runner->isRunning()) {
        m_runner->interrupt(); // its line, then the end
        return;
    }
    m_summary.interrupted = true;
    end(m_summary.commands > 0 && m_summary.replied == m_summary.commands ? kExitReply
                                                                          : kExitNoReply);
}

void CtlProgram::end(int status)
{
    m_ending = true;
    QCoreApplication::exit(status);
}
