// The load-tracking arithmetic shared by every decaying average: decay by
// whole periods with one shift and one table multiplication, accumulation
// of the contributions of a time step, and the averages.
#include "pelt.h"

const u32 pelt_inverse_table[PELT_HALFLIFE] = {
    4294967295U, 4202935002U, 4112874772U, 4024744346U, 3938502374U, 3854108390U, 3771522795U,
    3690706838U, 3611622601U, 3534232977U, 3458501652U, 3384393093U, 3311872528U, 3240905929U,
    3171459998U, 3103502150U, 3037000499U, 2971923841U, 2908241641U, 2845924020U, 2784941737U,
    2725266178U, 2666869343U, 2609723833U, 2553802832U, 2499080104U, 2445529971U, 2393127306U,
    2341847523U, 2291666560U, 2242560871U, 2194507416U,
};

u64 decay_load(u64 val, u64 n)
{
    if (n > PELT_DECAY_CUTOFF)
        return 0;
    // Whole half-lives are shifts; the rest is one 64 × 32-bit product of
    // which the high 32 bits are kept.
    val >>= n / PELT_HALFLIFE;
    u32 f = pelt_inverse_table[n % PELT_HALFLIFE];
    return (u64)(((unsigned __int128)val * f) >> 32);
}

u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3)
{
    u32 c1 = (u32)decay_load(d1, periods);
    // The p - 1 full periods between: the geometric series from y^1 to
    // y^(p-1), which is the maximum less its decayed self less period 0.
    u32 c2 = PELT_MAX_SUM - (u32)decay_load(PELT_MAX_SUM, periods) - 1024;
    return c1 + c2 + d3;
}

static u32 accumulate_sum(u64 delta, sched_avg *sa, unsigned long load, unsigned long runnable,
                          int running)
{
    u32 contrib = (u32)delta;
    delta += sa->period_contrib;
    u64 periods = delta / 1024;
    if (periods) {
        sa->load_sum = decay_load(sa->load_sum, periods);
        sa->runnable_sum = decay_load(sa->runnable_sum, periods);
        sa->util_sum = (u32)decay_load((u64)sa->util_sum, periods);
        delta %= 1024;
        // Without load nothing is added, so the segment split is not needed.
        if (load)
            contrib = __accumulate_pelt_segments(periods, 1024 - sa->period_contrib, (u32)delta);
    }
    sa->period_contrib = (u32)delta;
    if (load)
        sa->load_sum += (u64)load * contrib;
    if (runnable)
        sa->runnable_sum += ((u64)runnable * contrib) << 10;
    if (running)
        sa->util_sum += contrib << 10;
    return (u32)periods;
}

int ___update_load_sum(u64 now, sched_avg *sa, unsigned long load, unsigned long runnable, int running)
{
    s64 d = (s64)(now - sa->last_update_time);
    // A clock that went backwards (a CPU's clock moved to another's): start
    // again from here and keep the history.
    if (d < 0) {
        sa->last_update_time = now;
        return 0;
    }
    u64 delta = (u64)d >> 10;
    if (!delta)
        return 0;
    sa->last_update_time += delta << 10;
    // Not present at all means neither runnable nor running: an entity
    // that just went to sleep is accounted from here on as absent.
    if (!load)
        runnable = running = 0;
    if (!accumulate_sum(delta, sa, load, runnable, running))
        return 0;
    return 1;
}

void ___update_load_avg(sched_avg *sa, unsigned long load)
{
    u32 divider = get_pelt_divider(sa);
    // A weight of at most 2^17 times an entity sum, or 1 times a queue's
    // weighted sum: the product fits in 64 bits.
    sa->load_avg = (unsigned long)((u64)load * sa->load_sum / divider);
    sa->runnable_avg = (unsigned long)(sa->runnable_sum / divider);
    // Read by other CPUs without locks: one store.
    __atomic_store_n(&sa->util_avg, (unsigned long)(sa->util_sum / divider), __ATOMIC_RELAXED);
}

int pelt_update_blocked(u64 now, sched_avg *sa, unsigned long weight)
{
    if (___update_load_sum(now, sa, 0, 0, 0)) {
        ___update_load_avg(sa, weight);
        return 1;
    }
    return 0;
}

int pelt_update_signal(u64 now, sched_avg *sa, unsigned long value)
{
    if (___update_load_sum(now, sa, value, value, (int)(value != 0))) {
        ___update_load_avg(sa, 1);
        return 1;
    }
    return 0;
}
