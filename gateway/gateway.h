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

#include <QObject>
#include <QSet>
#include <vector>

// How the gateway logs in to the configured broker (no will).
MqttSettings brokerSettings(const BrokerConfig &broker);

class Gateway : public QObject
{
    Q_OBJECT

public:
    explicit Gateway(const GatewayConfig &config, QObject *parent = nullptr);
    ~Gateway() override;

    // Opens the buses and connects to the broker.
    void start();
    // Offline states published, the buses closed, a clean DISCONNECT.
    void stop();

private:
    void onConnected();
    void onMessage(const MqttMessage &message);
    void onFrame(const QString &busName, const MqttMessage &message);
    QString takeRequest(const QString &busName, const MqttMessage &message, GatewayJob &job);
    GatewayBus *busNamed(const QString &name) const;
    void onAnswered(const GatewayBus *bus, const GatewayJob &job, const GatewayAnswer &answer);
    void publishBusState(const GatewayBus *bus);
    void announce(); // Home Assistant's discovery
    void answer(const QString &busName, const GatewayJob &job, const GatewayAnswer &answer);
    QString topic(const QString &rest) const;

    GatewayConfig m_config;
    MqttClient *m_mqtt = nullptr;
    std::vector<GatewayBus *> m_buses;
    QSet<QString> m_announced; // the discovery config topics of this configuration
    int m_discoveryClears = 0; // on this connection
};
