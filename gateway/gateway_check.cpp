/*
 * Tries the broker and then the buses, one after another, and adds a line for each to the report.
 * The call blocks until all are done, running its own event loop for the broker, and a failure
 * does not stop the tries after it.
 */
#include "gateway/gateway_check.h"

#include "gateway/bus_failure.h"
#include "gateway/gateway.h"
#include "gateway/gateway_bus.h"
#include "mqtt/mqtt_client.h"
#include "serial/serial_link.h"

#include <QEventLoop>
#include <QTimer>

CheckReport checkGateway(const GatewayConfig &config, int brokerLimitMs)
{
    CheckReport report;
    auto add = [&report](const QString &what, const QString &why) {
        // An empty reason means success; one failure keeps allOk false for good.
        report.lines << what + QStringLiteral(": ") + (why.isEmpty() ? QStringLiteral("ok") : why);
        report.allOk = report.allOk && why.isEmpty();
    };

    const QString broker =
        QStringLiteral("broker %1:%2").arg(config.broker.host).arg(config.broker.port);
    {
        MqttClient client(brokerSettings(config.broker));
        QEventLoop loop;
        // Stands unless a signal replaces it, so the timer below only has to end the loop.
        QString why = QStringLiteral("no answer within %1 ms").arg(brokerLimitMs);
        QObject::connect(&client, &MqttClient::connected, &loop, [&] {
            why.clear();
            loop.quit();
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
        add(broker, why);
    }

    for (const BusConfig &bus : config.buses) {
        // A fresh link for each bus, stopped before the next is tried.
        SerialLink link;
        aimLink(link, bus.line);
        const bool opened = link.start() == 1;
        add(QStringLiteral("bus %1 (%2)").arg(bus.name, bus.line),
            opened ? QString() : busFailureText(busFailure(link)));
        link.stop();
    }
    return report;
}
