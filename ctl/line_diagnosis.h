// Why a motor does not answer: what the line is, what came back to one
// read-position and to a broadcast read-address, and one verdict with the
// advice an operator can act on.
#pragma once

#include "protocol/address_codec.h"
#include "protocol/traffic_line.h"
#include "serial/line_failure.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

class SerialLink;

// The device behind a path as the kernel tells it, from sysfs.
struct LineIdentity
{
    QString driver;                 // 8250, ftdi_sio, ch341, cp210x, pl2303, cdc_acm, ...; empty when none
    std::optional<int> latencyMs;   // a USB adapter's latency timer, where the driver has one
    QString latencyFile;            // where it is set
};
LineIdentity identifyLine(const QString &device, const QString &sysTtyDir = QStringLiteral("/sys/class/tty"));

// Six bytes whose checksum holds and which are not the probe's reply, and why.
struct ProbeReject
{
    QByteArray bytes;
    QString why; // "another motor's reply", "reply to another command"
};

// What came back to one frame within the watch.
struct ProbeResult
{
    QByteArray sent;
    QByteArray echo;                 // our own frame, heard back
    QByteArray data;                 // everything else, in order
    // The reply: to a frame for one motor, the first six valid bytes that
    // carry its address and the frame's code; to the broadcast, the first
    // six valid bytes.
    std::optional<QByteArray> reply;
    double replyMs = 0;              // from the frame's last byte to the reply's sixth
    std::vector<ProbeReject> rejected; // valid, but from another motor or to another command
    QStringList answeredBy;            // the broadcast: every motor that answered, in order
};

// Sends `frame` and watches the line for up to `watchMs`; ends early once the
// reply to a frame for one motor has come, once the line has stayed quiet
// for a moment after the answers to the broadcast, or when the line is lost.
ProbeResult probeLine(SerialLink &link, const QByteArray &frame, int watchMs);

struct Diagnosis
{
    QString verdict; // ok, no-device, no-permission, in-use, tls, lost, silent, echo-only,
                     // garbled, other-address
    QString summary; // one sentence
    QStringList advice;
    QString answeringAddress;          // ok and other-address: the motor that answered
    QString broadcastAddress;          // who answered the broadcast, if anyone (the first)
    QStringList broadcastAddresses;    // every motor that answered it, when more than one
    std::optional<double> replyMs;     // ok
    QByteArray garbledBytes;           // garbled
    LineFailure failure; // no-device, no-permission, in-use, lost, broker, gateway-offline,
                         // bus-unknown, bus-offline: why
};

// The verdict from the two probes, `asked` being the address read-position went to.
Diagnosis judgeLine(const QString &asked, const ProbeResult &unicast, const ProbeResult &broadcast);
// For a port that did not open.
Diagnosis judgeStartFailure(const LineFailure &failure);
// For a line lost during the probes, `failure` being the link's; `server`: a
// serial server's line.
Diagnosis judgeLostLine(const LineFailure &failure, bool server);
