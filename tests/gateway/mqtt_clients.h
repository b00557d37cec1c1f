// The tests' MQTT clients: mosquitto_sub on the gateway's topics, the test's
// reply topics and Home Assistant's, and mosquitto_pub. The test's target
// names the programs in MOSQUITTO_SUB and MOSQUITTO_PUB.
#pragma once

#include "tests/gateway/gateway_fixture.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

namespace gateway_fixture {

struct Message
{
    bool retained = false;
    QString topic;
    QByteArray correlation;
    QByteArray payload;
    QJsonObject json() const { return QJsonDocument::fromJson(payload).object(); }
};

// mosquitto_sub on the gateway's topics and the test's reply topic, one
// message a line: retained flag, topic, correlation data, payload.
class Subscriber
{
public:
    explicit Subscriber(int port, const QStringList &login = {}) : m_port(port)
    {
        m_process.start(QString::fromUtf8(MOSQUITTO_SUB),
                        (login.isEmpty() ? QStringList{u"-h"_s, u"127.0.0.1"_s} : login) +
                            QStringList{u"-p"_s, QString::number(port), u"-V"_s, u"mqttv5"_s,
                                        u"-t"_s, u"motor485/#"_s, u"-t"_s, u"reply/#"_s, u"-t"_s,
                                        u"homeassistant/#"_s, u"-F"_s, u"%r|%t|%D|%p"_s});
    }
    ~Subscriber()
    {
        m_process.kill();
        m_process.waitForFinished();
    }

    QList<Message> messages()
    {
        m_seen += m_process.readAllStandardOutput();
        QList<Message> all;
        for (const QByteArray &line : m_seen.split('\n')) {
            const QList<QByteArray> parts = line.split('|');
            if (parts.size() < 4)
                continue;
            all.append({parts[0] == "1", QString::fromUtf8(parts[1]), parts[2],
                        line.mid(parts[0].size() + parts[1].size() + parts[2].size() + 3)});
        }
        return all;
    }
    QList<Message> on(const QString &topic)
    {
        QList<Message> found;
        for (const Message &m : messages())
            if (m.topic == topic)
                found << m;
        return found;
    }
    // The payload of the last message on `topic`; empty before the first.
    QByteArray last(const QString &topic)
    {
        const QList<Message> all = on(topic);
        return all.isEmpty() ? QByteArray() : all.back().payload;
    }
    // Waits until `topic` has had `count` messages; false on the time limit.
    bool waitFor(const QString &topic, int count = 1, int limitMs = kWaitMs)
    {
        QDeadlineTimer deadline(limitMs);
        while (on(topic).size() < count) {
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(50);
        }
        return true;
    }
    // Until a message on `topic`, from its `from`th on, carries `payload`.
    bool waitForPayload(const QString &topic, const QByteArray &payload, qsizetype from = 0)
    {
        QDeadlineTimer deadline(kWaitMs);
        for (;;) {
            const QList<Message> messages = on(topic);
            for (qsizetype i = from; i < messages.size(); ++i)
                if (messages[i].payload == payload)
                    return true;
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(50);
        }
    }

    // The index of the first message on `topic`, from the `from`th on, whose
    // "state" is `state`; -1 on the time limit.
    qsizetype waitForState(const QString &topic, const QString &state, qsizetype from = 0)
    {
        QDeadlineTimer deadline(kWaitMs);
        for (;;) {
            const QList<Message> messages = on(topic);
            for (qsizetype i = from; i < messages.size(); ++i)
                if (messages[i].json()[u"state"_s].toString() == state)
                    return i;
            if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
                return -1;
            m_process.waitForReadyRead(50);
        }
    }

    // Sends `payload` to "<motorTopic>/set" (as anyone, or with `login`) and
    // waits for the `nth` message on "<motorTopic>/response", counting those
    // before it; false when it was not sent or did not come in time.
    bool ask(const QString &motorTopic, const QByteArray &payload, QJsonObject &response,
             int nth = 1, const QStringList &login = {});

private:
    QProcess m_process;
    QByteArray m_seen;
    int m_port = 0;
};

// mosquitto_pub, once per message, or with `lines` one message per line.
inline bool publish(int port, const QString &topic, const QByteArray &payload,
             const QStringList &extra = {}, const QByteArray &lines = {})
{
    QProcess pub;
    // `extra` may name the host and the login itself.
    QStringList args =
        extra.contains(u"-h"_s) ? QStringList() : QStringList{u"-h"_s, u"127.0.0.1"_s};
    args << u"-p"_s << QString::number(port) << u"-q"_s << u"1"_s << u"-t"_s << topic << extra;
    args << (lines.isEmpty() ? QStringList{u"-m"_s, QString::fromUtf8(payload)}
                             : QStringList{u"-l"_s});
    pub.start(QString::fromUtf8(MOSQUITTO_PUB), args);
    if (!lines.isEmpty()) {
        pub.write(lines);
        pub.closeWriteChannel();
    }
    return pub.waitForFinished(kWaitMs) && pub.exitStatus() == QProcess::NormalExit &&
           pub.exitCode() == 0;
}

// A payload of any bytes (a raw frame holds zeros, which no argument can
// carry), from mosquitto_pub's standard input.
inline bool publishBytes(int port, const QString &topic, const QByteArray &payload,
                  const QStringList &extra = {})
{
    QProcess pub;
    pub.start(QString::fromUtf8(MOSQUITTO_PUB),
              QStringList{u"-h"_s, u"127.0.0.1"_s, u"-p"_s, QString::number(port), u"-q"_s, u"1"_s,
                          u"-t"_s, topic, u"-s"_s} +
                  extra);
    pub.write(payload);
    pub.closeWriteChannel();
    return pub.waitForFinished(kWaitMs) && pub.exitStatus() == QProcess::NormalExit &&
           pub.exitCode() == 0;
}

inline bool Subscriber::ask(const QString &motorTopic, const QByteArray &payload, QJsonObject &response,
                     int nth, const QStringList &login)
{
    const QString responseTopic = motorTopic + u"/response"_s;
    if (!publish(m_port, motorTopic + u"/set"_s, payload, login) || !waitFor(responseTopic, nth))
        return false;
    response = on(responseTopic).at(nth - 1).json();
    return true;
}

} // namespace gateway_fixture
