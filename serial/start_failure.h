// Why a serial port did not open, in a few plain Chinese words for the
// operator: the tooltip of the status line after a failed start.
#pragma once

#include <QSerialPort>
#include <QString>

// No entry names the port number.
QString noDeviceReason();

// The entry is a link whose target is gone: names the first missing target.
QString missingTargetReason(const QString &entry);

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
