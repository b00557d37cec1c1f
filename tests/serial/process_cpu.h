// CPU time of this process, for checking that an idle port does not spin.
#pragma once

#include <sys/resource.h>

// User and system time used by every thread of this process so far, in seconds.
inline double cpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}
