// CPU time accounting: ticks charged to what the CPU was doing, per-CPU
// usage counters by category, and the adjustment of a task's sampled
// user/system split to its precise run time.
#include <ovrel/sched/cputime.h>

// a × b / c exactly, for a quotient known to fit 64 bits (a ≤ c here):
// the 128-bit product is divided by shift and subtract, which needs no
// 128-bit division routine.
static u64 mul_div_exact(u64 a, u64 b, u64 c)
{
    unsigned __int128 n = (unsigned __int128)a * b;
    unsigned __int128 d = c;
    if ((n >> 64) == 0)
        return (u64)n / c;
    int shift = 0;
    while (!(d >> 127) && (d << 1) <= n) {
        d <<= 1;
        shift++;
    }
    u64 q = 0;
    for (; shift >= 0; shift--) {
        q <<= 1;
        if (n >= d) {
            n -= d;
            q |= 1;
        }
        d >>= 1;
    }
    return q;
}

void cputime_adjust(const task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st)
{
    unsigned long flags;
    spin_lock_irqsave(&prev->lock, flags);
    u64 rtime = curr->sum_exec_runtime;
    u64 stime, utime;

    // A run time that did not advance past what was already reported: the
    // results never decrease, so answer the previous pair.
    if (prev->stime + prev->utime >= rtime)
        goto out;

    stime = curr->stime;
    utime = curr->utime;
    // Only one kind of tick (or none): all the run time is of that kind;
    // no ticks at all count as user time.
    if (stime == 0) {
        utime = rtime;
        stime = 0;
        goto update;
    }
    if (utime == 0) {
        stime = rtime;
        goto update;
    }
    stime = mul_div_exact(stime, rtime, stime + utime);
    if (stime > rtime)
        stime = rtime;

update:
    // Neither part may go backwards: hold the one that would and give the
    // other the rest.
    if (stime < prev->stime)
        stime = prev->stime;
    utime = rtime - stime;
    if (utime < prev->utime) {
        utime = prev->utime;
        stime = rtime - utime;
    }
    prev->stime = stime;
    prev->utime = utime;
out:
    *ut = prev->utime;
    *st = prev->stime;
    spin_unlock_irqrestore(&prev->lock, flags);
}
