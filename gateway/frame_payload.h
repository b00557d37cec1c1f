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

// The bus of "<base>/<bus>/frames/in"; none for any other topic.
std::optional<QString> parseFrameTopic(const QString &base, const QString &topic);

// Why `payload` is not a command frame, or empty when it is one: seven
// bytes, the checksum holds and byte 4 is a command's code.
QString frameFault(const QByteArray &payload);

// The answer to `frame`: with `error` set a refusal, else the bytes received.
QByteArray frameAnswerPayload(const QByteArray &frame, const QByteArray &received,
                              const QString &error);
