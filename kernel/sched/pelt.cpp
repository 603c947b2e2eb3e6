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

void pelt_apply_lower_bounds(sched_avg *q)
{
    u64 min_load = (u64)q->load_avg * PELT_MIN_DIVIDER;
    if (q->load_sum < min_load)
        q->load_sum = min_load;
    u64 min_run = (u64)q->runnable_avg * PELT_MIN_DIVIDER;
    if (q->runnable_sum < min_run)
        q->runnable_sum = min_run;
    u64 min_util = (u64)q->util_avg * PELT_MIN_DIVIDER;
    if (q->util_sum < min_util)
        q->util_sum = (u32)min_util;
}

u64 pelt_attach_avg(sched_avg *q, sched_avg *se, unsigned long se_weight)
{
    u32 divider = get_pelt_divider(q);
    // The entity joins the queue's time grid, so both decay together.
    se->last_update_time = q->last_update_time;
    se->period_contrib = q->period_contrib;
    // Rebuild the sums from the averages with the queue's divider.
    se->util_sum = (u32)(se->util_avg * divider);
    se->runnable_sum = (u64)se->runnable_avg * divider;
    u64 ls = (u64)se->load_avg * divider;
    se->load_sum = (se_weight < ls) ? ls / se_weight : 1;

    q->load_avg += se->load_avg;
    q->load_sum += (u64)se_weight * se->load_sum;
    q->util_avg += se->util_avg;
    q->util_sum += se->util_sum;
    q->runnable_avg += se->runnable_avg;
    q->runnable_sum += se->runnable_sum;
    return se->load_sum;
}

u64 pelt_detach_avg(sched_avg *q, const sched_avg *se, unsigned long se_weight)
{
    q->load_avg = sub_positive_ul(q->load_avg, se->load_avg);
    q->load_sum = sub_positive_u64(q->load_sum, (u64)se_weight * se->load_sum);
    q->util_avg = sub_positive_ul(q->util_avg, se->util_avg);
    q->util_sum = sub_positive_u32(q->util_sum, se->util_sum);
    q->runnable_avg = sub_positive_ul(q->runnable_avg, se->runnable_avg);
    q->runnable_sum = sub_positive_u64(q->runnable_sum, se->runnable_sum);
    pelt_apply_lower_bounds(q);
    return se->load_sum;
}

s64 pelt_fold_removed(sched_avg *q, unsigned long load, unsigned long util, unsigned long runnable)
{
    u32 divider = get_pelt_divider(q);
    q->load_avg = sub_positive_ul(q->load_avg, load);
    q->load_sum = sub_positive_u64(q->load_sum, (u64)load * divider);
    q->util_avg = sub_positive_ul(q->util_avg, util);
    q->util_sum = sub_positive_u32(q->util_sum, (u32)((u64)util * divider));
    q->runnable_avg = sub_positive_ul(q->runnable_avg, runnable);
    q->runnable_sum = sub_positive_u64(q->runnable_sum, (u64)runnable * divider);
    pelt_apply_lower_bounds(q);
    // An arithmetic shift: rounds towards minus infinity.
    return (-(s64)((u64)runnable * divider)) >> 10;
}

bool util_est_sleep_update(util_est *ue, unsigned long util, unsigned long cpu_max_capacity, bool fastup)
{
    // Unchanged since it was enqueued: nothing new to learn.
    if (ue->enqueued & UTIL_AVG_UNCHANGED)
        return false;
    long u = (long)util;
    if (fastup && (long)ue->ewma < u) {
        ue->ewma = (u32)u;
        goto store;
    }
    {
        long ewma_diff = u - (long)ue->ewma;
        long enq_diff = (long)ue->enqueued - u;
        if (ewma_diff > -10 && ewma_diff < 10) {
            // The average already agrees; refresh the last sample only when
            // that moved by a margin.
            if (enq_diff > -10 && enq_diff < 10)
                return false;
            goto store;
        }
        // A task that does not fit the CPU says nothing about its needs.
        if (util > cpu_max_capacity)
            return false;
        // New samples weigh 1/4.
        ue->ewma = (u32)((3 * (u64)ue->ewma + (u64)u) / 4);
    }
store:
    ue->enqueued = (u32)u | UTIL_AVG_UNCHANGED;
    return true;
}

unsigned long pelt_initial_util(const sched_avg *q, unsigned long cur_util, u64 weight_hr,
                                unsigned long cpu_max_capacity)
{
    // Half of what the CPU has left; floor division of a signed value.
    long left = (long)cpu_max_capacity - (long)q->util_avg;
    long cap = left >= 0 ? left / 2 : -((-left + 1) / 2);
    if (cap <= 0)
        return cur_util;
    if (!q->util_avg)
        return (unsigned long)cap;
    u64 u = (u64)q->util_avg * weight_hr / ((u64)q->load_avg + 1);
    return u > (u64)cap ? (unsigned long)cap : (unsigned long)u;
}

long tg_load_publish_delta(unsigned long load_avg, unsigned long contrib)
{
    long delta = (long)load_avg - (long)contrib;
    unsigned long mag = delta < 0 ? (unsigned long)-delta : (unsigned long)delta;
    return mag > contrib / 64 ? delta : 0;
}
