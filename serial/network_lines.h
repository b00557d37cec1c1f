// The lines to serial servers live in a module of their own, loaded the first
// time a port names a URL: a program that only opens local devices never
// loads Qt Network and what it brings (Kerberos, libproxy, compression).
#pragma once

#include "serial/line_failure.h"
#include "serial/serial_line.h"

// A new line to a serial server; nullptr with `failure` set when the module is
// missing, does not load or is of another version than this program.
SerialLine *newNetworkLine(LineFailure &failure);
// A new line to a bus behind motor485-gateway (mqtt://, mqtts://), from the
// same module; nullptr with `failure` set as above, or when this build's
// module has none.
SerialLine *newMqttLine(LineFailure &failure);

// The module's file name without its suffix.
inline const QString kNetworkLinesModule = QStringLiteral("motor485-netlines");
