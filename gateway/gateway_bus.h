// One bus of the gateway: its serial link, and the queue in front of it. One
// command or raw frame runs at a time, the clients' lanes in turn (the
// broadcast read-address waits until nothing else does); a full lane or
// queue or a bus that is offline refuses a command at once, a command whose
// deadline passes while it waits is answered expired and never written, and
// every command taken is answered exactly once. A line that fails or cannot be opened takes the bus offline
// and is tried again until it serves.
#pragma once

#include "bus/command_runner.h"
#include "bus/frame_turn.h"
#include "gateway/gateway_config.h"
#include "gateway/gateway_job.h"
#include "gateway/gateway_lanes.h"
#include "serial/line_failure.h"
#include "serial/traffic_log.h"

#include <QObject>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

class SerialLink;

// Points the link at a bus's line= (a port number, a device path or a URL).
void aimLink(SerialLink &link, const QString &line);

class GatewayBus : public QObject, private TrafficSink
{
    Q_OBJECT

public:
    // Between tries to open a line that is not serving.
    static constexpr int kReopenMs = 2000;
    // The bus holds at most this many lanes' bound in all its lanes.
    static constexpr int kLanesPerBus = 4;

    explicit GatewayBus(const BusConfig &config, QObject *parent = nullptr);
    ~GatewayBus() override;

    const BusConfig &config() const { return m_config; }
    bool isOnline() const { return m_online; }
    QString lineText() const; // the line as the state names it, without a password
    // False while the first try to open the line is still under way: the bus
    // has no state to tell yet.
    bool hasState() const { return m_hasState; }
    QString offlineReason() const { return m_offlineReason; }
    // The line failure that keeps it offline, by its stable name ("in-use",
    // "connection-lost", ...); empty while online or after close().
    QString offlineFailure() const { return failureName(m_failure.kind); }

    // Opens the line (and keeps trying); stateChanged() tells how it went.
    void open();
    // Closes the line; queued commands are answered with `why`.
    void close(const QString &why);

    // Empty when the command is queued (answered() follows), else why it was
    // refused; nothing then reaches the bus.
    QString submit(const GatewayJob &job);

signals:
    void answered(const GatewayJob &job, const GatewayAnswer &answer);
    // A job taken waits behind others; later it goes out onto the bus, after
    // `queuedMs` in the queue (0 for one that went out at once), right before
    // its frame is written.
    void queued(const GatewayJob &job);
    void wentOut(const GatewayJob &job, qint64 queuedMs);
    // A raw frame answered as soon as its reply came: the bytes its turn
    // returned after that answer, once the turn has ended. Never empty.
    void moreReceived(const GatewayJob &job, const QByteArray &received);
    void stateChanged();
    // With traffic=true: each line of the bus's traffic log as it is written.
    void trafficLine(const QString &line);

private:
    void tryOpen();
    void openNow();
    void onServerProbed(bool answered);
    void notOpened(const LineFailure &failure);
    void goOffline(const LineFailure &failure);
    void append(std::string line) override; // the traffic log's lines
    void startNext();
    void onFinished(const CommandOutcome &outcome);
    void onTurnReplied(const QByteArray &received);
    void onTurnFinished(const FrameTurnOutcome &outcome);
    void afterJob(bool notSent);
    QString notSentWhy() const;
    bool busy() const { return m_runner || m_turn; }
    void onPollTick();
    void failAll(const QString &why);
    static QString expiredWhy();
    // A raw frame from the client whose raw frame is running, by its lane
    // and its response topic.
    bool isOwnNextFrame(const GatewayJob &job) const;
    void answerExpired();
    void watchDeadlines();

    BusConfig m_config;
    // Before the link: it watches the link, so it goes after it.
    std::unique_ptr<TrafficLog> m_traffic;
    std::unique_ptr<SerialLink> m_link;
    bool m_online = false;
    bool m_closed = true;
    bool m_hasState = false;
    QString m_offlineReason;
    LineFailure m_failure;
    bool m_turnAnswered = false; // the running raw frame got its answer at its reply
    QString m_interruptWhy; // the answer of a running command cut short
    GatewayLanes m_queue;
    QTimer m_expiry; // the next queued job's deadline
    CommandRunner *m_runner = nullptr; // the running command, or
    FrameTurn *m_turn = nullptr;       // the running raw frame
    GatewayJob m_running;
    quint64 m_jobsTaken = 0;
    QTimer m_reopen;
    QTimer m_poll;
    // A serial server is first reached without waiting (start() would hold
    // every bus for as long as it waits on one); null between tries.
    QTcpSocket *m_probe = nullptr;
    QString m_probedServer; // host:port, as its failure names it
    QTimer m_probeLimit;
};
