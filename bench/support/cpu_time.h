// CPU seconds (user and system) of the process (RUSAGE_SELF) or of its
// finished children (RUSAGE_CHILDREN), for the benchmarks' ratios.
#pragma once

#include <sys/resource.h>

inline double CpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
