#pragma once
// Calendar conversion of the time subsystem.
#include <ovrel/types.h>

typedef s64 time64_t;

#ifdef VMOVREL_HOST
#include <time.h> // the host's struct tm has the same fields
#else
struct tm {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;   // 0-11
    long tm_year; // years since 1900
    int tm_wday;
    int tm_yday;
};
#endif

// Seconds since 1970 plus offset (seconds) -> broken-down UTC time.
void time64_to_tm(time64_t totalsecs, int offset, struct tm *result);

// A point in time or a duration: seconds and nanoseconds.
struct timespec64 {
    time64_t tv_sec;
    long tv_nsec;
};
// The architecture's clock set-up at start-up.
void time_init(void);
