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

// What came back to one frame within the watch.
struct ProbeResult
{
    QByteArray sent;
    QByteArray echo;                 // our own frame, heard back
    QByteArray data;                 // everything else, in order
    std::optional<QByteArray> reply; // the first six bytes whose checksum holds
    double replyMs = 0;              // from the frame's last byte to the reply's sixth
};

// Sends `frame` and watches the line for up to `watchMs`; ends early once a
// reply from `expected` has come (any reply when `expected` is empty), or
// the line is lost.
ProbeResult probeLine(SerialLink &link, const QByteArray &frame, int watchMs,
                      const std::optional<DeviceAddress> &expected);

struct Diagnosis
{
    QString verdict; // ok, no-device, no-permission, in-use, tls, lost, silent, echo-only,
                     // garbled, other-address
    QString summary; // one sentence
    QStringList advice;
    QString answeringAddress;          // ok and other-address: the motor that answered
    QString broadcastAddress;          // who answered the broadcast, if anyone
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
