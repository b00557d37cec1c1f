// Why a serial port did not open, in a few plain Chinese words for the
// operator: the tooltip of the status line after a failed start.
#pragma once

#include <QByteArray>
#include <QString>

#ifndef Q_OS_WIN
#include <QSerialPort>
#endif

// No entry names the port number.
QString noDeviceReason();

// The entry is a link whose target is gone: names the first missing target.
QString missingTargetReason(const QString &entry);

// An open device went away (pulled out, its driver gone).
QString deviceLostReason(const QString &device);

#ifdef Q_OS_WIN
// Why \\.\COMn did not open, from the system's error number.
QString comOpenFailureReason(const QString &device, unsigned long error);
// The port opened but refused the line settings or a purge.
QString comSettingsRefusedReason(const QString &device, unsigned long error);
#else
// Why QSerialPort could not open `device`, found out after the fact: first
// the lock file of a program holding it, then the device itself (missing, no
// permission, held exclusively, not a terminal). `error` and `errorText` are
// QSerialPort's; the text is shown when nothing more precise is found.
QString openFailureReason(const QString &device, QSerialPort::SerialPortError error,
                          const QString &errorText);

// Where Qt's QSerialPort takes the lock file for `device`: LCK.. and the
// device's name below /dev with '/' as '_', in the first of its folders that
// is readable and either holds that file already or is writable.
QString serialPortLockFile(const QString &device);
#endif

// Serial servers on the network; `server` is HOST:PORT as the operator wrote it.
QString badUrlReason(const QString &text);
QString hostNotFoundReason(const QString &host);
QString lookupTimeoutReason(const QString &host);
QString connectionRefusedReason(const QString &server);
QString connectTimeoutReason(const QString &server);
QString networkErrorReason(const QString &server, const QString &errorText);
// The server closed the connection before it served us; why, from what it
// said first: ser2net says `Port already in use` while another client holds
// its port, and `Device open failure: ...` when the device behind it does not
// open.
QString serverClosedReason(const QString &server, const QByteArray &said);
QString noNegotiationReason(const QString &server);
QString notComPortServerReason(const QString &server);
// The server will not send or receive Telnet BINARY (RFC 856).
QString binaryRefusedReason(const QString &server);
// The server applied `applied` where `asked` was asked for `setting`.
QString settingRefusedReason(const QString &server, const QString &setting, const QString &asked,
                             const QString &applied);
QString connectionLostReason(const QString &server);

// What a start failure comes down to, from one of the reasons above: in use
// (by a program or another client of a server), no permission, no device
// behind a server that serves, or no device to be had otherwise (missing,
// gone, not a serial port, a server that does not serve).
enum class PortProblem { NoDevice, NoPermission, InUse, NoServerDevice };
PortProblem portProblem(const QString &reason);
