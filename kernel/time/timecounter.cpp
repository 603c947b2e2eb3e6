// Time counters: a cycle counter's value accumulated into nanoseconds.
#include <ovrel/timecounter.h>

void timecounter_init(timecounter *tc, const cyclecounter *cc, u64 start_tstamp)
{
    tc->cc = cc;
    tc->cycle_last = cc->read(cc);
    tc->nsec = start_tstamp;
    tc->mask = (1ULL << cc->shift) - 1;
    tc->frac = 0;
}

// Nanoseconds since the last read; the caller must read often enough that
// the counter wraps less than once in between.
static u64 timecounter_read_delta(timecounter *tc)
{
    u64 cycle_now = tc->cc->read(tc->cc);
    u64 delta = (cycle_now - tc->cycle_last) & tc->cc->mask;
    u64 ns = cyclecounter_cyc2ns(tc->cc, delta, tc->mask, &tc->frac);
    tc->cycle_last = cycle_now;
    return ns;
}

u64 timecounter_read(timecounter *tc)
{
    tc->nsec += timecounter_read_delta(tc);
    return tc->nsec;
}

// ns of `cycles` before the last read, undoing the carried fraction.
static u64 cc_cyc2ns_backwards(const cyclecounter *cc, u64 cycles, u64 frac)
{
    return (cycles * cc->mult - frac) >> cc->shift;
}

u64 timecounter_cyc2time(const timecounter *tc, u64 cycle_tstamp)
{
    u64 delta = (cycle_tstamp - tc->cycle_last) & tc->cc->mask;
    u64 nsec = tc->nsec, frac = tc->frac;
    // More than half the counter ahead means it is really behind.
    if (delta > tc->cc->mask / 2) {
        delta = (tc->cycle_last - cycle_tstamp) & tc->cc->mask;
        return nsec - cc_cyc2ns_backwards(tc->cc, delta, frac);
    }
    return nsec + cyclecounter_cyc2ns(tc->cc, delta, tc->mask, &frac);
}
