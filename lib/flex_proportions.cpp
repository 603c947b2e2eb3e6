// Flexible proportions with exponential decay per declared period.
#include <ovrel/flex_proportions.h>
#include <ovrel/cpumask.h>
#include <ovrel/log2.h>

// The sequence counter that publishes period changes to readers.
static void fprop_write_begin(fprop_global *p)
{
    WRITE_ONCE(p->sequence, p->sequence + 1);
    smp_wmb();
}
static void fprop_write_end(fprop_global *p)
{
    smp_wmb();
    WRITE_ONCE(p->sequence, p->sequence + 1);
}
static unsigned int fprop_read_begin(const fprop_global *p)
{
    unsigned int seq;
    while ((seq = __atomic_load_n(&p->sequence, __ATOMIC_ACQUIRE)) & 1)
        barrier();
    return seq;
}
static bool fprop_read_retry(const fprop_global *p, unsigned int seq)
{
    smp_rmb();
    return READ_ONCE(p->sequence) != seq;
}

int fprop_global_init(fprop_global *p, gfp_t gfp)
{
    p->period = 0;
    p->sequence = 0;
    // Start at 1 so that the denominator of a fraction is never 0.
    return percpu_counter_init(&p->events, 1, gfp);
}

void fprop_global_destroy(fprop_global *p) { percpu_counter_destroy(&p->events); }

bool fprop_new_period(fprop_global *p, int periods)
{
    s64 events = percpu_counter_sum(&p->events);

    // Nothing to age: the sum is the initial 1 (or less).
    if (events <= 1)
        return false;
    fprop_write_begin(p);
    if (periods < 64)
        events -= events >> periods;
    // Added rather than set, so that events counted meanwhile are kept.
    percpu_counter_add(&p->events, -events);
    p->period += periods;
    fprop_write_end(p);
    return true;
}

// ---- ageing, shared by both kinds of participant ----------------------------

// Batch of the participants' per-CPU counters.
static s32 fprop_percpu_batch(void) { return 8 * (1 + ilog2(nr_cpu_ids)); }

// Ages a participant's events by d periods: each period halves them.
static void fprop_age_events(fprop_local_single *pl, unsigned int d)
{
    if (d < 64)
        pl->events >>= d;
    else
        pl->events = 0;
}

static s64 fprop_local_events(fprop_local_single *pl) { return pl->events; }

static void fprop_age_events(fprop_local_percpu *pl, unsigned int d)
{
    if (d < 64) {
        s64 val = percpu_counter_read(&pl->events);
        // The cheap read may be off by up to a batch per CPU: use the exact
        // sum when that error would matter.
        if (val < (s64)nr_cpu_ids * fprop_percpu_batch())
            val = percpu_counter_sum(&pl->events);
        percpu_counter_add_batch(&pl->events, (val >> d) - val, fprop_percpu_batch());
    } else {
        percpu_counter_set(&pl->events, 0);
    }
}

static s64 fprop_local_events(fprop_local_percpu *pl) { return percpu_counter_read_positive(&pl->events); }

// Brings a participant (single or per-CPU) up to the global period, ageing
// its events by the periods it missed.
template <typename Local> static void fprop_reflect_period(fprop_global *p, Local *pl)
{
    unsigned int period = READ_ONCE(p->period);
    unsigned long flags;

    if (pl->period == period)
        return;
    spin_lock_irqsave(&pl->lock, flags);
    // Someone else aged it meanwhile?
    if (pl->period >= period) {
        spin_unlock_irqrestore(&pl->lock, flags);
        return;
    }
    fprop_age_events(pl, period - pl->period);
    pl->period = period;
    spin_unlock_irqrestore(&pl->lock, flags);
}

// The participant's share of the events of the current period.
template <typename Local>
static void fprop_fraction(fprop_global *p, Local *pl, unsigned long *numerator, unsigned long *denominator)
{
    unsigned int seq;
    s64 num, den;

    do {
        seq = fprop_read_begin(p);
        fprop_reflect_period(p, pl);
        num = fprop_local_events(pl);
        den = percpu_counter_read_positive(&p->events);
    } while (fprop_read_retry(p, seq));

    // Keep the fraction at most 1 and the denominator positive.
    if (den <= num) {
        if (num)
            den = num;
        else
            den = 1;
    }
    *denominator = den;
    *numerator = num;
}

// ---- single-word participants ---------------------------------------------

int fprop_local_init_single(fprop_local_single *pl)
{
    pl->events = 0;
    pl->period = 0;
    spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_single(fprop_local_single *pl) {}

void __fprop_inc_single(fprop_global *p, fprop_local_single *pl)
{
    fprop_reflect_period(p, pl);
    pl->events++;
    percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(fprop_global *p, fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator)
{
    fprop_fraction(p, pl, numerator, denominator);
}

// ---- per-CPU participants -------------------------------------------------

int fprop_local_init_percpu(fprop_local_percpu *pl, gfp_t gfp)
{
    int err = percpu_counter_init(&pl->events, 0, gfp);
    if (err)
        return err;
    pl->period = 0;
    spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_percpu(fprop_local_percpu *pl) { percpu_counter_destroy(&pl->events); }

void __fprop_add_percpu(fprop_global *p, fprop_local_percpu *pl, long nr)
{
    fprop_reflect_period(p, pl);
    percpu_counter_add_batch(&pl->events, nr, fprop_percpu_batch());
    percpu_counter_add(&p->events, nr);
}

void fprop_fraction_percpu(fprop_global *p, fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator)
{
    fprop_fraction(p, pl, numerator, denominator);
}

void __fprop_add_percpu_max(fprop_global *p, fprop_local_percpu *pl, int max_frac, long nr)
{
    if (unlikely(max_frac < (int)FPROP_FRAC_BASE)) {
        unsigned long numerator, denominator;
        s64 tmp;

        fprop_fraction_percpu(p, pl, &numerator, &denominator);
        // Room left below the cap, scaled by FPROP_FRAC_BASE.
        tmp = (u64)denominator * max_frac - ((u64)numerator << FPROP_FRAC_SHIFT);
        if (tmp < 0) {
            // Already above the cap.
            return;
        } else if ((u64)tmp < (u64)nr * (FPROP_FRAC_BASE - max_frac)) {
            // Add just enough to reach the cap.
            nr = ((u64)tmp + FPROP_FRAC_BASE - max_frac - 1) / (FPROP_FRAC_BASE - max_frac);
        }
    }
    __fprop_add_percpu(p, pl, nr);
}
