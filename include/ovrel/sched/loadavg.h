#pragma once
// The 1-, 5- and 15-minute load averages: exponentially damped counts of
// runnable plus uninterruptibly sleeping tasks, in 11-bit fixed point.
#include <ovrel/types.h>
#include <ovrel/jiffies.h>

#define FSHIFT 11
#define FIXED_1 (1UL << FSHIFT)
#define LOAD_FREQ (5 * HZ + 1) // sampling period in ticks (1251): 5 s and a tick
#define EXP_1 1884UL     // 2048 × e^(-5 s / 1 min)
#define EXP_5 2014UL     // 2048 × e^(-5 s / 5 min)
#define EXP_15 2037UL    // 2048 × e^(-5 s / 15 min)
// Ticks after a sampling time before the averages are computed, so that
// every CPU has folded its count.
#define LOAD_FOLD_WINDOW 10UL

#define LOAD_INT(x) ((x) >> FSHIFT)
#define LOAD_FRAC(x) LOAD_INT(((x) & (FIXED_1 - 1)) * 100)

extern unsigned long avenrun[3];

struct rq;

// One period step of a damped average (rounds up while rising).
static inline unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    if (active >= load)
        newload += FIXED_1 - 1;
    return newload / FIXED_1;
}
// n period steps at once.
unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n);
// x^n in 11-bit fixed point.
unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n);

// element i = (avenrun[i] + offset) << shift.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
// The timekeeping CPU's tick: updates the averages once per period.
void calc_global_load(void);
// Sets the first sampling point (LOAD_FREQ ticks from now).
void calc_global_load_init(void);

// The shared totals the per-queue folds write: the active total, the side
// total of the current write window, and the global sampling point.
void calc_load_add_active(long delta);
void calc_load_nohz_add(long delta);
unsigned long calc_load_due(void);

// Per run queue: the fold of its count into the global total.
long calc_load_fold_active(rq *this_rq, long adjust);
void calc_global_load_tick(rq *this_rq);
void calc_load_nohz_start(void);
void calc_load_nohz_remote(rq *rq);
void calc_load_nohz_stop(void);

// The text of the load-average file into buf: three averages rounded to
// two decimals, runnable tasks "/" threads, and the last pid allocated.
// Answers the length written (truncated to size - 1).
int loadavg_text(char *buf, size_t size, unsigned int nr_running, int nr_threads, int last_pid);
