// RDMA flavour of the moderation algorithm: decided by completion rates,
// over nine profile positions.
#include <ovrel/dim.h>
#include <ovrel/compiler.h>
#include "dim_internal.h"

// Tunes completion moderation for RDMA queues by walking the profile index up or down according to
// completion rates. rdma_dim adds each call to a running mark, and once enough events have passed
// it turns the window into rates for rdma_dim_decision. A changed index schedules the work item
// and halts measuring until the phase is set back from outside. Unlike the network flavour it
// counts no fatigue and does not park; at an edge it turns around.
static int rdma_dim_step(dim_ctx *dim)
{
    if (dim->tuning == DIM_GOING_RIGHT) {
        if (dim->profile_index == (RDMA_DIM_PARAMS_NUM_PROFILES - 1))
            return DIM_ON_EDGE;
        dim->profile_index++;
        dim->right_steps++;
    }
    if (dim->tuning == DIM_GOING_LEFT) {
        if (dim->profile_index == 0)
            return DIM_ON_EDGE;
        dim->profile_index--;
        dim->left_steps++;
    }
    return DIM_STEPPED;
}

// The completion rate decides first, and completions per event only when that rate is within 10%
// of the old one. No completions in the previous window means the same, so the first comparison
// after an idle start does not cause a step.
static int rdma_dim_stats_compare(const dim_rates *curr, const dim_rates *prev)
{
    // first stat
    if (!prev->comps_per_ms)
        return DIM_STATS_SAME;

    if (dim_significant_diff(curr->comps_per_ms, prev->comps_per_ms))
        return (curr->comps_per_ms > prev->comps_per_ms) ? DIM_STATS_BETTER : DIM_STATS_WORSE;

    if (dim_significant_diff(curr->comps_per_event_pct, prev->comps_per_event_pct))
        return (curr->comps_per_event_pct > prev->comps_per_event_pct) ? DIM_STATS_BETTER
                                                                        : DIM_STATS_WORSE;

    return DIM_STATS_SAME;
}

static bool rdma_dim_decision(const dim_rates *curr, dim_ctx *dim)
{
    int prev_ix = dim->profile_index;
    u8 state = dim->tuning;

    // A parked context just has its reference rates refreshed.
    if (state != DIM_PARKING_ON_TOP && state != DIM_PARKING_TIRED) {
        switch (rdma_dim_stats_compare(curr, &dim->prev_rates)) {
        case DIM_STATS_SAME:
            // Few completions per event: go back to the fastest profile.
            if (curr->comps_per_event_pct <= 50 * prev_ix)
                dim->profile_index = 0;
            break;
        case DIM_STATS_WORSE:
            // The turn comes before the shared step, so a worse result moves the index back the
            // way it came.
            dim_turn(dim);
            fallthrough;
        case DIM_STATS_BETTER:
            // The edge leaves the index where it is; turning now makes the next step lead away
            // from it.
            if (rdma_dim_step(dim) == DIM_ON_EDGE)
                dim_turn(dim);
            break;
        }
    }

    // Updated on every decision, so the next comparison is with the window just judged.
    dim->prev_rates = *curr;
    return dim->profile_index != prev_ix;
}

void rdma_dim(dim_ctx *dim, u64 completions)
{
    dim_mark *curr = &dim->current_mark;
    dim_rates rates;

    curr->stamp = ktime_get();
    curr->packets = 0;
    curr->bytes = 0;
    // Each call counts as one event, so a window closes after DIM_NEVENTS calls. The counters run
    // on in every phase and may wrap, since only masked differences are used.
    curr->events++;
    curr->completions += (u32)completions;

    switch (dim->phase) {
    case DIM_MEASURE_IN_PROGRESS:
        if (!dim_event_gap_reached(&dim->start_mark, curr))
            break;
        if (!dim_calc_stats(&dim->start_mark, curr, &rates))
            break;
        if (rdma_dim_decision(&rates, dim)) {
            dim->phase = DIM_APPLY_NEW_PROFILE;
            schedule_work(&dim->work);
            break;
        }
        fallthrough;
    case DIM_START_MEASURE:
        dim->start_mark = *curr;
        dim->start_mark.stamp = ktime_get();
        dim->phase = DIM_MEASURE_IN_PROGRESS;
        break;
    case DIM_APPLY_NEW_PROFILE:
        break;
    }
}
