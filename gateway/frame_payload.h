// Raw frames from clients that speak the bus's own bytes (the window and
// motor485ctl on an mqtt:// line): a frame comes in on
// "<base>/<bus>/frames/in" as the seven bytes the client wrote, and its
// answer goes out on ".../frames/response" and, under MQTT 5, on the
// request's response topic with its correlation data:
//
//   {"frame":"03 02 01 00 01 02 09","status":"ok","received":"03 02 01 00 00 06"}
//   {"frame":"03 02 01","status":"error","error":"3 bytes, not a frame of 7"}
//
// "received" is every byte the bus returned in the frame's turn, in hex as
// the traffic log writes it; empty when the bus stayed silent.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The most bytes of a refused payload that its answer repeats.
constexpr int kMaxFrameShownBytes = 16;

// The most bytes of a response topic the gateway publishes on.
constexpr int kMaxReplyTopicBytes = 256;

// Where the gateway answers besides a request's own ".../response": the
// reply space of the request's bus, "<base>/<bus>/frames/reply/" and one or
// more levels below it (an mqtt:// line's is ".../reply/<user>/<client>").
// No state, set, frames/in, traffic or discovery topic lies there, so a
// client cannot make the gateway publish anywhere that others read as truth.
QString replySpace(const QString &base, const QString &bus);
// Why the gateway will not answer on `topic` for a request on `bus`, or empty
// when it lies inside the bus's reply space.
QString replyTopicFault(const QString &base, const QString &bus, const QString &topic);

// The bus of "<base>/<bus>/frames/in"; none for any other topic.
std::optional<QString> parseFrameTopic(const QString &base, const QString &topic);

// Why `payload` is not a command frame, or empty when it is one: seven
// bytes, the checksum holds and byte 4 is a command's code.
QString frameFault(const QByteArray &payload);

// The answer to `frame`: with `error` set a refusal, else the bytes received.
QByteArray frameAnswerPayload(const QByteArray &frame, const QByteArray &received,
                              const QString &error);
