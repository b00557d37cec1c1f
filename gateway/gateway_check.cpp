#include "gateway/gateway_check.h"

#include "gateway/bus_failure.h"
#include "gateway/discovery.h"
#include "gateway/gateway.h"
#include "gateway/gateway_bus.h"
#include "mqtt/mqtt_client.h"
#include "serial/line_url.h"
#include "serial/serial_link.h"

#include <QEventLoop>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <QUuid>

CheckReport checkGateway(const GatewayConfig &config, int brokerLimitMs)
{
    CheckReport report;
    auto add = [&report](const QString &what, const QString &why) {
        report.lines << what + QStringLiteral(": ") + (why.isEmpty() ? QStringLiteral("ok") : why);
        report.allOk = report.allOk && why.isEmpty();
    };

    const QString broker =
        QStringLiteral("broker %1:%2").arg(config.broker.host).arg(config.broker.port);
    {
        const QString instance = newInstanceName();
        MqttClient client(brokerSettings(config.broker, instance));
        const QString base = config.broker.base;
        const QString markTopic = base + QStringLiteral("/bridge/check/") + instance;
        const QByteArray mark = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        QEventLoop loop;
        QString why = QStringLiteral("no answer within %1 ms").arg(brokerLimitMs);
        bool connected = false;
        bool markCame = false;
        QStringList refusals;
        QByteArray bridge;
        QStringList stale;
        // What each command subscription should carry, until it comes back.
        QHash<QString, QString> probesDue;
        for (const auto &[probe, pattern] : commandProbes(base))
            probesDue.insert(probe, pattern);
        // Once in, the gateway's own subscriptions and a message of its own:
        // what the broker refuses of them would leave the gateway deaf.
        QObject::connect(&client, &MqttClient::connected, &loop, [&] {
            connected = true;
            why.clear();
            QStringList patterns = {base + QStringLiteral("/+/+/set"),
                                    base + QStringLiteral("/+/frames/in"),
                                    base + QStringLiteral("/+/+"), markTopic};
            if (config.broker.discovery)
                patterns.insert(3, discoveryStatusTopic());
            for (const QString &pattern : std::as_const(patterns))
                client.subscribe(pattern);
            for (const auto &probe : commandProbes(base))
                client.publish(probe.first, mark, false);
            client.publish(markTopic, mark, false);
        });
        QObject::connect(&client, &MqttClient::refused, &loop, [&](const QString &refused) {
            if (!refusals.contains(refused) && refusals.size() < 16)
                refusals << refused;
        });
        QObject::connect(&client, &MqttClient::messageReceived, &loop, [&](const MqttMessage &m) {
            if (m.payload == mark && probesDue.contains(m.topic)) {
                probesDue.remove(m.topic);
                if (probesDue.isEmpty() && markCame)
                    loop.quit();
            } else if (m.topic == markTopic && m.payload == mark) {
                markCame = true;
                if (probesDue.isEmpty())
                    loop.quit();
            } else if (m.retained && m.topic == base + QStringLiteral("/bridge/state")) {
                bridge = m.payload;
            } else if (m.retained && !m.payload.isEmpty() && isStaleState(config, m.topic) &&
                       !stale.contains(m.topic) && stale.size() < 100) {
                stale << m.topic;
            }
        });
        QObject::connect(&client, &MqttClient::connectionLost, &loop, [&](const QString &lost) {
            why = lost;
            loop.quit();
        });
        QTimer::singleShot(brokerLimitMs, &loop, &QEventLoop::quit);
        // From inside the loop: a refusal can come before connectToBroker() returns.
        QTimer::singleShot(0, &client, &MqttClient::connectToBroker);
        loop.exec();
        client.disconnectCleanly(brokerLimitMs);
        const bool served = connected && why.isEmpty();
        if (served && refusals.isEmpty() && !markCame)
            why = QStringLiteral("the gateway's own message on %1 did not come back within %2 "
                                 "ms: the broker may not let it publish or subscribe there")
                      .arg(markTopic)
                      .arg(brokerLimitMs);
        add(broker, why);
        for (const QString &refused : std::as_const(refusals))
            add(broker, refused);
        if (served)
            for (const auto &[probe, pattern] : commandProbes(base))
                if (probesDue.contains(probe) &&
                    !refusals.contains(QStringLiteral("may not subscribe to %1").arg(pattern)))
                    add(broker, QStringLiteral("may not subscribe to %1: nothing published "
                                               "there reaches the gateway")
                                    .arg(pattern));
        const QJsonObject state = QJsonDocument::fromJson(bridge).object();
        if (state.value(QStringLiteral("state")).toString() == u"online") {
            const QString other = state.value(QStringLiteral("instance")).toString();
            add(broker,
                QStringLiteral("another gateway%1 is online on %2: this one would not "
                               "start")
                    .arg(other.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(other), base));
        }
        for (const QString &topic : std::as_const(stale))
            report.lines << QStringLiteral("retained %1: no such bus in this configuration; "
                                           "the gateway clears it when it starts")
                                .arg(topic);
    }

    for (const BusConfig &bus : config.buses) {
        SerialLink link;
        aimLink(link, bus.line);
        const bool opened = link.start() == 1;
        add(QStringLiteral("bus %1 (%2)").arg(bus.name, withoutPassword(bus.line)),
            opened ? QString() : busFailureText(busFailure(link)));
        link.stop();
    }
    return report;
}
