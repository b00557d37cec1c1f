// A bus behind motor485-gateway, reached through an MQTT broker: the link's
// bytes are gathered into the seven-byte frame they make and published on
// "<base>/<bus>/frames/in" with this line's own reply topic
// ("<base>/<bus>/frames/reply/<user>/<client>", so that a broker's ACL can
// let each user read only its own) and random correlation data; the bytes the
// bus returned in the frame's turn come back there and are read as if they
// had come off a serial line, so the receiver, its resync and the flash work
// as on any other line.
//
// Open means: the broker let us in, a gateway is online on the base (its
// retained bridge state) and it tells the bus online (the bus's retained
// state). Any of them going later loses the line with its reason; the next
// start tries again.
#pragma once

#include "serial/mqtt_url.h"
#include "serial/serial_line.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QTimer>
#include <algorithm>
#include <optional>

class MqttClient;
struct MqttMessage;

class MqttLine : public SerialLine
{
public:
    // Bytes of a frame that are further apart than this start a new frame:
    // what is left of a frame whose writing failed goes nowhere.
    static constexpr int kFrameGapMs = 1000;
    // The frames whose late answers are still read (a reply to an earlier
    // try is told as late by the receiver, as on any line).
    static constexpr int kRememberedFrames = 8;
    // How long a clean close waits for the broker.
    static constexpr int kCloseLimitMs = 200;
    // A frame the gateway said it queued and never said it sent is given up
    // this long after its deadline: by then the gateway's own deadline for it
    // has passed, so it is never written after we gave up.
    static constexpr int kOutMarginMs = 1500;

    explicit MqttLine(QObject *parent = nullptr);
    ~MqttLine() override;

    bool open(const QString &device, const LineSettings &settings,
              const QDeadlineTimer &deadline) override;
    void close() override;
    bool isOpen() const override { return m_open; }
    LineFailure failure() const override { return m_failure; }
    // 1 while the last frame's message waits to leave for the broker.
    qint64 queuedOutput() override;
    // Drops what came back and was not read; a frame being gathered stays.
    bool discard(bool output) override;
    bool put(std::uint8_t byte, const QDeadlineTimer &deadline) override;
    bool awaitOutput(const QDeadlineTimer &deadline) override;
    QByteArray read() override;
    void setReplyWait(int ms) override { m_replyWaitMs = std::max(ms, 1); }
    // The message expiry each frame carries: the reply wait in whole seconds,
    // rounded up.
    qint64 frameExpiryS() const { return (qint64(m_replyWaitMs) + 999) / 1000; }

private:
    bool fail(const LineFailure &failure);
    bool readSecrets(QString &password);
    bool connectBroker(const QString &password, const QDeadlineTimer &deadline);
    std::optional<LineFailure> gatewayFault() const;
    void onMessage(const MqttMessage &message);
    void onConnectionLost(const QString &why);
    void lose(const LineFailure &failure);
    void dropClient();
    void onNotice(const QByteArray &correlation, const QJsonObject &notice);

    MqttUrl m_url;
    MqttClient *m_client = nullptr;
    QString m_clientId;
    QString m_replyTopic;
    QByteArray m_readyMark; // comes back on the reply topic once the states have
    bool m_ready = false;
    std::optional<QJsonObject> m_bridgeState; // the last retained states seen
    std::optional<QJsonObject> m_busState;
    QByteArray m_gathering; // the frame being written
    QElapsedTimer m_sinceByte;
    QByteArray m_lastFrame; // under MQTT 3.1.1: its answer is told by it
    // Under MQTT 5 each frame goes with random correlation data, and only an
    // answer that carries one of the last frames' is read: nobody else can
    // put bytes on this line by publishing on its reply topic.
    QList<QByteArray> m_sentCorrelations;
    QByteArray m_received;
    int m_replyWaitMs = 5000;
    QElapsedTimer m_sincePublish; // the last frame's
    QTimer m_outLimit; // the last frame is queued: it must go out before this
    LineFailure m_failure;
    bool m_open = false;
    bool m_losing = false; // lost, and the link not yet told
};
