// Why a bus's line is not serving, as its offline state tells it: the one
// place where the gateway reads a failure off the serial link.
#pragma once

#include "serial/line_failure.h"

#include <QString>

class SerialLink;

// After a start() that failed: `lost` empty, the link's start failure. After
// the link's lost() signal: the failure it gave.
LineFailure busFailure(const SerialLink &link, const LineFailure &lost = LineFailure());
// The failure in English, for the offline state's reason and the answers.
QString busFailureText(const LineFailure &failure);
