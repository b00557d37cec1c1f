// The handful of values that live from start-up to the end of the process and
// that every handler reaches directly. The program has exactly one, owned by app/.
#pragma once

#include "protocol/status_frame.h"

#include <QString>
#include <cstdint>

struct ProcessState
{
    StatusFrameCollector rxBuffer; // the reply being received; empty = nothing pending
    std::uint8_t idleTicks = 0;    // idle-timer ticks since the last received byte, wrapping
    std::uint8_t portNumber = 0;   // current serial port number
    QString portText;              // what the window shows after "COM"
};
