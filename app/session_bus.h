// The D-Bus session bus, where there is none. Qt reaches for it while the
// window is built (accessibility, the global menu bar, StatusNotifierItem tray
// icons). Without a bus, libdbus would autolaunch one: fork the process, look
// for dbus-launch along PATH and, where dbus-x11 is installed, leave a bus
// daemon behind on which no panel or accessibility service of the session
// listens. That costs about a tenth of a bare Qt window's start-up and gains
// nothing, so the program points Qt at an address that fails at once.
#pragma once

#include <QByteArray>
#include <QString>

// The address to use instead of an autolaunch: empty where the session names
// its bus (DBUS_SESSION_BUS_ADDRESS, here `address`) or keeps it at its
// standard place ($XDG_RUNTIME_DIR/bus, a socket of this user's).
QByteArray sessionBusStandIn(const QByteArray &address, const QString &runtimeDir);

// Before the QApplication: sets DBUS_SESSION_BUS_ADDRESS to the stand-in, if
// there is one.
void avoidSessionBusAutolaunch();
