#pragma once
// A free-running hardware cycle counter turned into 64-bit nanoseconds,
// for drivers of clocks on devices.
#include <ovrel/types.h>

// Provided by the driver: how to read its counter and convert cycles.
struct cyclecounter {
    u64 (*read)(const cyclecounter *cc);
    u64 mask;
    u32 mult;
    u32 shift;
};

struct timecounter {
    const cyclecounter *cc;
    u64 cycle_last;
    u64 nsec;
    u64 mask; // the fractional-nanosecond bits: 2^shift - 1
    u64 frac; // carried fraction, scaled by 2^shift
};

// Cycles to ns, carrying the fraction in *frac so that repeated
// conversions lose no sub-nanosecond parts.
static inline u64 cyclecounter_cyc2ns(const cyclecounter *cc, u64 cycles, u64 mask, u64 *frac)
{
    u64 ns = cycles * cc->mult + *frac;
    *frac = ns & mask;
    return ns >> cc->shift;
}

void timecounter_init(timecounter *tc, const cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(timecounter *tc);
// The time of counter value cycle_tstamp (before or after the last read),
// without changing tc.
u64 timecounter_cyc2time(const timecounter *tc, u64 cycle_tstamp);
