// Choosing, starting and remembering the serial port number.
#pragma once

#include "protocol/process_state.h"
#include "serial/serial_link.h"

#include <QString>

// The two captions that port selection writes in the window.
class PortCaptions
{
public:
    virtual ~PortCaptions() = default;
    virtual void setPortCaption(const QString &text) = 0;   // "COM" + portText
    virtual void setStatusCaption(const QString &text) = 0; // the port status line
    // Beside the status line: why the port did not start; empty after a start.
    virtual void setStatusToolTip(const QString &text) = 0;
};

// What a first line of the port file names: the text the captions show ("1"
// when the line is empty) and the port number read from it (0 opens port 1).
struct RememberedPort
{
    QString text;
    std::uint8_t number = 0;
};
RememberedPort portFromFirstLine(const QString &firstLine);

// The status line after a start: "串口 3 启动成功！" or "串口 3 启动失败，请重新选择！".
QString portStatusText(const QString &portText, bool started);

void restorePort(ProcessState &state, const QString &portFilePath, PortControl &port,
                 PortCaptions &captions);
void applyPort(ProcessState &state, PortControl &port, PortCaptions &captions);
void stepPortDown(ProcessState &state, PortControl &port, PortCaptions &captions);
void stepPortUp(ProcessState &state, PortControl &port, PortCaptions &captions);
void savePort(ProcessState &state, const QString &portFilePath);
