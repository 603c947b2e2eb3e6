// Building blocks shared by the network and RDMA moderation flavours.
#include <ovrel/dim.h>
#include "dim_internal.h"

// Keeps the search state of the moderation flavours, that is direction, steps taken each way and
// fatigue, and turns two counter marks into rates. A flavour gets its rates from dim_calc_stats,
// compares them with the previous ones and then turns, checks for the top or parks with these
// helpers. The steps themselves are taken by the flavours.
bool dim_on_top(dim_ctx *dim)
{
    switch (dim->tuning) {
    case DIM_PARKING_ON_TOP:
    case DIM_PARKING_TIRED:
        return true;
    case DIM_GOING_RIGHT:
        // Two steps left, a turn and one step back right give left_steps 2 and right_steps 1: the
        // walk overshot and now stands on the best profile.
        return (dim->left_steps > 1) && (dim->right_steps == 1);
    default: // DIM_GOING_LEFT
        return (dim->right_steps > 1) && (dim->left_steps == 1);
    }
}

void dim_turn(dim_ctx *dim)
{
    switch (dim->tuning) {
    case DIM_PARKING_ON_TOP:
    case DIM_PARKING_TIRED:
        break;
    case DIM_GOING_RIGHT:
        dim->tuning = DIM_GOING_LEFT;
        // Only the new direction's count restarts; the old one stays for dim_on_top to judge the
        // earlier walk.
        dim->left_steps = 0;
        break;
    case DIM_GOING_LEFT:
        dim->tuning = DIM_GOING_RIGHT;
        dim->right_steps = 0;
        break;
    }
}

void dim_park_on_top(dim_ctx *dim)
{
    dim->right_steps = 0;
    dim->left_steps = 0;
    dim->fatigue = 0;
    dim->tuning = DIM_PARKING_ON_TOP;
}

void dim_park_tired(dim_ctx *dim)
{
    dim->right_steps = 0;
    dim->left_steps = 0;
    // Fatigue is kept, unlike in dim_park_on_top, because net_dim_decision counts it down as the
    // parking time.
    dim->tuning = DIM_PARKING_TIRED;
}

bool dim_calc_stats(const dim_mark *start, const dim_mark *end, dim_rates *curr)
{
    // u32 holds up to 71 minutes, should be enough
    u32 delta_us = (u32)ktime_us_delta(end->stamp, start->stamp);
    // Masked to 32 bits, so a wrapped counter still works: from 0xfffffffe to 3 gives 5.
    u32 npkts = (u32)dim_bit_gap(32, end->packets, start->packets);
    u32 nbytes = (u32)dim_bit_gap(32, end->bytes, start->bytes);
    u32 ncomps = (u32)dim_bit_gap(32, end->completions, start->completions);

    // Avoids dividing by zero; curr is left unwritten, so callers must not use it.
    if (!delta_us)
        return false;

    // Rates round up: 3 packets in 2000 us give 3000 / 2000, stored as 2, so light traffic does
    // not read as none.
    curr->pkts_per_ms = (int)DIV_ROUND_UP_ULL(npkts * USEC_PER_MSEC, delta_us);
    curr->bytes_per_ms = (int)DIV_ROUND_UP_ULL(nbytes * USEC_PER_MSEC, delta_us);
    curr->events_per_ms = (int)DIV_ROUND_UP_ULL(DIM_NEVENTS * USEC_PER_MSEC, delta_us);
    curr->comps_per_ms = (int)DIV_ROUND_UP_ULL(ncomps * USEC_PER_MSEC, delta_us);
    if (curr->events_per_ms != 0)
        curr->comps_per_event_pct = (int)((u64)curr->comps_per_ms * 100 / curr->events_per_ms);
    else
        curr->comps_per_event_pct = 0;
    return true;
}
