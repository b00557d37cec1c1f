// Which device a port number names. Windows: \\.\COMn. Linux, first that applies:
//   1. MOTOR485_PORT_DIR set: the entry comN in that folder, nothing else;
//   2. the entry comN in ports/ beside the program (ln -s /dev/ttyUSB0 ports/com3);
//   3. the n-th serial device really there: /dev/ttyS* without those whose
//      /sys/class/tty/ttySN/type is 0 (no UART behind it), then /dev/ttyUSB*,
//      then /dev/ttyACM*, each series in number order, gaps skipped.
#pragma once

#include <QString>
#include <optional>

struct PortNamingPlaces
{
    std::optional<QString> portDir; // MOTOR485_PORT_DIR
    QString programPortsDir;        // <program folder>/ports
    QString devDir = QStringLiteral("/dev");
    QString sysTtyDir = QStringLiteral("/sys/class/tty");
};

PortNamingPlaces portNamingFromEnvironment();

// The entry that names port `number` (1..255), before links are followed: comN
// in a port folder or /dev/ttyXN; empty when no entry names the number. A link
// whose target is gone still names its port.
QString portEntry(int number, const PortNamingPlaces &places);

// The path to open for port `number`: its entry resolved through links to the
// real device; empty when the number names no device or the link's target is gone.
QString deviceForPort(int number, const PortNamingPlaces &places);
