// Why a line did not open, found out after the fact where the system's own
// error says too little: the lock file of the program holding a device, the
// device's owner and group, what a serial server said before it closed.
#pragma once

#include "serial/line_failure.h"

#include <QByteArray>
#include <QString>

#ifndef Q_OS_WIN
#include <QSerialPort>
#endif

// The entry is a link whose target is gone: names the first missing target.
LineFailure missingTarget(const QString &entry);

#ifdef Q_OS_WIN
// Why \\.\COMn did not open, from the system's error number.
LineFailure comOpenFailure(const QString &device, unsigned long error);
#else
// Why QSerialPort could not open `device`: first the lock file of a program
// holding it, then the device itself (missing, no permission, held
// exclusively, not a terminal). `error` and `errorText` are QSerialPort's; the
// text is the detail when nothing more precise is found.
LineFailure openFailure(const QString &device, QSerialPort::SerialPortError error,
                        const QString &errorText);

// Where Qt's QSerialPort takes the lock file for `device`: LCK.. and the
// device's name below /dev with '/' as '_', in the first of its folders that
// is readable and either holds that file already or is writable.
QString serialPortLockFile(const QString &device);
#endif

// A serial server (`server` is HOST:PORT as the operator wrote it) closed the
// connection before it served us; why, from what it said first: ser2net says
// `Port already in use` while another client holds its port, `Port's device
// already in use` while a client of another of its ports holds the device,
// and `Device open failure: ...` when the device behind it does not open.
LineFailure serverClosed(const QString &server, const QByteArray &said);
