#include "ui/logic/port_selection.h"

#include <memory>

QString portStatusText(const QString &portText, bool started)
{
    return QStringLiteral("串口 ") + portText +
           (started ? QStringLiteral(" 启动成功！") : QStringLiteral(" 启动失败，请重新选择！"));
}

// The caption shows the first line exactly as the file holds it (" 12", "300",
// "abc"); only the port number is normalised, and the first step replaces the
// text with the number's own digits.
void restorePort(ProcessState &state, const QString &portFilePath, PortControl &port,
                 PortCaptions &captions)
{
    const RememberedPort remembered = portFromFirstLine(readPortFileFirstLine(portFilePath));
    state.portText = remembered.text;
    state.portNumber = remembered.number;
    applyPort(state, port, captions);
}

// The status line tells how the start ended. A start that has to wait (a
// serial server or a broker that is slow to answer) leaves the status line
// empty meanwhile: the old port's words no longer hold, and the new port's
// are not known yet.
void applyPort(ProcessState &state, PortControl &port, PortCaptions &captions)
{
    captions.setPortCaption(QStringLiteral("COM") + state.portText);
    port.setPortNumber(state.portNumber); // the link opens port 1 for a 0 read from the file
    const auto ended = std::make_shared<bool>(false);
    port.startThen([&port, &captions, portText = state.portText, ended](int opened) {
        *ended = true;
        const bool started = opened == 1;
        captions.setStatusCaption(portStatusText(portText, started));
        captions.setStatusToolTip(started ? QString() : windowText(port.startFailure()));
    });
    if (!*ended) {
        captions.setStatusCaption(QString());
        captions.setStatusToolTip(QString());
    }
}

// The buttons never reach 0: it is skipped in both directions.
void stepPortDown(ProcessState &state, PortControl &port, PortCaptions &captions)
{
    port.stop(); // the old port is closed even when the next one fails to open
    state.portNumber = static_cast<std::uint8_t>(state.portNumber - 1);
    if (state.portNumber == 0)
        state.portNumber = 255;
    state.portText = QString::number(state.portNumber);
    applyPort(state, port, captions);
}

void stepPortUp(ProcessState &state, PortControl &port, PortCaptions &captions)
{
    port.stop();
    state.portNumber = static_cast<std::uint8_t>(state.portNumber + 1);
    if (state.portNumber == 0)
        state.portNumber = 1;
    state.portText = QString::number(state.portNumber);
    applyPort(state, port, captions);
}

// A file that cannot be opened or replaced keeps what it held; nothing is reported.
void savePort(ProcessState &state, const QString &portFilePath)
{
    writePortFile(portFilePath, QByteArray::number(state.portNumber));
}
