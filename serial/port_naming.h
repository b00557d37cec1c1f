// Which device a port number names. Linux, first that applies:
//   1. MOTOR485_PORT_DIR set: the entry comN in that folder, nothing else;
//   2. the entry comN in ports/ beside the program (ln -s /dev/ttyUSB0 ports/com3),
//      unless this is the installed copy;
//   3. the entry comN in $XDG_CONFIG_HOME/motor485/ports (~/.config/...);
//   4. the n-th serial device really there: /dev/ttyS* without those whose
//      /sys/class/tty/ttySN/type is 0 (no UART behind it), then /dev/ttyUSB*,
//      then /dev/ttyACM*, each series in number order, gaps skipped.
// An entry is a link to a device, or a small text file whose first line is a
// serial server's URL (rfc2217://HOST:PORT or tcp://HOST:PORT, or either in
// TLS: rfc2217+tls://, tcp+tls://, files in the query): the number
// is pinned to that server; on Linux the first line may also be a device's
// path. Lines after the first give the port's settings: "echo=on" for an
// adapter that hears its own frames, "echo=off" for one that never does
// ("echo=auto", the default, learns it from the traffic).
// Windows: the same folders (ports\ beside the program, then
// %APPDATA%\motor485\ports) hold only pinned URLs, as comN or portN (COM1 to
// COM9 are reserved file names there); otherwise \\.\COMn.
#pragma once

#include "serial/echo_filter.h"

#include <QString>
#include <optional>

struct PortNamingPlaces
{
    std::optional<QString> portDir; // MOTOR485_PORT_DIR
    QString programPortsDir;        // <program folder>/ports; empty for the installed copy
    QString configPortsDir;         // <user's configuration folder>/motor485/ports
    QString devDir = QStringLiteral("/dev");
    QString sysTtyDir = QStringLiteral("/sys/class/tty");
};

PortNamingPlaces portNamingFromEnvironment();

// The entry that names port `number` (1..255), before links are followed: comN
// in a port folder or /dev/ttyXN; empty when no entry names the number. A link
// whose target is gone still names its port.
QString portEntry(int number, const PortNamingPlaces &places);

// The path to open for port `number`: its entry resolved through links to the
// real device, or the URL it is pinned to; empty when the number names no
// device or the link's target is gone.
QString deviceForPort(int number, const PortNamingPlaces &places);

// The path to open for an entry portEntry found, as deviceForPort gives it.
QString deviceForEntry(const QString &entry);

// The path to open for a device or URL the operator names instead of a port
// number: a URL as it is; on Linux a device through its links to the real
// device, as the numbering does, so that one lock file covers every name of
// it. Empty when a link's target is gone.
QString chosenDevicePath(const QString &chosen);

// The URL in a pinned entry's first line; empty when `entry` is not a
// regular file or its first line is no URL.
QString pinnedUrl(const QString &entry);

// The device path in a pinned entry's first line (Linux); empty otherwise.
QString pinnedDevice(const QString &entry);

// "echo=auto|on|off" on a line after a pinned entry's first; nullopt when the
// entry says nothing of it or says something else.
std::optional<EchoSetting> pinnedEchoSetting(const QString &entry);
std::optional<EchoSetting> echoSettingFromText(const QString &text);
