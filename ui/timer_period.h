// Writing a timer's period: 0 or less stops it, the period it already has
// changes nothing (not even the next tick), anything else starts it anew.
#pragma once

#include <QTimer>

inline void setTimerPeriod(QTimer &timer, int ms)
{
    if (ms <= 0) {
        timer.stop();
        return;
    }
    if (timer.isActive() && timer.interval() == ms)
        return;
    timer.start(ms);
}
