// Why a bus's line is not serving, as its offline state tells it: the one
// place where the gateway reads a failure off the serial link.
#pragma once

#include <QString>

class SerialLink;

// After a start() that failed: `lostReason` empty. After the link's lost()
// signal: the reason it gave.
QString busFailureText(const SerialLink &link, const QString &lostReason = QString());
