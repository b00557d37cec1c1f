#include "gateway/gateway_bus.h"

#include "gateway/bus_failure.h"
#include "protocol/reply_match.h"
#include "serial/line_url.h"
#include "serial/port_naming.h"
#include "serial/serial_link.h"

#include <algorithm>

namespace {

// A port number as the window numbers ports: 1 to 255; anything else is a
// device path or a serial server's URL.
std::optional<int> portNumberOf(const QString &line)
{
    bool ok = false;
    const int n = line.toInt(&ok);
    if (ok && n >= 1 && n <= 255 && !line.startsWith(u'+'))
        return n;
    return std::nullopt;
}

// The serial server a bus's line names, directly or through a port's pin.
std::optional<LineUrl> serverOf(const QString &line)
{
    const std::optional<int> n = portNumberOf(line);
    const QString device = n ? deviceForPort(*n, portNamingFromEnvironment()) : line;
    return LineUrl::looksLikeUrl(device) ? LineUrl::parse(device) : std::nullopt;
}

} // namespace

void aimLink(SerialLink &link, const QString &line)
{
    if (const std::optional<int> n = portNumberOf(line))
        link.setPortNumber(*n);
    else
        link.setDevice(line);
}

GatewayBus::GatewayBus(const BusConfig &config, QObject *parent)
    : QObject(parent), m_config(config),
      m_link(std::make_unique<SerialLink>()),
      m_queue(config.queue, config.queue * kLanesPerBus)
{
    m_expiry.setSingleShot(true);
    connect(&m_expiry, &QTimer::timeout, this, &GatewayBus::answerExpired);
    aimLink(*m_link, m_config.line);
    if (m_config.traffic) {
        m_traffic = std::make_unique<TrafficLog>(static_cast<TrafficSink &>(*this));
        m_link->setTrafficObserver(m_traffic.get());
    }
    connect(m_link.get(), &SerialLink::lost, this,
            [this](const LineFailure &failure) { goOffline(busFailure(*m_link, failure)); });
    m_reopen.setSingleShot(true);
    connect(&m_reopen, &QTimer::timeout, this, &GatewayBus::tryOpen);
    m_probeLimit.setSingleShot(true);
    connect(&m_probeLimit, &QTimer::timeout, this, [this] { onServerProbed(false); });
    connect(&m_poll, &QTimer::timeout, this, &GatewayBus::onPollTick);
}

GatewayBus::~GatewayBus()
{
    // The runner refers to the link: it goes first. What the link and the
    // log still say on their way out is no one's business any more.
    blockSignals(true);
    delete m_probe;
    m_probe = nullptr;
    delete m_runner;
    m_runner = nullptr;
    delete m_turn;
    m_turn = nullptr;
    m_link.reset();
    m_traffic.reset();
}

void GatewayBus::append(std::string line)
{
    emit trafficLine(QString::fromStdString(line));
}

QString GatewayBus::lineText() const
{
    return withoutPassword(m_config.line);
}

void GatewayBus::open()
{
    m_closed = false;
    tryOpen();
}

void GatewayBus::close(const QString &why)
{
    m_closed = true;
    m_reopen.stop();
    m_probeLimit.stop();
    if (m_probe) {
        m_probe->disconnect(this);
        m_probe->abort();
        m_probe->deleteLater();
        m_probe = nullptr;
    }
    m_poll.stop();
    failAll(why);
    m_link->stop();
    m_hasState = true;
    m_online = false;
    m_offlineReason = why;
    m_failure = LineFailure();
    emit stateChanged();
}

void GatewayBus::tryOpen()
{
    if (m_closed || m_probe)
        return;
    const std::optional<LineUrl> server = serverOf(m_config.line);
    if (!server) {
        openNow();
        return;
    }
    // Only whether something accepts: the line itself connects again and
    // finds out the rest, and what went wrong, quickly.
    m_probedServer = server->server();
    m_probe = new QTcpSocket(this);
    connect(m_probe, &QTcpSocket::connected, this, [this] { onServerProbed(true); });
    connect(m_probe, &QTcpSocket::errorOccurred, this, [this] { onServerProbed(true); });
    m_probeLimit.start(SerialLink::kStartLimitMs);
    m_probe->connectToHost(server->host, server->port);
}

// `answered`: the server accepted or turned us away; else it said nothing
// within the start's own limit, which is what the line would have reported.
void GatewayBus::onServerProbed(bool answered)
{
    if (!m_probe)
        return;
    m_probeLimit.stop();
    // Deleted later: this runs inside the probe's own signal.
    m_probe->disconnect(this);
    m_probe->abort();
    m_probe->deleteLater();
    m_probe = nullptr;
    if (answered) {
        openNow();
        return;
    }
    notOpened(LineFailure::of(LineFailure::Kind::ConnectTimeout, m_probedServer));
}

// Offline until the next try; the same failure again is not told again.
void GatewayBus::notOpened(const LineFailure &failure)
{
    m_hasState = true;
    const QString reason = busFailureText(failure);
    const bool changed = m_online || reason != m_offlineReason;
    m_online = false;
    m_offlineReason = reason;
    m_failure = failure;
    m_reopen.start(kReopenMs);
    if (changed)
        emit stateChanged();
}

void GatewayBus::openNow()
{
    if (m_closed)
        return;
    if (m_link->start() != 1) {
        notOpened(busFailure(*m_link));
        return;
    }
    m_hasState = true;
    m_online = true;
    m_offlineReason.clear();
    m_failure = LineFailure();
    if (m_config.pollMs > 0 && !m_config.motors.isEmpty())
        m_poll.start(m_config.pollMs);
    emit stateChanged();
    startNext();
}

void GatewayBus::goOffline(const LineFailure &failure)
{
    if (!m_online)
        return;
    const QString reason = busFailureText(failure);
    m_online = false;
    m_offlineReason = reason;
    m_failure = failure;
    m_poll.stop();
    failAll(QStringLiteral("the bus went offline: %1").arg(reason));
    emit stateChanged();
    if (!m_closed)
        m_reopen.start(kReopenMs);
}

void GatewayBus::failAll(const QString &why)
{
    if (busy()) {
        // Its finished() answers the running command, as interrupted.
        m_interruptWhy = why;
        if (m_runner)
            m_runner->interrupt();
        else
            m_turn->interrupt();
    }
    m_expiry.stop();
    for (const GatewayJob &job : m_queue.takeAll()) {
        GatewayAnswer answer;
        answer.error = why;
        if (!job.poll)
            emit answered(job, answer);
    }
}

QString GatewayBus::submit(const GatewayJob &job)
{
    if (!m_online)
        return QStringLiteral("bus %1 is offline: %2").arg(m_config.name, m_offlineReason);
    if (job.deadline.hasExpired())
        return expiredWhy();
    // An idle bus starts the command now: the queue holds only what waits
    // behind a running one, so its size is the configured bound exactly.
    bool laneFull = false;
    const bool startsNow = !busy() && m_queue.isEmpty();
    GatewayJob taken = job;
    taken.serial = ++m_jobsTaken;
    taken.queuedSince.start();
    if (!m_queue.add(taken, &laneFull))
        return laneFull ? QStringLiteral("bus %1's queue is full (%2 commands of this client wait)")
                              .arg(m_config.name)
                              .arg(m_queue.perLane())
                        : QStringLiteral("bus %1's queue is full (%2 commands wait)")
                              .arg(m_config.name)
                              .arg(m_queue.size());
    // The client whose frame has its reply sends its next while the bus is
    // quiet for it: the bus is taken from no one, so it goes at once, as on
    // a line of its own. Another client's frame, or one behind the
    // broadcast that more motors may still answer, waits for the quiet.
    if (m_turn && m_turnAnswered && m_queue.size() == 1 && isOwnNextFrame(job))
        m_turn->endAfterReply();
    startNext();
    if (!startsNow && !(busy() && m_running.serial == taken.serial))
        emit queued(taken);
    watchDeadlines();
    return {};
}

bool GatewayBus::isOwnNextFrame(const GatewayJob &job) const
{
    const auto *frame = reinterpret_cast<const std::uint8_t *>(m_running.frame.constData());
    return !job.frame.isEmpty() && m_running.frame.size() == kCommandFrameBytes &&
           !isBroadcastFrame(frame) && !job.lane.isEmpty() && job.lane == m_running.lane &&
           !job.responseTopic.isEmpty() && job.responseTopic == m_running.responseTopic;
}

QString GatewayBus::expiredWhy()
{
    return QStringLiteral("expired: its deadline passed before the bus was free");
}

// A job whose requester stopped waiting is answered and never written.
void GatewayBus::answerExpired()
{
    for (const GatewayJob &job : m_queue.takeExpired()) {
        GatewayAnswer answer;
        answer.error = expiredWhy();
        if (!job.poll)
            emit answered(job, answer);
    }
    watchDeadlines();
}

void GatewayBus::watchDeadlines()
{
    if (const std::optional<qint64> ms = m_queue.nextDeadlineMs())
        m_expiry.start(int(std::clamp<qint64>(*ms + 1, 0, 24 * 3600 * 1000)));
    else
        m_expiry.stop();
}

namespace {

bool movesMotor(CommandCode code)
{
    switch (code) {
    case CommandCode::Open:
    case CommandCode::Close:
    case CommandCode::FullSpeedOpen:
    case CommandCode::FullSpeedClose:
    case CommandCode::Proportional:
        return true;
    case CommandCode::Stop:
    case CommandCode::ReadPosition:
    case CommandCode::ReadAddress:
    case CommandCode::Pair:
        return false;
    }
    return true;
}

} // namespace

void GatewayBus::startNext()
{
    if (busy() || !m_online || m_queue.isEmpty())
        return;
    // Never one whose requester has stopped waiting.
    answerExpired();
    std::optional<GatewayJob> next = m_queue.takeNext();
    if (!next)
        return;
    m_running = std::move(*next);
    if (!m_running.poll)
        emit wentOut(m_running, m_running.queuedSince.isValid() ? m_running.queuedSince.elapsed() : 0);
    if (!m_running.frame.isEmpty()) {
        // The client retries by itself, as it would on a line of its own.
        m_turn = new FrameTurn(*m_link, m_running.frame, m_config.timeoutMs, this);
        connect(m_turn, &FrameTurn::finished, this, &GatewayBus::onTurnFinished);
        connect(m_turn, &FrameTurn::replied, this, &GatewayBus::onTurnReplied);
        m_turnAnswered = false;
        m_turn->start();
        return;
    }
    CommandRequest request;
    request.code = m_running.code;
    request.address = m_running.address;
    request.channel = m_running.channel;
    request.count = m_running.count;
    request.timeoutMs = m_config.timeoutMs;
    // A command that moves the motor is written once: when its reply is lost
    // it has moved all the same, and a second try would move it again. The
    // requester sees the failure and decides.
    request.retries = movesMotor(m_running.code) ? 0 : m_config.retries;
    m_runner = new CommandRunner(*m_link, request, this);
    connect(m_runner, &CommandRunner::finished, this, &GatewayBus::onFinished);
    m_runner->start();
}

void GatewayBus::onFinished(const CommandOutcome &outcome)
{
    GatewayAnswer answer;
    answer.tries = outcome.tries;
    switch (outcome.end) {
    case CommandOutcome::End::Reply:
        answer.ok = true;
        answer.reply = outcome.reply;
        break;
    case CommandOutcome::End::NoReply:
    case CommandOutcome::End::SeveralAnswers:
        answer.error = QStringLiteral("no valid reply after %1 tries").arg(outcome.tries);
        break;
    case CommandOutcome::End::NotSent:
    case CommandOutcome::End::LineLost:
        answer.error = notSentWhy();
        break;
    case CommandOutcome::End::Interrupted:
        answer.error = m_interruptWhy;
        break;
    }
    m_runner->deleteLater();
    m_runner = nullptr;
    const GatewayJob job = m_running;
    // A poll's reply still tells the motor's retained state its position.
    if (!job.poll || answer.ok)
        emit answered(job, answer);
    afterJob(outcome.end == CommandOutcome::End::NotSent ||
             outcome.end == CommandOutcome::End::LineLost);
}

// The client gets its reply now; the bus stays its until the turn ends.
void GatewayBus::onTurnReplied(const QByteArray &received)
{
    GatewayAnswer answer;
    answer.ok = true;
    answer.tries = 1;
    answer.received = received;
    m_turnAnswered = true;
    emit answered(m_running, answer);
}

void GatewayBus::onTurnFinished(const FrameTurnOutcome &outcome)
{
    if (m_turnAnswered) {
        m_turn->deleteLater();
        m_turn = nullptr;
        m_turnAnswered = false;
        const GatewayJob job = m_running;
        const QByteArray later = outcome.received.mid(outcome.handedOn);
        if (!later.isEmpty())
            emit moreReceived(job, later);
        afterJob(false);
        return;
    }
    GatewayAnswer answer;
    answer.tries = 1;
    answer.received = outcome.received;
    switch (outcome.end) {
    case FrameTurnOutcome::End::Done:
        answer.ok = true;
        break;
    case FrameTurnOutcome::End::NotSent:
        answer.error = notSentWhy();
        break;
    case FrameTurnOutcome::End::Interrupted:
        answer.error = m_interruptWhy;
        break;
    }
    m_turn->deleteLater();
    m_turn = nullptr;
    const GatewayJob job = m_running;
    emit answered(job, answer);
    afterJob(outcome.end == FrameTurnOutcome::End::NotSent);
}

QString GatewayBus::notSentWhy() const
{
    return m_link->isOpen() ? QStringLiteral("the frame could not be written")
                            : QStringLiteral("the line failed: %1")
                                  .arg(busFailureText(busFailure(*m_link, m_failure)));
}

// The next job, from the event loop; or, when the job could not be written
// because the line went, the bus goes offline.
void GatewayBus::afterJob(bool notSent)
{
    if (notSent && !m_link->isOpen())
        goOffline(busFailure(*m_link, m_failure));
    else
        QTimer::singleShot(0, this, &GatewayBus::startNext);
}

// Each configured motor's position, when nothing of the same poll is waiting.
void GatewayBus::onPollTick()
{
    if (m_queue.contains([](const GatewayJob &queued) { return queued.poll; }))
        return;
    for (const MotorConfig &motor : std::as_const(m_config.motors)) {
        GatewayJob job;
        job.motor = motor.name;
        job.address = motor.address;
        job.word = QStringLiteral("read-position");
        job.code = CommandCode::ReadPosition;
        job.channel = QString::fromUtf16(kStartChannelText);
        job.count = QString::fromUtf16(kStartCountText);
        job.poll = true;
        job.lane = QStringLiteral("poll"); // a lane of its own, beside the clients'
        if (!m_queue.add(job))
            return;
    }
    if (!busy())
        startNext();
}
