#pragma once
// Deadline scheduling: the bandwidth fixed point and the rules of the
// constant-bandwidth server, on plain values so that the class code and
// the tests share them. A bandwidth is a fraction of one CPU in units of
// 2^-20; times are nanoseconds on the run-queue clock and compare by their
// signed difference, so that wrap-around is harmless.
#include <ovrel/types.h>

#define BW_SHIFT 20
#define BW_UNIT (1ULL << BW_SHIFT)
#define RUNTIME_INF (~0ULL)
// The overflow test works in units of 2^DL_SCALE ns to stay within 64 bits.
#define DL_SCALE 10

static inline bool dl_time_before(u64 a, u64 b) { return (s64)(a - b) < 0; }

// runtime / period as a bandwidth; unlimited runtime is the whole CPU.
static inline u64 to_ratio(u64 period, u64 runtime)
{
    if (runtime == RUNTIME_INF)
        return BW_UNIT;
    if (!period)
        return 0;
    return (runtime << BW_SHIFT) / period;
}

// A reservation (the parameters in force: the task's own, or a priority
// donor's while it is boosted).
struct dl_reserve {
    u64 runtime;  // param_runtime
    u64 deadline; // param_deadline (relative)
    u64 period;   // param_period
};

// The current instance of an entity.
struct dl_instance {
    s64 runtime; // left; negative after an overrun
    u64 deadline; // absolute
};

// Whether the instance, continued at time t, would need more than its
// reserved density: runtime / (deadline - t) > param_runtime / param_deadline.
static inline bool dl_entity_overflow(const dl_reserve *pi, const dl_instance *in, u64 t)
{
    u64 left = (pi->deadline >> DL_SCALE) * (u64)(in->runtime >> DL_SCALE);
    u64 right = ((in->deadline - t) >> DL_SCALE) * (pi->runtime >> DL_SCALE);
    return dl_time_before(right, left);
}

// A fresh instance starting at now.
static inline void dl_new_instance(dl_instance *in, const dl_reserve *pi, u64 now)
{
    in->deadline = now + pi->deadline;
    in->runtime = (s64)pi->runtime;
}

// The start of the next period of the instance.
static inline u64 dl_next_period(const dl_reserve *own, const dl_instance *in)
{
    return in->deadline - own->deadline + own->period;
}

// The wake-up rule. A task that wakes after its deadline, or with more
// runtime left than fits before it at its reserved rate, gets a new
// instance; a constrained task (deadline < period) that wakes in time only
// has its runtime cut to what its density allows for the time left.
// density = to_ratio(own deadline, own runtime).
static inline void dl_wakeup_rule(dl_instance *in, const dl_reserve *own, u64 density, const dl_reserve *pi,
                                  bool boosted, u64 now)
{
    if (!dl_time_before(in->deadline, now) && !dl_entity_overflow(pi, in, now))
        return;
    if (own->deadline != own->period && !dl_time_before(in->deadline, now) && !boosted) {
        in->runtime = (s64)((density * (in->deadline - now)) >> BW_SHIFT);
        return;
    }
    dl_new_instance(in, pi, now);
}

// Replenishment after the runtime ran out (or the task yielded): advance
// by whole periods until the runtime is positive. Answers true when the
// deadline still lies before now, in which case a new instance was started
// (the caller reports that once).
static inline bool dl_replenish(dl_instance *in, const dl_reserve *pi, bool yielded, u64 now)
{
    if (yielded && in->runtime > 0)
        in->runtime = 0;
    while (in->runtime <= 0) {
        in->deadline += pi->period;
        in->runtime += (s64)pi->runtime;
    }
    if (dl_time_before(in->deadline, now)) {
        dl_new_instance(in, pi, now);
        return true;
    }
    return false;
}

// The moment at which the remaining runtime, used at the reserved rate,
// would be gone: deadline - runtime x period / param_runtime.
static inline u64 dl_zero_lag_time(const dl_reserve *pi, const dl_instance *in)
{
    return in->deadline - (u64)(in->runtime * (s64)pi->period / (s64)pi->runtime);
}

// Execution time charged to a task with the reclaim flag: only the share
// of the CPU that other reservations could not use. Bandwidths in 2^-20.
static inline u64 dl_reclaim_delta(u64 delta, u64 task_bw, u64 this_bw, u64 running_bw, u64 spare_bw,
                                   u64 inverse_max_bw)
{
    u64 inactive = this_bw - running_bw;
    u64 min_rate = (task_bw * inverse_max_bw) >> 8;
    u64 rate;
    if (inactive + spare_bw > BW_UNIT - min_rate)
        rate = min_rate;
    else
        rate = BW_UNIT - inactive - spare_bw;
    return (delta * rate) >> BW_SHIFT;
}

// Execution time charged otherwise: scaled by the CPU's frequency and
// capacity (1024 each at full speed on the biggest CPU).
static inline u64 dl_scaled_delta(u64 delta, unsigned long freq_scale, unsigned long cap_scale)
{
    return (((delta * freq_scale) >> 10) * cap_scale) >> 10;
}

// Admission: whether adding new_bw in place of old_bw exceeds what a
// domain of capacity cap (1024 per full CPU) may hold at the limit bw.
static inline bool __dl_overflow(u64 bw, unsigned long cap, u64 total_bw, u64 old_bw, u64 new_bw)
{
    return bw != RUNTIME_INF && ((bw * cap) >> 10) < total_bw - old_bw + new_bw;
}
