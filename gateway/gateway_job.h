// A command or raw frame for one bus, and its answer.
#pragma once

#include "protocol/command_frame.h"
#include "protocol/status_frame.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QJsonValue>
#include <QString>
#include <optional>

struct GatewayJob
{
    QString motor;   // the topic level the command came on: a name or an address
    QString address; // six hex digits
    QString word;    // "open"
    CommandCode code = CommandCode::ReadPosition;
    QString channel;
    QString count;
    QJsonValue transaction;
    // Under MQTT 5: where the requester wants its answer too, and what to carry.
    QString responseTopic;
    QByteArray correlationData;
    bool poll = false; // from the bus's own poll: no one waits for its answer
    // Whose turn it waits for: the requester's own name, reply topic or
    // response topic; empty for anonymous requests, which share one lane.
    QString lane;
    // Past this the requester no longer waits: the job is answered expired
    // instead of being written.
    QDeadlineTimer deadline = QDeadlineTimer::Forever;
    // A client's raw frame (seven bytes, already checked), sent as it is in
    // the bus's turn; empty for a command.
    QByteArray frame;
    // Set by the bus that takes it: which job it is, and since when it waits.
    quint64 serial = 0;
    QElapsedTimer queuedSince;
};

struct GatewayAnswer
{
    bool ok = false;
    std::optional<StatusFrame> reply;
    int tries = 0;
    QString error;
    QByteArray received; // a raw frame's turn: every byte the bus returned
};

