// Choosing, starting and remembering the serial port number.
#pragma once

#include "serial/port_file.h"
#include "serial/serial_link.h"
#include "ui/logic/process_state.h"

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

// The status line after a start: "串口 3 启动成功！" or "串口 3 启动失败，请重新选择！".
QString portStatusText(const QString &portText, bool started);

void restorePort(ProcessState &state, const QString &portFilePath, PortControl &port,
                 PortCaptions &captions);
void applyPort(ProcessState &state, PortControl &port, PortCaptions &captions);
void stepPortDown(ProcessState &state, PortControl &port, PortCaptions &captions);
void stepPortUp(ProcessState &state, PortControl &port, PortCaptions &captions);
void savePort(ProcessState &state, const QString &portFilePath);
