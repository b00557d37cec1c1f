/*
 * Tries a gateway configuration against the real broker and the real lines, and returns the
 * findings as report lines with one verdict. The broker part logs in, subscribes as the gateway
 * would and publishes marked messages to itself. A local event loop runs until these are back and
 * it is settled whether another gateway is live, or until a time limit. The callbacks only collect
 * into locals, which become report lines after the loop. The bus part then tries each line,
 * whatever the broker part found.
 */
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

// Returns only when everything has been tried. The nested event loop still handles the calling
// thread's other events meanwhile.
CheckReport checkGateway(const GatewayConfig &config, int brokerLimitMs)
{
    CheckReport report;
    // An empty `why` means success. The verdict can only turn from true to false here; notices
    // appended straight to report.lines leave it alone.
    auto add = [&report](const QString &what, const QString &why) {
        report.lines << what + QStringLiteral(": ") + (why.isEmpty() ? QStringLiteral("ok") : why);
        report.allOk = report.allOk && why.isEmpty();
    };

    const QString broker =
        QStringLiteral("broker %1:%2").arg(config.broker.host).arg(config.broker.port);
    {
        // A fresh name gives the check its own client id. A broker drops the older of two
        // connections with one id, so sharing a running gateway's id would cut that one off.
        const QString instance = newInstanceName();
        MqttClient client(brokerSettings(config.broker, instance));
        const QString base = config.broker.base;
        const QString markTopic = base + QStringLiteral("/bridge/check/") + instance;
        const QByteArray mark = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        QEventLoop loop;
        // Stands as the result if the connection never comes about; connecting clears it and a
        // lost connection replaces it.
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
        // A retained "online" is checked as the gateway checks it: a ping
        // that any live gateway on the base answers.
        const QByteArray ping = QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        const QString alive = base + QStringLiteral("/bridge/alive/");
        bool pinged = false;
        QString liveOther;
        QTimer pingLimit;
        pingLimit.setSingleShot(true);
        // A missing or malformed state parses to an empty object and so counts as not online.
        auto onlineOther = [&] {
            return QJsonDocument::fromJson(bridge)
                       .object()
                       .value(QStringLiteral("state"))
                       .toString() == u"online";
        };
        // While a probe or the mark is missing this never quits the loop, so the overall limit
        // ends it and the absence is reported below.
        auto maybeDone = [&] {
            if (!markCame || !probesDue.isEmpty())
                return;
            // Settled when no other gateway is retained as online, when one has answered, or when
            // the ping's time is up. A single-shot timer is already inactive when its timeout
            // arrives here.
            if (!onlineOther() || !liveOther.isEmpty() || (pinged && !pingLimit.isActive())) {
                loop.quit();
            } else if (!pinged) {
                pinged = true;
                client.publish(base + QStringLiteral("/bridge/ping"), ping, false);
                pingLimit.start(kGatewayLivenessMs);
            }
        };
        QObject::connect(&pingLimit, &QTimer::timeout, &loop, maybeDone);
        // Once in, the gateway's own subscriptions and a message of its own:
        // what the broker refuses of them would leave the gateway deaf.
        QObject::connect(&client, &MqttClient::connected, &loop, [&] {
            connected = true;
            why.clear();
            QStringList patterns = {base + QStringLiteral("/+/+/set"),
                                    base + QStringLiteral("/+/frames/in"),
                                    base + QStringLiteral("/+/+"),
                                    base + QStringLiteral("/bridge/ping"),
                                    alive + u'+',
                                    markTopic};
            // Index 3 is ahead of the ping's topic, so the mark's topic stays the last
            // subscription.
            if (config.broker.discovery)
                patterns.insert(3, discoveryStatusTopic());
            for (const QString &pattern : std::as_const(patterns))
                client.subscribe(pattern);
            for (const auto &probe : commandProbes(base))
                client.publish(probe.first, mark, false);
            // Sent last, because its return is what lets maybeDone() judge `bridge`: the retained
            // states are expected ahead of it.
            client.publish(markTopic, mark, false);
        });
        QObject::connect(&client, &MqttClient::refused, &loop, [&](const QString &refused) {
            if (!refusals.contains(refused) && refusals.size() < 16)
                refusals << refused;
        });
        QObject::connect(&client, &MqttClient::messageReceived, &loop, [&](const MqttMessage &m) {
            // Removing the topic makes a second copy, as overlapping subscriptions may bring,
            // harmless.
            if (m.payload == mark && probesDue.contains(m.topic)) {
                probesDue.remove(m.topic);
                maybeDone();
            } else if (m.topic == markTopic && m.payload == mark) {
                markCame = true;
                maybeDone();
            } else if (pinged && !m.retained && m.topic.startsWith(alive) && m.payload == ping) {
                // The other instance's name is the topic's last level, cut to 128 characters for
                // the report.
                liveOther = m.topic.mid(alive.size()).left(128);
                maybeDone();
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
        // Leaves room for the ping after a slow login: with a limit of 5000 ms the loop ends after
        // 8000 ms at the latest.
        QTimer::singleShot(brokerLimitMs + kGatewayLivenessMs, &loop, &QEventLoop::quit);
        // From inside the loop: a refusal can come before connectToBroker() returns.
        QTimer::singleShot(0, &client, &MqttClient::connectToBroker);
        loop.exec();
        client.disconnectCleanly(brokerLimitMs);
        // Fixed before `why` may change below, so a missing mark does not suppress the probes'
        // findings.
        const bool served = connected && why.isEmpty();
        if (served && refusals.isEmpty() && !markCame)
            why = QStringLiteral("the gateway's own message on %1 did not come back within %2 "
                                 "ms: the broker may not let it publish or subscribe there")
                      .arg(markTopic)
                      .arg(brokerLimitMs);
        add(broker, why);
        // These follow the broker's own line, which may say ok; each still fails the check.
        for (const QString &refused : std::as_const(refusals))
            add(broker, refused);
        // A subscription the broker refused outright is listed already; this adds those it granted
        // but delivered nothing on.
        if (served)
            for (const auto &[probe, pattern] : commandProbes(base))
                if (probesDue.contains(probe) &&
                    !refusals.contains(QStringLiteral("may not subscribe to %1").arg(pattern)))
                    add(broker, QStringLiteral("may not subscribe to %1: nothing published "
                                               "there reaches the gateway")
                                    .arg(pattern));
        const QString named =
            QJsonDocument::fromJson(bridge).object().value(QStringLiteral("instance")).toString();
        // A live answer fails the check, while an unanswered retained "online" is only a notice,
        // since the gateway takes over from it.
        if (!liveOther.isEmpty())
            add(broker, QStringLiteral("another gateway (%1) is online on %2: this one would not "
                                       "start")
                            .arg(liveOther, base));
        else if (served && onlineOther())
            report.lines << QStringLiteral("retained %1/bridge/state: gateway %2 online, but no "
                                           "gateway answered within %3 s; the gateway takes "
                                           "over when it starts")
                                .arg(base, named.isEmpty() ? QStringLiteral("(unnamed)") : named)
                                .arg(kGatewayLivenessMs / 1000);
        for (const QString &topic : std::as_const(stale))
            report.lines << QStringLiteral("retained %1: no such bus in this configuration; "
                                           "the gateway clears it when it starts")
                                .arg(topic);
    }

    // One link at a time, stopped before the next is tried. Waiting in start() is acceptable here,
    // as no other bus is being served.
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
