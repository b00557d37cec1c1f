#include "mqtt/mqtt_client.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <utility>
#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

namespace {

// Where Debian keeps the system's trusted CAs, hashed for OpenSSL.
const char *const kSystemCaFolder = "/etc/ssl/certs";

// poll() on the one socket of a connection: what happened in `revents`;
// -1 on an error or a socket that is not there, else how many are ready.
int pollSocket(int socket, short events, int timeoutMs, short &revents)
{
    revents = 0;
    if (socket < 0) {
        errno = EBADF;
        return -1;
    }
#ifdef Q_OS_WIN
    WSAPOLLFD fd{SOCKET(unsigned(socket)), events, 0};
    const int ready = ::WSAPoll(&fd, 1, timeoutMs);
#else
    pollfd fd{socket, events, 0};
    const int ready = ::poll(&fd, 1, timeoutMs);
#endif
    revents = fd.revents;
    return ready;
}

// mosquitto_lib_init() once per process, before the first client.
void initLibrary()
{
    static const int once = mosquitto_lib_init();
    Q_UNUSED(once);
}

QString errorText(int rc)
{
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(strerror(errno));
    return QString::fromUtf8(mosquitto_strerror(rc));
}

} // namespace

MqttClient::MqttClient(const MqttSettings &settings, QObject *parent)
    : QObject(parent), m_settings(settings), m_misc(this), m_retry(this), m_connectLimit(this)
{
    initLibrary();
    m_mosq = mosquitto_new(m_settings.clientId.toUtf8().constData(), true, this);
    mosquitto_connect_v5_callback_set(m_mosq, &MqttClient::onConnectCallback);
    mosquitto_disconnect_v5_callback_set(m_mosq, &MqttClient::onDisconnectCallback);
    mosquitto_message_v5_callback_set(m_mosq, &MqttClient::onMessageCallback);
    mosquitto_subscribe_v5_callback_set(m_mosq, &MqttClient::onSubscribeCallback);
    mosquitto_publish_v5_callback_set(m_mosq, &MqttClient::onPublishCallback);
    mosquitto_log_callback_set(m_mosq, &MqttClient::onLogCallback);
    m_misc.setInterval(kMiscTickMs);
    connect(&m_misc, &QTimer::timeout, this, &MqttClient::onMiscTick);
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &MqttClient::connectToBroker);
    m_connectLimit.setSingleShot(true);
    connect(&m_connectLimit, &QTimer::timeout, this, [this] {
        if (!m_connected)
            lose(QStringLiteral("no answer from %1:%2 within %3 s")
                     .arg(m_settings.host)
                     .arg(m_settings.port)
                     .arg(kConnectLimitMs / 1000));
    });
}

MqttClient::~MqttClient()
{
    dropSocket();
    mosquitto_destroy(m_mosq);
}

// Options that hold for every connection; set again when the protocol
// version changes.
void MqttClient::configure()
{
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION,
                         m_version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
    // An answer is one small packet that a client waits for: sent at once,
    // not held back until the broker acknowledges the one before.
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (!m_settings.user.isEmpty())
        mosquitto_username_pw_set(
            m_mosq, m_settings.user.toUtf8().constData(),
            m_settings.password.isEmpty() ? nullptr : m_settings.password.toUtf8().constData());
    if (m_settings.tls || !m_settings.ca.isEmpty()) {
        const QByteArray ca = m_settings.ca.toLocal8Bit();
        const QByteArray cert = m_settings.cert.toLocal8Bit();
        const QByteArray key = m_settings.key.toLocal8Bit();
        mosquitto_tls_set(m_mosq, ca.isEmpty() ? nullptr : ca.constData(),
                          ca.isEmpty() ? kSystemCaFolder : nullptr,
                          cert.isEmpty() ? nullptr : cert.constData(),
                          key.isEmpty() ? nullptr : key.constData(), nullptr);
    }
    if (!m_settings.willTopic.isEmpty())
        mosquitto_will_set(m_mosq, m_settings.willTopic.toUtf8().constData(),
                           int(m_settings.willPayload.size()), m_settings.willPayload.constData(),
                           1, true);
}

void MqttClient::connectToBroker()
{
    if (m_stopping)
        return;
    dropSocket();
    m_refusal = 0;
    m_gaveUp = false;
    ++m_attempt;
    configure();
    // The TCP connection completes in the background; its CONNECT waits for
    // the socket to become writable. The host's name is still looked up here.
    const int rc = mosquitto_connect_async(m_mosq, m_settings.host.toUtf8().constData(),
                                           m_settings.port, m_settings.keepaliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(QStringLiteral("cannot connect to %1:%2: %3")
                 .arg(m_settings.host)
                 .arg(m_settings.port)
                 .arg(errorText(rc)));
        return;
    }
    m_connectLimit.start(kConnectLimitMs);
    watchSocket();
}

void MqttClient::watchSocket()
{
    const int fd = mosquitto_socket(m_mosq);
    if (fd < 0)
        return;
    m_read = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(m_read, &QSocketNotifier::activated, this, &MqttClient::onReadable);
    m_write = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    connect(m_write, &QSocketNotifier::activated, this, &MqttClient::onWritable);
    m_misc.start();
    updateWriteInterest();
}

// Before libmosquitto closes the descriptor, or right after: a notifier left
// on a number the next socket reuses would fire for the wrong one.
void MqttClient::dropSocket()
{
    for (QSocketNotifier **n : {&m_read, &m_write})
        if (*n) {
            (*n)->setEnabled(false);
            (*n)->deleteLater();
            *n = nullptr;
        }
    m_misc.stop();
}

void MqttClient::updateWriteInterest()
{
    if (m_write)
        m_write->setEnabled(mosquitto_want_write(m_mosq));
}

// A connection refused after connect() returned (a remote host, or TLS) shows
// as a hang-up that libmosquitto's TLS handshake does not report: left alone,
// the read notifier would fire for ever.
bool MqttClient::hungUpWhileConnecting() const
{
    if (m_connected)
        return false;
    short revents = 0;
    return pollSocket(mosquitto_socket(m_mosq), POLLIN, 0, revents) == 1 &&
           (revents & (POLLHUP | POLLERR));
}

void MqttClient::onReadable()
{
    if (hungUpWhileConnecting()) {
        lose(QStringLiteral("cannot connect to %1:%2: the connection was refused or closed")
                 .arg(m_settings.host)
                 .arg(m_settings.port));
        return;
    }
    const int rc = mosquitto_loop_read(m_mosq, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(QStringLiteral("the connection to the broker ended: %1").arg(errorText(rc)));
        return;
    }
    // What the broker sent is acknowledged at once, not up to 40 ms later in
    // the hope of a packet to carry it. A broker that leaves Nagle's
    // algorithm on (mosquitto does unless set_tcp_nodelay is set) holds its
    // next packet to us, the next command, until that acknowledgement: every
    // command would wait for it. Linux turns this off again by itself.
#ifdef TCP_QUICKACK
    const int quick = 1;
    ::setsockopt(mosquitto_socket(m_mosq), IPPROTO_TCP, TCP_QUICKACK, &quick, sizeof quick);
#endif
    updateWriteInterest();
}

void MqttClient::onWritable()
{
    const int rc = mosquitto_loop_write(m_mosq, 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(QStringLiteral("the connection to the broker ended: %1").arg(errorText(rc)));
        return;
    }
    updateWriteInterest();
}

void MqttClient::onMiscTick()
{
    const int rc = mosquitto_loop_misc(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(QStringLiteral("the broker stopped answering: %1").arg(errorText(rc)));
        return;
    }
    updateWriteInterest();
}

void MqttClient::lose(const QString &lost)
{
    m_connectLimit.stop();
    dropSocket();
    m_connected = false;
    m_unacknowledged.clear();
    const QString detail = std::exchange(m_lastError, QString());
    if (std::exchange(m_fallingBack, false) && !m_stopping) {
        connectToBroker();
        return;
    }
    // The read that sees the broker close after its refusal fails with a
    // protocol error of libmosquitto's; the refusal is what happened.
    const QString why = m_refusal != 0 ? refusalText() : lost;
    // A read error and a refusal may both report the same end.
    if (m_stopping || m_retry.isActive() || m_gaveUp)
        return;
    if (!m_settings.reconnect) {
        m_gaveUp = true;
        emit connectionLost(detail.isEmpty() ? why : why + QStringLiteral(" (") + detail + u')');
        return;
    }
    m_retry.start(m_retryMs);
    m_retryMs = std::min(m_retryMs * 2, kLongestRetryMs);
    emit connectionLost(detail.isEmpty() ? why : why + QStringLiteral(" (") + detail + u')');
}

// libmosquitto says why TLS failed (the certificate, the server's name) only
// in its log.
void MqttClient::onLogCallback(mosquitto *, void *self, int level, const char *text)
{
    if (level == MOSQ_LOG_ERR)
        static_cast<MqttClient *>(self)->m_lastError = QString::fromUtf8(text);
}

void MqttClient::onConnectCallback(mosquitto *, void *self, int rc, int, const mqtt5__property *)
{
    auto *client = static_cast<MqttClient *>(self);
    if (rc == MOSQ_ERR_SUCCESS) {
        client->m_connected = true;
        client->m_connectLimit.stop();
        client->m_retryMs = kFirstRetryMs;
        // What waited goes first: the states published on connected() are newer.
        const QList<Outgoing> waiting = std::exchange(client->m_outbox, {});
        for (const Outgoing &message : waiting)
            client->send(message);
        emit client->connected();
        return;
    }
    client->m_refusal = rc;
    // A 3.1.1 broker answers a version-5 CONNECT with "unacceptable protocol
    // version" (1 in 3.1.1, 132 in 5); the next try speaks 3.1.1.
    if (client->m_version == 5 &&
        (rc == CONNACK_REFUSED_PROTOCOL_VERSION || rc == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION)) {
        client->m_version = 4;
        client->m_fallingBack = true;
    }
    // The broker closes the connection after a refusal; the read that sees
    // it ends this one and schedules the next, or this does.
    const quint64 attempt = client->m_attempt;
    QTimer::singleShot(0, client, [client, attempt] {
        if (client->m_attempt == attempt && !client->m_connected)
            client->lose(client->refusalText());
    });
}

void MqttClient::onDisconnectCallback(mosquitto *, void *self, int, const mqtt5__property *)
{
    static_cast<MqttClient *>(self)->m_connected = false;
}

void MqttClient::onMessageCallback(mosquitto *, void *self, const mosquitto_message *message,
                                   const mqtt5__property *props)
{
    auto *client = static_cast<MqttClient *>(self);
    MqttMessage m;
    m.topic = QString::fromUtf8(message->topic);
    m.payload = QByteArray(static_cast<const char *>(message->payload), message->payloadlen);
    m.retained = message->retain;
    char *responseTopic = nullptr;
    if (mosquitto_property_read_string(props, MQTT_PROP_RESPONSE_TOPIC, &responseTopic, false)) {
        m.responseTopic = QString::fromUtf8(responseTopic);
        free(responseTopic);
    }
    void *correlation = nullptr;
    uint16_t length = 0;
    if (mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &correlation, &length,
                                       false)) {
        m.correlationData = QByteArray(static_cast<const char *>(correlation), length);
        free(correlation);
    }
    uint32_t expiry = 0;
    if (mosquitto_property_read_int32(props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry, false))
        m.expiryS = expiry;
    // Only the first "client" counts; a name longer than a topic level is
    // no one's name.
    char *name = nullptr;
    char *value = nullptr;
    if (mosquitto_property_read_string_pair(props, MQTT_PROP_USER_PROPERTY, &name, &value,
                                            false)) {
        if (name && value && std::strcmp(name, "client") == 0 && std::strlen(value) <= 256)
            m.client = QString::fromUtf8(value);
        free(name);
        free(value);
    }
    emit client->messageReceived(m);
}

// A granted QoS of 0x80 or more is a refusal (0x87 "not authorized" in
// MQTT 5, 0x80 "failure" in 3.1.1).
void MqttClient::onSubscribeCallback(mosquitto *, void *self, int mid, int count,
                                     const int *granted, const mqtt5__property *)
{
    auto *client = static_cast<MqttClient *>(self);
    const QString topic = client->m_unacknowledged.take(mid);
    for (int i = 0; i < count; ++i) {
        if (granted[i] >= 0x80) {
            emit client->refused(QStringLiteral("may not subscribe to %1").arg(topic));
            return;
        }
    }
}

void MqttClient::onPublishCallback(mosquitto *, void *self, int mid, int reason,
                                   const mqtt5__property *)
{
    auto *client = static_cast<MqttClient *>(self);
    const QString topic = client->m_unacknowledged.take(mid);
    if (reason == MQTT_RC_NOT_AUTHORIZED)
        emit client->refused(QStringLiteral("may not publish to %1").arg(topic));
}

QString MqttClient::refusalText() const
{
    return QStringLiteral("the broker refused the connection: %1")
        .arg(QString::fromUtf8(mosquitto_reason_string(m_refusal)));
}

bool MqttClient::refusedLogin() const
{
    switch (m_refusal) {
    case CONNACK_REFUSED_BAD_USERNAME_PASSWORD:
    case CONNACK_REFUSED_NOT_AUTHORIZED:
    case MQTT_RC_BAD_USERNAME_OR_PASSWORD:
    case MQTT_RC_NOT_AUTHORIZED:
    case MQTT_RC_BANNED:
    case MQTT_RC_BAD_AUTHENTICATION_METHOD:
        return true;
    default:
        return false;
    }
}

bool MqttClient::hasUnsent() const
{
    return m_read && mosquitto_want_write(m_mosq);
}

bool MqttClient::runUntil(const std::function<bool()> &done, const QDeadlineTimer &deadline)
{
    QDeadlineTimer nextMisc(kMiscTickMs);
    while (!done()) {
        if (deadline.hasExpired() || !m_read || m_gaveUp)
            return false;
        const qint64 left = std::min(deadline.remainingTime(), qint64(kMiscTickMs));
        short revents = 0;
        if (pollSocket(mosquitto_socket(m_mosq),
                       short(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)),
                       int(std::max<qint64>(left, 0)), revents) < 0 &&
            errno != EINTR)
            return false;
        if (revents & POLLOUT)
            onWritable();
        if (m_read && (revents & (POLLIN | POLLHUP | POLLERR)))
            onReadable();
        // A refusal ends the connection from the event loop, which does not run here.
        if (m_refusal != 0 && !m_connected)
            lose(refusalText());
        if (m_read && nextMisc.hasExpired()) {
            onMiscTick();
            nextMisc.setRemainingTime(kMiscTickMs);
        }
    }
    return true;
}

bool MqttClient::publish(const QString &topic, const QByteArray &payload, bool retain,
                         const QByteArray &correlationData, const QString &responseTopic,
                         qint64 expiryS)
{
    const Outgoing message{topic, payload, retain, correlationData, responseTopic, expiryS};
    if (m_connected)
        return send(message);
    if (retain)
        m_outbox.removeIf([&](const Outgoing &o) { return o.retain && o.topic == topic; });
    if (m_outbox.size() >= kOutboxLimit)
        return false;
    m_outbox.append(message);
    return true;
}

bool MqttClient::send(const Outgoing &message)
{
    mosquitto_property *props = nullptr;
    if (m_version == 5 && !message.correlationData.isEmpty())
        mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA,
                                      message.correlationData.constData(),
                                      uint16_t(message.correlationData.size()));
    if (m_version == 5 && !message.responseTopic.isEmpty())
        mosquitto_property_add_string(&props, MQTT_PROP_RESPONSE_TOPIC,
                                      message.responseTopic.toUtf8().constData());
    if (m_version == 5 && message.expiryS > 0)
        mosquitto_property_add_int32(&props, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL,
                                     uint32_t(std::min<qint64>(message.expiryS, UINT32_MAX)));
    int mid = 0;
    const int rc = mosquitto_publish_v5(m_mosq, &mid, message.topic.toUtf8().constData(),
                                        int(message.payload.size()), message.payload.constData(), 1,
                                        message.retain, props);
    mosquitto_property_free_all(&props);
    if (rc == MOSQ_ERR_SUCCESS)
        m_unacknowledged.insert(mid, message.topic);
    updateWriteInterest();
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttClient::subscribe(const QString &pattern)
{
    int mid = 0;
    if (mosquitto_subscribe(m_mosq, &mid, pattern.toUtf8().constData(), 1) == MOSQ_ERR_SUCCESS)
        m_unacknowledged.insert(mid, pattern);
    updateWriteInterest();
}

void MqttClient::unsubscribe(const QString &pattern)
{
    mosquitto_unsubscribe(m_mosq, nullptr, pattern.toUtf8().constData());
    updateWriteInterest();
}

void MqttClient::disconnectCleanly(int limitMs)
{
    m_stopping = true;
    m_retry.stop();
    m_connectLimit.stop();
    if (!m_connected) {
        dropSocket();
        return;
    }
    // The notifiers stay off from here: this waits in mosquitto_loop() itself.
    dropSocket();
    QDeadlineTimer deadline(limitMs);
    // Until the broker has acknowledged what it was sent: a close while its
    // answer is on the way makes it drop the connection before it reads the
    // DISCONNECT, and publish the will after all.
    while ((mosquitto_want_write(m_mosq) || !m_unacknowledged.isEmpty()) && !deadline.hasExpired())
        if (mosquitto_loop(m_mosq, 50, 1) != MOSQ_ERR_SUCCESS)
            break;
    mosquitto_disconnect(m_mosq);
    while (!deadline.hasExpired())
        if (mosquitto_loop(m_mosq, 50, 1) != MOSQ_ERR_SUCCESS)
            break;
    m_connected = false;
}
