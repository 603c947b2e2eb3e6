// Network flavour of the moderation algorithm: decided by byte, packet and
// event rates, with five profiles per table.
#include <ovrel/dim.h>
#include <ovrel/compiler.h>
#include "dim_internal.h"

// Tunes interrupt moderation for network queues by walking along a table of profiles and keeping
// the direction as long as the traffic rates improve. net_dim collects samples until enough events
// have passed, turns them into rates and lets net_dim_decision compare them with the previous
// rates and turn, step or park. When the profile index changes, net_dim schedules the work item
// and ignores samples until the phase is set back from outside. The getters translate an index
// into the table entry to apply.
#define NET_DIM_TOO_TIRED (2 * NET_DIM_PARAMS_NUM_PROFILES)

// usecs, packets per profile; by table and period mode.
static const dim_moderation rx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
    { { 1, 256, 0, 0 }, { 8, 256, 0, 0 }, { 64, 256, 0, 0 }, { 128, 256, 0, 0 }, { 256, 256, 0, 0 } },
    { { 2, 256, 0, 0 }, { 8, 128, 0, 0 }, { 16, 64, 0, 0 }, { 32, 64, 0, 0 }, { 64, 64, 0, 0 } },
};
// Same layout as rx_profile, with each packet count half of the receive value at the same
// position.
static const dim_moderation tx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
    { { 1, 128, 0, 0 }, { 8, 128, 0, 0 }, { 32, 128, 0, 0 }, { 64, 128, 0, 0 }, { 128, 128, 0, 0 } },
    { { 5, 128, 0, 0 }, { 8, 64, 0, 0 }, { 16, 32, 0, 0 }, { 32, 32, 0, 0 }, { 64, 32, 0, 0 } },
};

// Both arguments index the table directly, so cq_period_mode must be below DIM_CQ_PERIOD_NUM_MODES
// and ix within 0 to NET_DIM_PARAMS_NUM_PROFILES - 1. The mode is filled into the copy, as the
// table leaves it out.
dim_moderation net_dim_get_rx_moderation(u8 cq_period_mode, int ix)
{
    dim_moderation m = rx_profile[cq_period_mode][ix];
    m.period_mode = cq_period_mode;
    return m;
}

dim_moderation net_dim_get_def_rx_moderation(u8 cq_period_mode)
{
    return net_dim_get_rx_moderation(cq_period_mode, NET_DIM_DEF_PROFILE);
}

dim_moderation net_dim_get_tx_moderation(u8 cq_period_mode, int ix)
{
    dim_moderation m = tx_profile[cq_period_mode][ix];
    m.period_mode = cq_period_mode;
    return m;
}

dim_moderation net_dim_get_def_tx_moderation(u8 cq_period_mode)
{
    return net_dim_get_tx_moderation(cq_period_mode, NET_DIM_DEF_PROFILE);
}

int net_dim_step(dim_ctx *dim)
{
    // Checked before moving, so with five profiles at most ten steps are taken before the walk
    // parks as tired.
    if (dim->fatigue == NET_DIM_TOO_TIRED)
        return DIM_TOO_TIRED;

    switch (dim->tuning) {
    case DIM_PARKING_ON_TOP:
    case DIM_PARKING_TIRED:
        break;
    case DIM_GOING_RIGHT:
        // At either end the index, the step count and the fatigue stay untouched; the caller
        // parks.
        if (dim->profile_index == NET_DIM_PARAMS_NUM_PROFILES - 1)
            return DIM_ON_EDGE;
        dim->profile_index++;
        dim->right_steps++;
        break;
    case DIM_GOING_LEFT:
        if (dim->profile_index == 0)
            return DIM_ON_EDGE;
        dim->profile_index--;
        dim->left_steps++;
        break;
    }
    dim->fatigue++;
    return DIM_STEPPED;
}

// Both ways into this function leave fatigue at 0, and the chosen direction points away from the
// nearest edge at index 0, so the step succeeds and its result is not needed.
static void net_dim_exit_parking(dim_ctx *dim)
{
    dim->tuning = dim->profile_index ? DIM_GOING_LEFT : DIM_GOING_RIGHT;
    net_dim_step(dim);
}

// Bytes decide first, then packets, then events; a later rate counts only if the earlier ones
// differ by 10% or less. With 1000 bytes per ms before, 1100 is still the same and 1110 is better.
int net_dim_stats_compare(const dim_rates *curr, const dim_rates *prev)
{
    // A zero reference has no percentage, so any traffic after none counts as better.
    if (!prev->bytes_per_ms)
        return curr->bytes_per_ms ? DIM_STATS_BETTER : DIM_STATS_SAME;
    if (dim_significant_diff(curr->bytes_per_ms, prev->bytes_per_ms))
        return (curr->bytes_per_ms > prev->bytes_per_ms) ? DIM_STATS_BETTER : DIM_STATS_WORSE;

    if (!prev->pkts_per_ms)
        return curr->pkts_per_ms ? DIM_STATS_BETTER : DIM_STATS_SAME;
    if (dim_significant_diff(curr->pkts_per_ms, prev->pkts_per_ms))
        return (curr->pkts_per_ms > prev->pkts_per_ms) ? DIM_STATS_BETTER : DIM_STATS_WORSE;

    // Fewer interrupt events for the same traffic is better.
    if (!prev->events_per_ms)
        return DIM_STATS_SAME;
    if (dim_significant_diff(curr->events_per_ms, prev->events_per_ms))
        return (curr->events_per_ms < prev->events_per_ms) ? DIM_STATS_BETTER : DIM_STATS_WORSE;

    return DIM_STATS_SAME;
}

static bool net_dim_decision(const dim_rates *curr, dim_ctx *dim)
{
    int prev_state = dim->tuning;
    int prev_ix = dim->profile_index;

    switch (dim->tuning) {
    case DIM_PARKING_ON_TOP:
        if (net_dim_stats_compare(curr, &dim->prev_rates) != DIM_STATS_SAME)
            net_dim_exit_parking(dim);
        break;

    case DIM_PARKING_TIRED:
        // Parking as tired left fatigue at its limit, so it serves as a countdown: with five
        // profiles, ten decisions pass before the walk resumes.
        dim->fatigue--;
        if (!dim->fatigue)
            net_dim_exit_parking(dim);
        break;

    case DIM_GOING_RIGHT:
    case DIM_GOING_LEFT:
        // An unchanged result also turns the walk around: only a real gain keeps the direction.
        if (net_dim_stats_compare(curr, &dim->prev_rates) != DIM_STATS_BETTER)
            dim_turn(dim);

        // Tested after the turn and before the step, so that parking keeps the current profile.
        if (dim_on_top(dim)) {
            dim_park_on_top(dim);
            break;
        }

        switch (net_dim_step(dim)) {
        case DIM_ON_EDGE:
            dim_park_on_top(dim);
            break;
        case DIM_TOO_TIRED:
            dim_park_tired(dim);
            break;
        }
        break;
    }

    // While parked on top the old rates stay as reference, so a slow drift adds up until it is
    // significant, instead of being hidden by small differences between neighbouring samples.
    if (prev_state != DIM_PARKING_ON_TOP || dim->tuning != DIM_PARKING_ON_TOP)
        dim->prev_rates = *curr;

    return dim->profile_index != prev_ix;
}

void net_dim(dim_ctx *dim, dim_mark end_sample)
{
    dim_rates curr;

    switch (dim->phase) {
    case DIM_MEASURE_IN_PROGRESS:
        if (!dim_event_gap_reached(&dim->start_mark, &end_sample))
            return;
        // With no measurable time between the marks the start mark is kept and the window simply
        // grows.
        if (!dim_calc_stats(&dim->start_mark, &end_sample, &curr))
            return;
        if (net_dim_decision(&curr, dim)) {
            dim->phase = DIM_APPLY_NEW_PROFILE;
            schedule_work(&dim->work);
            return;
        }
        fallthrough;
    case DIM_START_MEASURE:
        dim->start_mark = end_sample;
        // The clock is read again, so the time spent deciding does not count into the next window.
        dim->start_mark.stamp = ktime_get();
        dim->phase = DIM_MEASURE_IN_PROGRESS;
        break;
    // Samples are dropped while the new profile is pending; nothing in this function leaves this
    // phase.
    case DIM_APPLY_NEW_PROFILE:
        break;
    }
}
