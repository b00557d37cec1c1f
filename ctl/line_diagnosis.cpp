/*
 * Works out why a motor does not answer, in three stages that share no state beyond the values
 * passed on. Sysfs is read for the driver and latency timer behind a device path; a frame is then
 * sent over an open link, with whatever comes back sorted into reply, rejected frames, raw bytes
 * and echo; last, such findings become a verdict with advice. The judging functions do no I/O:
 * judgeLine weighs one probe to the motor against one broadcast probe, while the other two need
 * only the link's failure. Only the probe runs an event loop, so it needs a thread where Qt events
 * can be delivered.
 */
#include "ctl/line_diagnosis.h"

#include "bus/command_runner.h"
#include "protocol/reply_match.h"
#include "protocol/status_frame.h"
#include "serial/serial_link.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

namespace {

// The address is a frame's first three bytes, so `reply` must hold at least three; callers pass
// whole six-byte status frames.
QString addressOf(const QByteArray &reply)
{
    return formatAddressBytes(std::uint8_t(reply[0]), std::uint8_t(reply[1]),
                              std::uint8_t(reply[2]));
}

// The driver's name as operators know it: its module's (ch341, where the
// driver registers as ch341-uart), and 8250 for the UART family, which
// registers under a few names and is often built in.
QString driverName(const QString &driverLink)
{
    // A driver built into the kernel may have no module link. symLinkTarget() is then empty, and
    // the name comes from the driver link's own target instead.
    const QString module = QFileInfo(driverLink + QStringLiteral("/module")).symLinkTarget();
    const QString name =
        QFileInfo(module.isEmpty() ? QFileInfo(driverLink).symLinkTarget() : module).fileName();
    // The match is on whole names, except for the prefix: "serial8250" and "dw-apb-uart.0" both
    // become 8250, while a name such as ch341 passes through unchanged.
    if (name == u"serial8250" || name == u"serial" || name.startsWith(u"dw-apb-uart"))
        return QStringLiteral("8250");
    return name;
}

// Sees the echo the link sets aside.
class EchoWatch final : public TrafficObserver
{
public:
    // The other events are ignored because probeLine takes received bytes from byteReceived;
    // collecting them here as well would keep them twice.
    void portStarted(int, const QString &, const LineFailure &) override {}
    void portStopped() override {}
    void byteWritten(std::uint8_t, bool) override {}
    void bytesRead(const QByteArray &) override {}
    void echoRead(const QByteArray &bytes) override { echo += bytes; }
    QByteArray echo;
};

} // namespace

// Gives what sysfs can tell and leaves the rest empty: a path that does not exist, or a device
// without a driver, yields empty fields and no error.
LineIdentity identifyLine(const QString &device, const QString &sysTtyDir)
{
    LineIdentity line;
    // The canonical path follows links, so a stable alias that points to /dev/ttyUSB0 gives
    // ttyUSB0, the name sysfs files the device under. The path of something that does not exist
    // comes back empty.
    const QString name = QFileInfo(QFileInfo(device).canonicalFilePath()).fileName();
    if (name.isEmpty())
        return line;
    const QString deviceDir = QDir(sysTtyDir).filePath(name + QStringLiteral("/device"));
    // Newer kernels put the serial core's own port and controller devices
    // between a UART's tty and the UART: the driver is the parent's.
    QString driven = QFileInfo(deviceDir).canonicalFilePath();
    // At most two levels are climbed, one for the port device and one for the controller. The path
    // is canonical, so cutting its last part gives the real parent in the device tree. A device
    // without a driver link gives an empty driver path, which also stops the climb.
    for (int level = 0; level < 2 && !driven.isEmpty(); ++level) {
        const QString driver = QFileInfo(driven + QStringLiteral("/driver")).canonicalFilePath();
        if (!driver.contains(u"/bus/serial-base/"))
            break;
        driven = QFileInfo(driven).path();
    }
    // Checked again after the climb, since the device reached may have no driver bound; the driver
    // then stays empty.
    if (!driven.isEmpty() && QFileInfo(driven + QStringLiteral("/driver")).isSymLink())
        line.driver = driverName(driven + QStringLiteral("/driver"));
    // Many drivers have no such file, and then both latency fields stay empty. If the file opens
    // but does not hold a number, only latencyMs stays empty.
    QFile latency(deviceDir + QStringLiteral("/latency_timer"));
    if (latency.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const int ms = latency.readAll().trimmed().toInt(&ok);
        if (ok)
            line.latencyMs = ms;
        // The value is read through the tty's device link, but the path reported is the usb-serial
        // bus one, which names the same attribute by the tty's name.
        line.latencyFile = QStringLiteral("/sys/bus/usb-serial/devices/%1/latency_timer").arg(name);
    }
    return line;
}

// Blocks in a local event loop, so other handlers of this thread can run meanwhile, and `link`
// must outlive the call. The link is left with no traffic observer: a caller that had its own must
// set it again.
ProbeResult probeLine(SerialLink &link, const QByteArray &frame, int watchMs)
{
    ProbeResult result;
    result.sent = frame;
    const auto *sentBytes = reinterpret_cast<const std::uint8_t *>(frame.constData());
    // The size is tested first because isBroadcastFrame gets a bare pointer and cannot know how
    // many bytes lie behind it.
    const bool broadcast = frame.size() == kCommandFrameBytes && isBroadcastFrame(sentBytes);
    EchoWatch watch;
    // Set before the first byte is written, so that no echo is missed.
    link.setTrafficObserver(&watch);
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Every motor that answers the broadcast answers at once, one after the
    // other: once the line has been quiet after an answer, all have.
    QTimer quiet;
    quiet.setSingleShot(true);
    QObject::connect(&quiet, &QTimer::timeout, &loop, &QEventLoop::quit);
    QElapsedTimer sinceSent;
    StatusFrameCollector collector;
    // A line that goes (a pulled adapter, a server that drops us) ends the
    // watch: nothing more can come.
    const QMetaObject::Connection gone =
        QObject::connect(&link, &SerialLink::lost, &loop, &QEventLoop::quit);
    const QMetaObject::Connection bytes =
        QObject::connect(&link, &SerialLink::byteReceived, &loop, [&](quint8 byte) {
            // Every received byte is kept, including those of valid and rejected frames, so
            // judgeLine can show exactly what was heard.
            result.data.append(char(byte));
            // Once an answer has started the quiet timer, any further byte restarts it, so the
            // next motor's answer is not cut off halfway. Before that the timer is idle: noise
            // alone neither shortens nor extends the watch.
            if (quiet.isActive())
                quiet.start(kReplyQuietMs);
            // A frame with a bad checksum is passed over, yet its bytes remain in `data` and can
            // later lead to the garbled verdict.
            const std::optional<StatusFrame> cut = collector.push(byte);
            if (!cut || !cut->checksumHolds())
                return;
            const QByteArray six(reinterpret_cast<const char *>(cut->bytes.data()),
                                 kStatusFrameBytes);
            // Any valid frame counts as an answer to the broadcast, whoever sent it; there is no
            // address to compare it with.
            if (broadcast) {
                result.answeredBy << addressOf(six);
                quiet.start(kReplyQuietMs);
            } else if (frame.size() != kCommandFrameBytes ||
                       !couldBeReply(sentBytes, cut->bytes.data(), kStatusFrameBytes)) {
                // The first three bytes are the address on both sides. With a frame to 01 02 03, a
                // valid frame from 01 02 03 that does not match is for another command, and one
                // from 01 02 04 is another motor's.
                const bool sameMotor = frame.left(3) == six.left(3);
                result.rejected.push_back({six, sameMotor
                                                    ? QStringLiteral("reply to another command")
                                                    : QStringLiteral("another motor's reply")});
                // A rejected frame does not end the watch, as the right reply may still follow it.
                return;
            }
            // Only the first answer sets the reply and its time; later answers to the broadcast
            // are in answeredBy alone.
            if (result.reply)
                return;
            result.reply = six;
            // Nanoseconds to milliseconds with the fraction kept: 12 345 678 ns becomes 12.345678,
            // which the summary shows as 12.3 ms.
            result.replyMs = double(sinceSent.nsecsElapsed()) / 1e6;
            // One motor gives one reply, so there is nothing left to wait for. After a broadcast
            // the quiet timer ends the loop instead.
            if (!broadcast)
                loop.quit();
        });
    // Written only after the signals are connected, so that neither an early byte nor a loss
    // during the writes goes unseen.
    for (const char byte : frame)
        link.writeByte(std::uint8_t(byte));
    // Both the reply time and the watch limit count from the moment the last byte has been handed
    // to the link.
    sinceSent.start();
    limit.start(watchMs);
    // If the link was lost during the writes, its quit() came before the loop ran and had no
    // effect; exec() would then sit out the whole of watchMs.
    if (link.isOpen())
        loop.exec();
    QObject::disconnect(bytes);
    QObject::disconnect(gone);
    // `watch` is a local, so the link must drop its pointer to it before this function returns.
    link.setTrafficObserver(nullptr);
    result.echo = watch.echo;
    return result;
}

// Each kind picks the verdict and the advice, while the precise cause stays in the summary and in
// `failure`. Kinds that call for the same action share a verdict.
Diagnosis judgeStartFailure(const LineFailure &failure)
{
    using Kind = LineFailure::Kind;
    Diagnosis d;
    d.failure = failure;
    const QString reason = englishText(failure);
    switch (failure.kind) {
    case Kind::InUse:
    case Kind::ServerInUse:
        d.verdict = QStringLiteral("in-use");
        d.summary = QStringLiteral("the port is in use: %1").arg(reason);
        d.advice << QStringLiteral("close the other program (the window, another motor485ctl, a "
                                   "terminal) or the other client of the serial server");
        break;
    case Kind::NoPermission:
        d.verdict = QStringLiteral("no-permission");
        d.summary = QStringLiteral("no permission to use the port: %1").arg(reason);
        d.advice << QStringLiteral("join the device's group (dialout on Debian): sudo usermod "
                                   "-aG dialout $USER, then log in again");
        break;
    // Same verdict as the default case but different advice: here the serial server was reached,
    // and what is missing is the device behind it.
    case Kind::ServerNoDevice:
        d.verdict = QStringLiteral("no-device");
        d.summary =
            QStringLiteral("the serial server has no device behind the port: %1").arg(reason);
        d.advice << QStringLiteral("check the serial server's device: that its adapter is plugged "
                                   "into the server and is the device the server's configuration "
                                   "names for this port (ser2net: the connector's serialdev)");
        break;
    case Kind::BadUrl:
        d.verdict = QStringLiteral("bad-url");
        d.summary = QStringLiteral("the address is wrong: %1").arg(reason);
        d.advice << QStringLiteral("correct the address (--device, or the first line of the "
                                   "port's pin file): a serial server as rfc2217://HOST:PORT, "
                                   "tcp://HOST:PORT or their +tls forms (?ca=, cert= and key= "
                                   "name TLS files), a bus behind a gateway as "
                                   "mqtt://[USER@]HOST[:PORT]/BUS or mqtts://...; a password "
                                   "goes in password-file=, never in the address");
        break;
    // One verdict serves all of these, so its advice spans files, certificates and the server's
    // set-up. The reason in the summary tells them apart.
    case Kind::TlsFileMissing:
    case Kind::TlsFileUnreadable:
    case Kind::KeyReadableByOthers:
    case Kind::UntrustedCertificate:
    case Kind::NameMismatch:
    case Kind::ClientCertificateMissing:
    case Kind::ClientCertificateRefused:
    case Kind::TlsNotSpoken:
    case Kind::TlsHandshakeStalled:
    case Kind::ClientKeyMismatch:
        d.verdict = QStringLiteral("tls");
        d.summary = QStringLiteral("the server is not reached in TLS: %1").arg(reason);
        d.advice << QStringLiteral("check the URL's files and the server's TLS set-up: ca= the CA "
                                   "that signed the server's certificate, which names the URL's "
                                   "host; cert= and key= a client certificate the server allows "
                                   "(ser2net: a folder of its CN in authdir), the key readable by "
                                   "its owner only; a +tls URL only for a port served in TLS "
                                   "(ser2net: ssl(...) in the accepter)");
        break;
    // A bus behind a gateway: which of the broker, the gateway and its bus
    // is not there. A silent motor behind a working one reads as on any line.
    case Kind::BrokerUnreachable:
    // A refused login shares the verdict of an unreachable broker, which is why the advice covers
    // the user and ACL as well as host and port.
    case Kind::NotAuthorised:
        d.verdict = QStringLiteral("broker");
        d.summary = QStringLiteral("the MQTT broker is not reached: %1").arg(reason);
        d.advice << QStringLiteral("check that the broker runs and the address's host and port; "
                                   "its user and password-file=, and that the broker's ACL lets "
                                   "the user write <base>/<bus>/frames/in and read the states "
                                   "and its own reply topic");
        break;
    case Kind::GatewayOffline:
        d.verdict = QStringLiteral("gateway-offline");
        d.summary = QStringLiteral("the gateway is silent: %1").arg(reason);
        d.advice << QStringLiteral("start motor485-gateway (systemctl status motor485-gateway, "
                                   "journalctl -u motor485-gateway), or give the address the "
                                   "gateway's base= topic");
        break;
    case Kind::BusUnknown:
        d.verdict = QStringLiteral("bus-unknown");
        d.summary = QStringLiteral("the gateway has no such bus: %1").arg(reason);
        d.advice << QStringLiteral("use a bus the gateway's configuration names (its sections), "
                                   "or add a section for it");
        break;
    case Kind::BusOffline:
        d.verdict = QStringLiteral("bus-offline");
        d.summary = QStringLiteral("the gateway's bus is silent: %1").arg(reason);
        d.advice << QStringLiteral("on the gateway's machine: the bus's line= (its adapter, its "
                                   "serial server); motor485-gateway --check says more");
        break;
    // Catches every kind not listed above. A kind newly added to LineFailure is reported as
    // no-device until it gets a case of its own.
    default:
        d.verdict = QStringLiteral("no-device");
        d.summary = QStringLiteral("the port does not open: %1").arg(reason);
        d.advice << QStringLiteral("check the adapter is plugged in (motor485ctl ports lists what "
                                   "each number reaches), or that the serial server runs and is "
                                   "reachable");
        break;
    }
    return d;
}

// A refusal by the gateway is tested first and ignores `server`. For any other loss `server` picks
// only the advice; verdict and summary do not depend on it.
Diagnosis judgeLostLine(const LineFailure &failure, bool server)
{
    Diagnosis d;
    d.failure = failure;
    // The gateway is there and the bus too, but it would not run the probe:
    // its words say why (queue full, bus offline, ...).
    if (failure.kind == LineFailure::Kind::GatewayRefused) {
        d.verdict = QStringLiteral("gateway-refused");
        d.summary = QStringLiteral("the gateway refused the probe: %1").arg(englishText(failure));
        d.advice << QStringLiteral("see the gateway's reason: a full queue clears when the bus's "
                                   "other clients are served; diagnose again then");
        return d;
    }
    d.verdict = QStringLiteral("lost");
    // The link may report a loss without giving a cause; the summary then falls back to a fixed
    // phrase so that it never ends in nothing.
    d.summary = QStringLiteral("the line was lost during the probes: %1")
                    .arg(failure.isFailure() ? englishText(failure)
                                             : QStringLiteral("the device went away"));
    if (server)
        d.advice << QStringLiteral("check the serial server and the network to it: the server "
                                   "closed the connection or went away (one that serves a "
                                   "single client may have let another in); diagnose again "
                                   "once it is back");
    else
        d.advice << QStringLiteral("check the adapter's plug and cable: the device went away "
                                   "during the probes (motor485ctl ports lists what each "
                                   "number reaches)");
    return d;
}

// The tests run from the strongest evidence to the weakest, and later ones rely on earlier ones
// having returned, so their order matters. `asked` must be written as formatAddressBytes writes
// addresses, because it is compared as text.
Diagnosis judgeLine(const QString &asked, const ProbeResult &unicast, const ProbeResult &broadcast)
{
    Diagnosis d;
    // Filled in before any verdict, so who answered the broadcast is known even when the verdict
    // is ok.
    d.broadcastAddress = broadcast.reply ? addressOf(*broadcast.reply) : QString();
    if (broadcast.answeredBy.size() > 1)
        d.broadcastAddresses = broadcast.answeredBy;
    // The motor's own reply settles it, even if other frames were rejected on the way or other
    // motors answered the broadcast.
    if (unicast.reply) {
        d.verdict = QStringLiteral("ok");
        d.answeringAddress = asked;
        d.replyMs = unicast.replyMs;
        d.summary = QStringLiteral("motor %1 answered in %2 ms")
                        .arg(asked)
                        .arg(unicast.replyMs, 0, 'f', 1);
        return d;
    }
    // A valid reply from another motor: to our frame, or to the broadcast
    // when ours went unanswered. The line works; the address does not.
    QString other;
    // Takes the first rejected frame with a different address. Frames from the asked motor itself
    // are skipped here and dealt with below.
    for (const ProbeReject &r : unicast.rejected)
        if (other.isEmpty() && addressOf(r.bytes) != asked)
            other = addressOf(r.bytes);
    // Noted before the broadcast can fill in `other`, since the summary must say which of the two
    // probes the motor answered.
    const bool toOurFrame = !other.isEmpty();
    // Other motors answering the broadcast is normal on a shared bus, so they count only if the
    // asked one is not among them. If 2 and then 1 answer while 1 is asked for, the address is
    // right and the case goes on to garbled.
    if (!toOurFrame && !broadcast.answeredBy.contains(asked) && !broadcast.answeredBy.isEmpty())
        other = broadcast.answeredBy.front();
    if (!other.isEmpty()) {
        d.verdict = QStringLiteral("other-address");
        d.answeringAddress = other;
        d.summary = toOurFrame
                        ? QStringLiteral("a reply came from motor %1, not from %2").arg(other, asked)
                        : QStringLiteral("motor %1 did not answer; motor %2 answered the broadcast")
                              .arg(asked, other);
        d.advice << QStringLiteral("the line works: use the address of the motor that answered "
                                   "(--address %1), or check the address set on the motor you mean")
                        .arg(other);
        return d;
    }
    // The motor asked for is there and its address is right, yet its reply
    // to read-position did not come through whole, or came with another
    // command's code: the line spoils or loses replies now and then.
    if (!unicast.rejected.empty() || broadcast.answeredBy.contains(asked)) {
        // Rejected frames that get this far all carry the asked address, as any other address
        // would have returned above.
        d.verdict = QStringLiteral("garbled");
        d.garbledBytes = unicast.data;
        const QString where = unicast.rejected.empty()
                                  ? QStringLiteral("motor %1 answered the broadcast").arg(asked)
                                  : QStringLiteral("motor %1 answered").arg(asked);
        // With no data there can be no rejected frame either, so the first wording applies only
        // when the motor was recognised by its answer to the broadcast.
        d.summary = unicast.data.isEmpty()
                        ? QStringLiteral("%1, but its reply to read-position was lost").arg(where)
                    : !unicast.rejected.empty()
                        ? QStringLiteral("%1, but its reply to read-position carried another "
                                         "command's code: %2")
                              .arg(where, hexText(unicast.data))
                        : QStringLiteral("%1, but its reply to read-position came garbled: %2")
                              .arg(where, hexText(unicast.data));
        d.advice << QStringLiteral("the motor and its address are right: check the line for noise "
                                   "(termination, cable, ground); motor485ctl --repeat 100 "
                                   "read-position shows how often replies fail");
        return d;
    }
    // Nobody validly answered the broadcast if this point is reached, so these bytes hold no frame
    // that passed its checksum from either probe. Those heard after the unicast frame come first.
    const QByteArray heard = unicast.data + broadcast.data;
    if (!heard.isEmpty()) {
        d.verdict = QStringLiteral("garbled");
        d.garbledBytes = heard;
        d.summary = QStringLiteral("bytes came back but never a valid reply: %1").arg(hexText(heard));
        d.advice << QStringLiteral("check that the motor runs at 9600 baud 8N1, the A/B wiring "
                                   "and the ground, and the line for noise (termination, cable)");
        return d;
    }
    // The link keeps echo apart from data, so hearing ourselves does not count as bytes coming
    // back. It does show that the adapter transmits, which narrows the advice to the motor and its
    // wiring.
    if (!unicast.echo.isEmpty() || !broadcast.echo.isEmpty()) {
        d.verdict = QStringLiteral("echo-only");
        d.summary = QStringLiteral("only our own frames came back (the adapter hears itself); no "
                                   "motor answered, not to the broadcast either");
        d.advice << QStringLiteral("the adapter sends: check the motor's power, the A/B wiring "
                                   "(swap A and B) and the motor's address");
        return d;
    }
    // With not even an echo, the adapter's own RS-485 side is in doubt too, so the advice adds it
    // to the checks.
    d.verdict = QStringLiteral("silent");
    d.summary = QStringLiteral("no byte came back from motor %1, and nobody answered the broadcast")
                    .arg(asked);
    d.advice << QStringLiteral("check the motor's power, the A/B wiring (swap A and B), that the "
                               "adapter's RS-485 side is connected, and the motor's address");
    return d;
}
