// The gateway: the configured buses on one side, the broker on the other.
// Commands come in on "<base>/<bus>/<motor>/set" and each gets exactly one
// answer on ".../response" (and, under MQTT 5, on the request's response
// topic with its correlation data, when that lies in the bus's reply space); raw frames on "<base>/<bus>/frames/in"
// likewise on ".../frames/response"; the bridge's and each bus's state are
// retained, the bridge's offline state is also the connection's last will.
#pragma once

#include "gateway/gateway_bus.h"
#include "gateway/gateway_config.h"
#include "mqtt/mqtt_client.h"

#include <QHash>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QTimer>
#include <vector>

// How the gateway logs in to the configured broker (no will), as
// "motor485-gateway-<instance>".
MqttSettings brokerSettings(const BrokerConfig &broker, const QString &instance);
// A name for this run of the gateway: the host's name and a random part, so
// that two gateways in containers (both process 1, one host name) differ.
QString newInstanceName();
// How long a retained "online" of another instance has for a gateway to
// answer a ping on "<base>/bridge/ping" (on "<base>/bridge/alive/<instance>")
// before it is taken as left by one that is gone without its will (a power
// cut, a broker that lost the session). A live gateway answers from its
// event loop, well inside this even on a loaded machine.
constexpr int kGatewayLivenessMs = 3000;
// Topics that the gateway's subscriptions cover and no bus ever uses (a bus
// is never named "bridge"), paired with those subscriptions: the commands'
// and the ping's.
QList<std::pair<QString, QString>> commandProbes(const QString &base);
// What the broker retains under `base` that a gateway with `config` has no
// bus for: "<base>/<bus>/state" and "<base>/<bus>/<motor>"; `topic` is one
// retained message's topic. False for the bridge's and for configured buses.
bool isStaleState(const GatewayConfig &config, const QString &topic);

class Gateway : public QObject
{
    Q_OBJECT

public:
    explicit Gateway(const GatewayConfig &config, QObject *parent = nullptr);
    ~Gateway() override;

    // Connects to the broker; once no other gateway is found online on the
    // base, opens the buses and serves them.
    void start();
    // Offline states published, the buses closed, a clean DISCONNECT.
    void stop();
    QString instance() const { return m_instance; }

signals:
    // Another gateway is online on the base: this one published nothing and
    // serves nothing; the owner stops it.
    void refusedToStart(const QString &why);

private:
    void onConnected();
    void beginStartCheck();
    void finishStartCheck(bool markCame);
    void beginLivenessCheck(const QString &named);
    void refuseToStart(const QString &other);
    void takeOver();
    void serveConnection();
    void onRefused(const QString &why);
    void onBridgeState(const MqttMessage &message);
    void publishBridgeState();
    void onMessage(const MqttMessage &message);
    void onFrame(const QString &busName, const MqttMessage &message);
    QString takeRequest(const QString &busName, const MqttMessage &message, GatewayJob &job);
    GatewayBus *busNamed(const QString &name) const;
    void onAnswered(const GatewayBus *bus, const GatewayJob &job, const GatewayAnswer &answer);
    void publishBusState(const GatewayBus *bus);
    void announce(); // Home Assistant's discovery
    void answer(const QString &busName, const GatewayJob &job, const GatewayAnswer &answer);
    void notify(const GatewayJob &job, QJsonObject notice);
    QString topic(const QString &rest) const;

    GatewayConfig m_config;
    QString m_instance;
    MqttClient *m_mqtt = nullptr;
    std::vector<GatewayBus *> m_buses;
    QSet<QString> m_announced; // the discovery config topics of this configuration
    int m_discoveryClears = 0; // on this connection
    // Until the retained states are read at the first connection: nothing
    // is published or served.
    bool m_serving = false;
    QString m_markTopic; // a message of our own comes back here behind them
    QByteArray m_mark;
    QTimer m_startLimit;
    QByteArray m_retainedBridge;
    // While a retained "online" of another instance is checked: the ping's
    // bytes, which only a live gateway sends back, and the instance named.
    QByteArray m_pingNonce;
    QString m_pingedInstance;
    QTimer m_pingLimit;
    QStringList m_staleTopics;
    // The broker's refusals, each told once (a bounded few).
    QStringList m_refusals;
    bool m_toldOtherInstance = false;
    // Every motor state published, by topic, to publish again when the
    // broker has forgotten them (bounded: a client may address any motor).
    QHash<QString, QByteArray> m_motorStates;
    // A message of our own on a topic each command subscription covers,
    // by its topic: a broker that drops what a subscription should carry
    // (mosquitto's ACL grants it and delivers nothing) shows by its absence.
    QHash<QString, QString> m_probes; // topic -> the subscription
    QByteArray m_probeMark;
    QTimer m_probeLimit;
};
