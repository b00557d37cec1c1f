/*
 * Takes the lost line's failure over the link's start failure, and has words even for an empty
 * one.
 */
#include "gateway/bus_failure.h"

#include "serial/serial_link.h"

LineFailure busFailure(const SerialLink &link, const LineFailure &lost)
{
    return lost.isFailure() ? lost : link.startFailure();
}

QString busFailureText(const LineFailure &failure)
{
    return failure.isFailure() ? englishText(failure) : QStringLiteral("the line went away");
}
