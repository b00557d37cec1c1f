// What every line is set to, whatever carries it: 9600 8N1, no flow control,
// RTS on. A line's open() applies these and nothing else.
#pragma once

#include <QString>

struct LineSettings
{
    // A device's own time limits (Windows applies them in the driver): at most
    // this between two bytes, and a transfer of k bytes at most this * k + this.
    static constexpr int kTimeoutMs = 1000;

    int baudRate = 9600;
    int dataBits = 8;
    bool parity = false;    // none
    int stopBits = 1;
    bool flowControl = false; // none, either way
    bool rts = true;          // asserted

    // "9600 8N1", as the operator knows a line.
    QString text() const
    {
        return QStringLiteral("%1 %2%3%4").arg(baudRate).arg(dataBits).arg(QChar(parity ? u'E' : u'N')).arg(stopBits);
    }
};

// One of the settings above, where a peer applied another value than asked.
enum class LineSetting { BaudRate, DataBits, Parity, StopBits, FlowControl, Rts };
