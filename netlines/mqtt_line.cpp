#include "netlines/mqtt_line.h"

#include "mqtt/mqtt_client.h"
#include "netlines/secret_file.h"
#include "serial/line_url.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostInfo>
#include <QJsonDocument>
#include <QUuid>
#include <utility>

using Kind = LineFailure::Kind;
using TlsFile = LineFailure::TlsFile;

namespace {

// A password's file holds it on its first line.
constexpr qint64 kMaxPasswordBytes = 4096;

LineFailure fileFailure(Kind kind, const QString &path, TlsFile file, const QString &detail = {})
{
    LineFailure failure = LineFailure::of(kind, path, detail);
    failure.tlsFile = file;
    return failure;
}

QJsonObject jsonOf(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

bool isOnline(const QJsonObject &state)
{
    return state.value(QStringLiteral("state")).toString() == u"online";
}

// "03 02 01 11 02 19" as the gateway writes the bytes.
QByteArray bytesOf(const QString &hex)
{
    return QByteArray::fromHex(hex.toLatin1());
}

} // namespace

MqttLine::MqttLine(QObject *parent) : SerialLine(parent)
{
    m_outLimit.setSingleShot(true);
    connect(&m_outLimit, &QTimer::timeout, this, [this] {
        LineFailure never = LineFailure::of(
            Kind::GatewayRefused, m_url.broker(),
            QStringLiteral("expired: the frame was still queued %1 s after it was sent, past "
                           "its deadline; it is never written")
                .arg(double(m_sincePublish.elapsed()) / 1000.0, 0, 'f', 1));
        never.bus = m_url.bus;
        lose(never);
    });
}

MqttLine::~MqttLine()
{
    close();
}

bool MqttLine::fail(const LineFailure &failure)
{
    m_failure = failure;
    dropClient();
    return false;
}

void MqttLine::dropClient()
{
    m_open = false;
    m_losing = false;
    if (!m_client)
        return;
    m_client->disconnect(this);
    if (m_client->isConnected())
        m_client->disconnectCleanly(kCloseLimitMs);
    // Later: this may run inside one of the client's own signals.
    m_client->deleteLater();
    m_client = nullptr;
}

void MqttLine::close()
{
    m_outLimit.stop();
    dropClient();
    m_gathering.clear();
    m_received.clear();
    m_lastFrame.clear();
    m_sentCorrelations.clear();
}

bool MqttLine::open(const QString &device, const LineSettings &, const QDeadlineTimer &deadline)
{
    close();
    m_failure = {};
    const std::optional<MqttUrl> url = MqttUrl::parse(device);
    if (!url) {
        // Told without the password someone may have put in it.
        return fail(LineFailure::of(Kind::BadUrl, withoutPassword(device)));
    }
    m_url = *url;
    // The files are checked before anything goes on the network.
    QString password;
    if (!readSecrets(password) || !connectBroker(password, deadline))
        return false;

    // The retained states come right after their subscriptions; a message of
    // our own, sent behind them to our own reply topic, says they all have.
    m_bridgeState.reset();
    m_busState.reset();
    m_ready = false;
    m_readyMark = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
    m_client->subscribe(m_url.topic(QStringLiteral("bridge/state")));
    m_client->subscribe(m_url.topic(m_url.bus + QStringLiteral("/state")));
    m_client->subscribe(m_replyTopic);
    // MQTT 3.1.1 has no response topic: the answers to everyone's frames come
    // on one topic, ours told by the frame.
    if (m_client->protocolVersion() != 5)
        m_client->subscribe(m_url.topic(m_url.bus + QStringLiteral("/frames/response")));
    m_client->publish(m_replyTopic, m_readyMark, false);
    if (!m_client->runUntil([this] { return m_ready || m_failure.isFailure(); }, deadline) ||
        m_failure.isFailure())
        return fail(m_failure.isFailure() ? m_failure
                                          : LineFailure::of(Kind::BrokerUnreachable, m_url.broker(),
                                                            QStringLiteral("no answer in time")));
    if (const std::optional<LineFailure> fault = gatewayFault())
        return fail(*fault);
    m_open = true;
    return true;
}

// The files the address names: each there, and a password or key only its
// owner may read. libmosquitto reads the TLS files itself when it connects.
bool MqttLine::readSecrets(QString &password)
{
    const std::pair<const QString *, TlsFile> files[] = {{&m_url.passwordFile, TlsFile::Password},
                                                         {&m_url.caFile, TlsFile::Ca},
                                                         {&m_url.certFile, TlsFile::Certificate},
                                                         {&m_url.keyFile, TlsFile::Key}};
    for (const auto &[path, role] : files) {
        if (path->isEmpty())
            continue;
        if (!QFile::exists(*path))
            return fail(fileFailure(Kind::TlsFileMissing, *path, role));
        if (role == TlsFile::Password || role == TlsFile::Key)
            if (const QString mode = modeOpenToOthers(*path); !mode.isEmpty())
                return fail(fileFailure(Kind::KeyReadableByOthers, *path, role, mode));
        QFile file(*path);
        if (!file.open(QIODevice::ReadOnly))
            return fail(fileFailure(Kind::TlsFileUnreadable, *path, role));
        if (role == TlsFile::Password)
            password = QString::fromUtf8(file.read(kMaxPasswordBytes).split('\n').front());
    }
    return true;
}

bool MqttLine::connectBroker(const QString &password, const QDeadlineTimer &deadline)
{
    MqttSettings settings;
    settings.host = m_url.host;
    settings.port = m_url.port;
    settings.user = m_url.user;
    settings.password = password;
    settings.tls = m_url.tls;
    settings.ca = m_url.caFile;
    settings.cert = m_url.certFile;
    settings.key = m_url.keyFile;
    settings.reconnect = false;
    // Unique, so that two windows on one bus do not take each other's session.
    m_clientId = QStringLiteral("motor485-line-%1-%2-%3")
                     .arg(QHostInfo::localHostName())
                     .arg(QCoreApplication::applicationPid())
                     .arg(QUuid::createUuid().toString(QUuid::Id128).left(8));
    settings.clientId = m_clientId;
    // Under the user's name, so that an ACL pattern (%u) lets each user read
    // only its own answers.
    const QString owner = m_url.user.isEmpty() ? QStringLiteral("anonymous") : m_url.user;
    m_replyTopic = m_url.topic(m_url.bus + QStringLiteral("/frames/reply/") + owner + u'/' +
                               m_clientId);
    m_client = new MqttClient(settings, this);
    connect(m_client, &MqttClient::messageReceived, this, &MqttLine::onMessage);
    connect(m_client, &MqttClient::connectionLost, this, &MqttLine::onConnectionLost);
    // The user got in but may not use the bus's topics: the broker's access
    // rules, not a missing gateway.
    connect(m_client, &MqttClient::refused, this, [this](const QString &why) {
        lose(LineFailure::of(Kind::NotAuthorised, m_url.broker(), why));
    });
    m_client->connectToBroker();
    if (m_client->runUntil([this] { return m_client->isConnected(); }, deadline))
        return true;
    if (!m_failure.isFailure())
        return fail(LineFailure::of(Kind::BrokerUnreachable, m_url.broker(),
                                    QStringLiteral("no answer in time")));
    return fail(m_failure);
}

// What keeps the bus from serving, by the states the gateway retains.
std::optional<LineFailure> MqttLine::gatewayFault() const
{
    if (!m_bridgeState || !isOnline(*m_bridgeState))
        return LineFailure::of(Kind::GatewayOffline, m_url.broker(),
                               m_url.topic(QStringLiteral("#")));
    // A bus state is trusted only from the gateway online now: one that a
    // gateway before it left (it names another instance) is no bus of this one.
    const QString instance = m_bridgeState->value(QStringLiteral("instance")).toString();
    const QString busInstance =
        m_busState ? m_busState->value(QStringLiteral("instance")).toString() : QString();
    if (!m_busState || (!instance.isEmpty() && !busInstance.isEmpty() && busInstance != instance))
        return LineFailure::of(Kind::BusUnknown, m_url.broker(), m_url.bus);
    // A bus the gateway closed itself, with no line failure to name, went
    // with the gateway's clean stop: its bridge state follows.
    if (!isOnline(*m_busState) && !m_busState->contains(QStringLiteral("failure")))
        return LineFailure::of(Kind::GatewayOffline, m_url.broker(),
                               m_url.topic(QStringLiteral("#")));
    if (!isOnline(*m_busState)) {
        LineFailure failure =
            LineFailure::of(Kind::BusOffline, m_url.broker(),
                            m_busState->value(QStringLiteral("reason")).toString());
        failure.bus = m_url.bus;
        return failure;
    }
    return std::nullopt;
}

void MqttLine::onConnectionLost(const QString &why)
{
    const Kind kind =
        m_client && m_client->refusedLogin() ? Kind::NotAuthorised : Kind::BrokerUnreachable;
    lose(LineFailure::of(kind, m_url.broker(), why));
}

void MqttLine::onMessage(const MqttMessage &message)
{
    if (message.topic == m_url.topic(QStringLiteral("bridge/state"))) {
        m_bridgeState = jsonOf(message.payload);
    } else if (message.topic == m_url.topic(m_url.bus + QStringLiteral("/state"))) {
        m_busState = jsonOf(message.payload);
    } else if (message.topic == m_replyTopic && message.payload == m_readyMark) {
        m_ready = true;
        return;
    } else {
        const QJsonObject answer = jsonOf(message.payload);
        // Under 3.1.1 everyone's answers come here: ours repeats our frame.
        // Under MQTT 5 ours carries the correlation data of a frame we sent.
        if (message.topic == m_replyTopic) {
            if (message.correlationData.isEmpty() ||
                !m_sentCorrelations.contains(message.correlationData))
                return;
        } else if (bytesOf(answer.value(QStringLiteral("frame")).toString()) != m_lastFrame) {
            return;
        }
        if (!m_open)
            return;
        const QString status = answer.value(QStringLiteral("status")).toString();
        if (status == u"queued" || status == u"out")
            return onNotice(message.correlationData, answer);
        // A refused frame never reached the bus: the wait for its reply ends
        // now, with the gateway's words (a full queue, the bus offline, ...).
        if (status != u"ok") {
            LineFailure refused =
                LineFailure::of(Kind::GatewayRefused, m_url.broker(),
                                answer.value(QStringLiteral("error")).toString().left(300));
            refused.bus = m_url.bus;
            lose(refused);
            return;
        }
        const QByteArray bytes = bytesOf(answer.value(QStringLiteral("received")).toString());
        if (bytes.isEmpty())
            return;
        m_received += bytes;
        // From the event loop: never from inside libmosquitto's own call.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_open)
                    notifyReadable();
            },
            Qt::QueuedConnection);
        return;
    }
    if (m_open)
        if (const std::optional<LineFailure> fault = gatewayFault())
            lose(*fault);
}

// The gateway tells where the last frame is: queued behind other clients'
// (its wait for a reply does not run meanwhile, but the frame must go out
// before its deadline), or out on the bus now. Notices for earlier frames are
// old news.
void MqttLine::onNotice(const QByteArray &correlation, const QJsonObject &notice)
{
    if (m_sentCorrelations.isEmpty() || correlation != m_sentCorrelations.last())
        return;
    if (notice.value(QStringLiteral("status")).toString() == u"queued") {
        if (m_outLimit.isActive())
            return;
        const qint64 left = frameExpiryS() * 1000 + kOutMarginMs - m_sincePublish.elapsed();
        m_outLimit.start(int(std::clamp<qint64>(left, 0, 24 * 3600 * 1000)));
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (m_open)
                    notifyFrameQueued();
            },
            Qt::QueuedConnection);
        return;
    }
    m_outLimit.stop();
    // Bounded: whatever the gateway says, no more than the frame's own life.
    const qint64 queuedMs =
        std::clamp<qint64>(notice.value(QStringLiteral("queued_ms")).toInteger(), 0,
                           frameExpiryS() * 1000 + kOutMarginMs);
    QMetaObject::invokeMethod(
        this,
        [this, queuedMs] {
            if (m_open)
                notifyFrameOut(queuedMs);
        },
        Qt::QueuedConnection);
}

// While opening, the failure is open()'s to report. Once open, the link
// hears of it from the event loop, never from inside libmosquitto's call,
// and closes the line itself; until then nothing more is written.
void MqttLine::lose(const LineFailure &failure)
{
    if (m_losing)
        return;
    m_failure = failure;
    if (!m_open)
        return;
    m_losing = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_open)
                notifyFailed();
        },
        Qt::QueuedConnection);
}

qint64 MqttLine::queuedOutput()
{
    if (!m_open || m_losing)
        return -1;
    return m_client->hasUnsent() ? 1 : 0;
}

bool MqttLine::discard(bool)
{
    m_received.clear();
    return m_open;
}

bool MqttLine::put(std::uint8_t byte, const QDeadlineTimer &)
{
    if (!m_open || m_losing)
        return false;
    if (!m_gathering.isEmpty() && m_sinceByte.elapsed() > kFrameGapMs)
        m_gathering.clear();
    m_gathering.append(char(byte));
    m_sinceByte.start();
    if (m_gathering.size() < 7)
        return true;
    m_lastFrame = std::exchange(m_gathering, QByteArray());
    m_outLimit.stop(); // a new frame: the one before is no longer waited for
    m_sincePublish.start();
    QByteArray correlation;
    qint64 expiryS = 0;
    if (m_client->protocolVersion() == 5) {
        // Worth running only while its writer still waits for it.
        expiryS = frameExpiryS();
        correlation = QUuid::createUuid().toRfc4122();
        m_sentCorrelations.append(correlation);
        if (m_sentCorrelations.size() > kRememberedFrames)
            m_sentCorrelations.removeFirst();
    }
    return m_client->publish(m_url.topic(m_url.bus + QStringLiteral("/frames/in")), m_lastFrame,
                             false, correlation, m_replyTopic, expiryS);
}

bool MqttLine::awaitOutput(const QDeadlineTimer &deadline)
{
    if (!m_open)
        return false;
    QDeadlineTimer step(std::min<qint64>(deadline.remainingTime(), 50));
    m_client->runUntil([this] { return !m_client->hasUnsent(); }, step);
    return m_open && !m_losing;
}

QByteArray MqttLine::read()
{
    return std::exchange(m_received, QByteArray());
}
