#include "gateway/bus_failure.h"

#include "serial/serial_link.h"

QString busFailureText(const SerialLink &link, const QString &lostReason)
{
    if (!lostReason.isEmpty())
        return lostReason;
    const LineFailure failure = link.startFailure();
    return failure.isFailure() ? englishText(failure) : QStringLiteral("the line went away");
}
