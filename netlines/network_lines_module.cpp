// What the program looks up in this module: its version, which must be the
// program's own, and a maker of lines to serial servers.
#include "netlines/network_line.h"

#include <QtGlobal>

extern "C" Q_DECL_EXPORT const char *motor485NetworkLinesVersion()
{
    return MOTOR485_VERSION;
}

extern "C" Q_DECL_EXPORT SerialLine *motor485NewNetworkLine()
{
    return new NetworkLine;
}

#ifdef MOTOR485_MQTT_LINES
#include "netlines/mqtt_line.h"

extern "C" Q_DECL_EXPORT SerialLine *motor485NewMqttLine()
{
    return new MqttLine;
}
#endif
