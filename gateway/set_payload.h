// What a client asks of a motor on a bus's set topic, read without touching
// the bus: the payload as JSON, as one of the plain words or as the
// position a dashboard sends, and the topic's bus and motor. Everything here
// is a pure function of its text, so every case is a table row in a test and
// the parser a fuzz target.
#pragma once

#include "protocol/command_frame.h"

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <optional>

// A payload longer than this is refused unread (bytes).
constexpr int kMaxSetPayloadBytes = 1024;
// The longest transaction a response echoes (characters).
constexpr int kMaxTransactionChars = 128;

struct SetCommand
{
    CommandCode code = CommandCode::ReadPosition;
    QString word;    // "open", "read-address": as motor485ctl names it
    QString channel; // 0..255 as decimal text, as the window's field holds it
    QString count;
};

struct ParsedSet
{
    std::optional<SetCommand> command; // none when `error` says why
    // The request's transaction as given (a string or a number), or null; kept
    // whenever it can be read, so that even a refusal is matched to it.
    QJsonValue transaction;
    QString error;
};

// {"command":"open","channel":1,"count":2,"transaction":"t1"}; channel and
// count default to the window's start values; or the plain OPEN, CLOSE, STOP;
// or a target position, as bare "0".."255" or {"position":N}: the
// proportional command with the count N (its target), on the start channel
// unless "channel" is given.
ParsedSet parseSetPayload(const QByteArray &payload);

struct SetTopic
{
    QString bus;
    QString motor;
};

// "<base>/<bus>/<motor>/set" for the given base; none for any other topic.
std::optional<SetTopic> parseSetTopic(const QString &base, const QString &topic);

// A bus or motor name that can stand in a topic and an INI key: letters,
// digits, '-' and '_', at most 64 characters.
bool isTopicName(const QString &name);
