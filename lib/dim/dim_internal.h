#pragma once
// Helpers of the moderation flavours.
#include <ovrel/dim.h>

#include <ovrel/time.h> // USEC_PER_MSEC
#define DIV_ROUND_UP_ULL(n, d) (((u64)(n) + (d) - 1) / (d))

// Counters differ modulo their width.
static inline u64 dim_bit_gap(unsigned int bits, u64 end, u64 start)
{
    u64 mask = (bits >= 64) ? ~0ULL : (1ULL << bits) - 1;
    return (end - start) & mask;
}

// A difference is significant when above 10% of a non-zero reference.
static inline bool dim_significant_diff(int val, int ref)
{
    if (!ref)
        return false;
    long d = (long)val - ref;
    if (d < 0)
        d = -d;
    return (100L * d) / ref > 10;
}

static inline bool dim_event_gap_reached(const dim_mark *start, const dim_mark *end)
{
    return dim_bit_gap(16, end->events, start->events) >= DIM_NEVENTS;
}
