// An MQTT connection through libmosquitto, driven by the Qt event loop
// instead of a thread of libmosquitto's own: its socket sits on two
// QSocketNotifiers (read always, write while mosquitto_want_write() says
// packets wait), and a timer calls mosquitto_loop_misc() for the keepalive.
// Everything, callbacks included, then runs on the one thread that owns the
// connection, with no locks. A lost connection is retried here with a growing
// pause (libmosquitto's own reconnect belongs to its threaded loop), unless
// the owner tries again by itself, as a serial line does at its next start.
//
// MQTT 5 first; a broker that refuses the protocol version is spoken to in
// 3.1.1 at once, where a request's response topic and correlation data do
// not exist.
#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>

struct mosquitto;
struct mqtt5__property;
class QSocketNotifier;

struct MqttSettings
{
    QString host;
    int port = 1883;
    QString clientId;
    QString user, password;
    // TLS when `tls` or ca is set, against the system's CAs when ca is empty;
    // the server's name is checked.
    bool tls = false;
    QString ca, cert, key;
    int keepaliveS = 30;
    // Published by the broker when the connection ends without a DISCONNECT.
    QString willTopic;
    QByteArray willPayload;
    // False: a lost connection is told once and not tried again.
    bool reconnect = true;
};

struct MqttMessage
{
    QString topic;
    QByteArray payload;
    QString responseTopic; // MQTT 5 only
    QByteArray correlationData;
    bool retained = false; // kept by the broker from before the subscription
    // MQTT 5: the seconds the sender still gives the message (its expiry
    // less the time it spent at the broker); -1 when it set none.
    qint64 expiryS = -1;
    // MQTT 5: the user property "client", the name a requester gives itself.
    QString client;
};

class MqttClient : public QObject
{
    Q_OBJECT

public:
    static constexpr int kMiscTickMs = 1000;       // keepalive and housekeeping
    static constexpr int kFirstRetryMs = 500;      // after a lost connection
    static constexpr int kLongestRetryMs = 30'000; // the pause doubles up to this
    static constexpr int kConnectLimitMs = 10'000; // for the broker's CONNACK

    explicit MqttClient(const MqttSettings &settings, QObject *parent = nullptr);
    ~MqttClient() override;

    // Starts connecting; connected() or connectionLost() follow.
    void connectToBroker();
    bool isConnected() const { return m_connected; }
    int protocolVersion() const { return m_version; } // 5 or 4 (3.1.1)
    // The broker's refusal of the last CONNECT (a reason code of the protocol
    // version spoken), 0 when it did not refuse.
    int refusal() const { return m_refusal; }
    // The broker refused the login: the user, the password or the
    // certificate, or the user may not connect.
    bool refusedLogin() const;
    // Packets wait to leave for the broker.
    bool hasUnsent() const;

    // Drives the connection here instead of the event loop, until `done`
    // holds or `deadline` passes, for an owner that has to wait (a serial
    // line's open and its write); the signals come from inside. False on the
    // deadline, and when the connection ends first.
    bool runUntil(const std::function<bool()> &done, const QDeadlineTimer &deadline);

    // Held while the connection is down (kOutboxLimit at most, and of the
    // retained messages only the last per topic) and sent first on the next
    // connection, so that an answer outlives a broker's restart.
    static constexpr int kOutboxLimit = 1000;

    // QoS 1. Returns false when it was dropped: the outbox was full.
    // Under MQTT 5 `responseTopic` asks the receiver to answer there, and
    // `expiryS` (when above 0) is how long the message is worth anything.
    bool publish(const QString &topic, const QByteArray &payload, bool retain,
                 const QByteArray &correlationData = QByteArray(),
                 const QString &responseTopic = QString(), qint64 expiryS = 0);
    void subscribe(const QString &pattern);
    void unsubscribe(const QString &pattern);

    // Sends what is queued and a DISCONNECT, waiting at most `limitMs`; the
    // broker then does not publish the will. No retry follows.
    void disconnectCleanly(int limitMs);

signals:
    void connected();
    void connectionLost(const QString &why);
    void messageReceived(const MqttMessage &message);
    // The broker would not take a subscription or (MQTT 5 only: 3.1.1 drops
    // it without a word) a message: its access rules leave the user out.
    // `why` names the topic.
    void refused(const QString &why);

private:
    static void onConnectCallback(mosquitto *, void *self, int rc, int flags,
                                  const mqtt5__property *props);
    static void onDisconnectCallback(mosquitto *, void *self, int rc, const mqtt5__property *props);
    static void onLogCallback(mosquitto *, void *self, int level, const char *text);
    static void onSubscribeCallback(mosquitto *, void *self, int mid, int count, const int *granted,
                                    const mqtt5__property *props);
    static void onPublishCallback(mosquitto *, void *self, int mid, int reason,
                                  const mqtt5__property *props);
    static void onMessageCallback(mosquitto *, void *self, const struct mosquitto_message *message,
                                  const mqtt5__property *props);

    void configure();
    void watchSocket();
    void dropSocket();
    void onReadable();
    bool hungUpWhileConnecting() const;
    void onWritable();
    void onMiscTick();
    void updateWriteInterest();
    void lose(const QString &lost);
    QString refusalText() const;

    struct Outgoing
    {
        QString topic;
        QByteArray payload;
        bool retain = false;
        QByteArray correlationData;
        QString responseTopic;
        qint64 expiryS = 0;
    };
    bool send(const Outgoing &message);

    MqttSettings m_settings;
    QList<Outgoing> m_outbox;
    QString m_lastError; // libmosquitto's own words on the last failure (TLS)
    mosquitto *m_mosq = nullptr;
    QSocketNotifier *m_read = nullptr;
    QSocketNotifier *m_write = nullptr;
    // Children, so that a client moves between threads with its owner (a
    // line opened off the window's thread).
    QTimer m_misc;
    QTimer m_retry;
    QTimer m_connectLimit;
    int m_retryMs = kFirstRetryMs;
    int m_version = 5;
    int m_refusal = 0;
    // The broker refused version 5: the loss that follows is not told, the
    // next try speaks 3.1.1 at once, reconnecting or not.
    bool m_fallingBack = false;
    // Counts the tries, so that a loss told for one never ends the next.
    quint64 m_attempt = 0;
    // Subscriptions and messages the broker has not acknowledged yet, by
    // their packet id: the topic, to name in a refusal. Emptied when the
    // connection ends.
    QHash<int, QString> m_unacknowledged;
    bool m_connected = false;
    bool m_gaveUp = false; // without reconnect: the loss has been told
    bool m_stopping = false;
};
