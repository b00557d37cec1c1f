// The handful of values that live from start-up to the end of the process and
// that every handler reaches directly. The program has exactly one, owned by app/.
#pragma once

#include <QString>
#include <array>
#include <cstdint>

struct ProcessState
{
    // Eight byte slots each, numbered 1 to 8 on paper: slot k is [k - 1].
    std::array<std::uint8_t, 8> txBuffer{}; // the command frame being sent
    std::array<std::uint8_t, 8> rxBuffer{}; // the status frame being received

    std::uint8_t rxIndex = 0;    // slot the next received byte goes to; 1 = nothing pending
    std::uint8_t idleTicks = 0;  // idle-timer ticks since the last received byte, wrapping
    std::uint8_t portNumber = 0; // current serial port number
    QString portText;            // what the window shows after "COM"
    int portFileHandle = 0;      // the port file's descriptor while it is open, else 0
};
