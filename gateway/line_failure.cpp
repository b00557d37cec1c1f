/*
 * Prefers the given loss reason, then the link's start failure, and otherwise returns a fixed
 * sentence.
 */
#include "gateway/line_failure.h"

#include "serial/serial_link.h"

QString lineFailureText(const SerialLink &link, const QString &lostReason)
{
    if (!lostReason.isEmpty())
        return lostReason;
    const QString why = link.startFailureReason();
    return why.isEmpty() ? QStringLiteral("the line went away") : why;
}
