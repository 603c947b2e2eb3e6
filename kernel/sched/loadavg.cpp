// The global load average. Each CPU folds the change of its active count
// (runnable plus uninterruptible) into one atomic total once per sampling
// period from its tick; the timekeeping CPU computes the three averages a
// few ticks after each sampling point. A CPU that stops its tick folds its
// change into one of two side totals instead, chosen by the sampling window
// it falls in, so that it neither holds up nor is counted twice in a sample.
#include <ovrel/sched/loadavg.h>
#include <ovrel/atomic.h>
#include <ovrel/jiffies.h>
#include <ovrel/sprintf.h>

unsigned long avenrun[3];

static atomic_long_t calc_load_tasks;     // Σ of every CPU's folded count
static unsigned long calc_load_update = INITIAL_JIFFIES + LOAD_FREQ; // start of the next sampling window
static atomic_long_t calc_load_nohz[2];   // folds of CPUs that stopped their tick
static int calc_load_idx;                 // completed samples (low bit picks the side total)

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
    for (int i = 0; i < 3; i++)
        loads[i] = (avenrun[i] + offset) << shift;
}

unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
    unsigned long result = 1UL << frac_bits;
    if (n) {
        for (;;) {
            if (n & 1) {
                result *= x;
                result += 1UL << (frac_bits - 1);
                result >>= frac_bits;
            }
            n >>= 1;
            if (!n)
                break;
            x *= x;
            x += 1UL << (frac_bits - 1);
            x >>= frac_bits;
        }
    }
    return result;
}

// a_n = a_0·e^n + active·(1 - e^n): n steps of calc_load with the same
// active count collapse into one with the damping raised to the n-th power.
unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
    return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

void calc_global_load_init(void)
{
    calc_load_update = jiffies + LOAD_FREQ;
}

// The side total a CPU stopping its tick now writes to: once the sampling
// point has passed, the next window's, so that the sample being summed
// does not see it.
static int calc_load_write_idx(void)
{
    int idx = __atomic_load_n(&calc_load_idx, __ATOMIC_RELAXED);
    smp_rmb(); // the window index before the due time it was flipped after
    if (!time_before(jiffies, __atomic_load_n(&calc_load_update, __ATOMIC_RELAXED)))
        idx++;
    return idx & 1;
}

static int calc_load_read_idx(void) { return __atomic_load_n(&calc_load_idx, __ATOMIC_RELAXED) & 1; }

void calc_load_nohz_add(long delta)
{
    if (delta)
        atomic_long_add(delta, &calc_load_nohz[calc_load_write_idx()]);
}

static long calc_load_nohz_read(void)
{
    int idx = calc_load_read_idx();
    long delta = 0;
    if (atomic_long_read(&calc_load_nohz[idx]))
        delta = atomic_long_xchg(&calc_load_nohz[idx], 0);
    return delta;
}

void calc_load_add_active(long delta)
{
    if (delta)
        atomic_long_add(delta, &calc_load_tasks);
}

unsigned long calc_load_due(void) { return __atomic_load_n(&calc_load_update, __ATOMIC_RELAXED); }

// Folds all the periods missed while the timekeeping tick was stopped.
static void calc_global_nohz(void)
{
    unsigned long sample_window = __atomic_load_n(&calc_load_update, __ATOMIC_RELAXED);
    if (!time_before(jiffies, sample_window + LOAD_FOLD_WINDOW)) {
        unsigned int n = 1 + (unsigned int)((jiffies - sample_window - LOAD_FOLD_WINDOW) / LOAD_FREQ);
        long active = atomic_long_read(&calc_load_tasks);
        unsigned long a = active > 0 ? (unsigned long)active * FIXED_1 : 0;
        avenrun[0] = calc_load_n(avenrun[0], EXP_1, a, n);
        avenrun[1] = calc_load_n(avenrun[1], EXP_5, a, n);
        avenrun[2] = calc_load_n(avenrun[2], EXP_15, a, n);
        __atomic_store_n(&calc_load_update, sample_window + n * LOAD_FREQ, __ATOMIC_RELAXED);
    }
    // Flip the window only after the due time moved, so that a CPU that
    // computes its write index sees the pair consistently.
    smp_wmb();
    __atomic_store_n(&calc_load_idx, calc_load_idx + 1, __ATOMIC_RELAXED);
}

void calc_global_load(void)
{
    unsigned long sample_window = __atomic_load_n(&calc_load_update, __ATOMIC_RELAXED);
    if (time_before(jiffies, sample_window + LOAD_FOLD_WINDOW))
        return;

    long delta = calc_load_nohz_read();
    if (delta)
        atomic_long_add(delta, &calc_load_tasks);

    long active = atomic_long_read(&calc_load_tasks);
    unsigned long a = active > 0 ? (unsigned long)active * FIXED_1 : 0;
    avenrun[0] = calc_load(avenrun[0], EXP_1, a);
    avenrun[1] = calc_load(avenrun[1], EXP_5, a);
    avenrun[2] = calc_load(avenrun[2], EXP_15, a);
    __atomic_store_n(&calc_load_update, sample_window + LOAD_FREQ, __ATOMIC_RELAXED);

    calc_global_nohz();
}

int loadavg_text(char *buf, size_t size, unsigned int nr_running, int nr_threads, int last_pid)
{
    unsigned long avnrun[3];
    // Add half a hundredth so the two decimals round to nearest.
    get_avenrun(avnrun, FIXED_1 / 200, 0);
    return scnprintf(buf, size, "%lu.%02lu %lu.%02lu %lu.%02lu %u/%d %d\n", LOAD_INT(avnrun[0]),
                     LOAD_FRAC(avnrun[0]), LOAD_INT(avnrun[1]), LOAD_FRAC(avnrun[1]), LOAD_INT(avnrun[2]),
                     LOAD_FRAC(avnrun[2]), nr_running, nr_threads, last_pid);
}

// ---- per run queue (kernel only) ------------------------------------------------------
#ifndef VMOVREL_HOST
#include "sched.h"

long calc_load_fold_active(rq *this_rq, long adjust)
{
    // nr_uninterruptible may be negative on one CPU; only the sum counts.
    long nr_active = (long)this_rq->nr_running - adjust + (long)(int)this_rq->nr_uninterruptible;
    long delta = 0;
    if (nr_active != this_rq->calc_load_active) {
        delta = nr_active - this_rq->calc_load_active;
        this_rq->calc_load_active = nr_active;
    }
    return delta;
}

void calc_global_load_tick(rq *this_rq)
{
    if (time_before(jiffies, this_rq->calc_load_update))
        return;
    calc_load_add_active(calc_load_fold_active(this_rq, 0));
    this_rq->calc_load_update += LOAD_FREQ;
}

static void calc_load_nohz_fold(rq *rq) { calc_load_nohz_add(calc_load_fold_active(rq, 0)); }

void calc_load_nohz_start(void) { calc_load_nohz_fold(this_rq()); }

// The caller holds rq's lock.
void calc_load_nohz_remote(rq *rq) { calc_load_nohz_fold(rq); }

void calc_load_nohz_stop(void)
{
    rq *this_rq = this_rq();
    this_rq->calc_load_update = calc_load_due();
    if (time_before(jiffies, this_rq->calc_load_update))
        return;
    // Within the fold window this CPU was already counted through the
    // tickless total: its next fold is a period later.
    if (time_before(jiffies, this_rq->calc_load_update + LOAD_FOLD_WINDOW))
        this_rq->calc_load_update += LOAD_FREQ;
}
#endif
