// The arithmetic of CPU-time timers: periodic catch-up without division,
// the interval timers' and the CPU limit's expiry rules.
#include <ovrel/posix-cpu-timers.h>
#include <ovrel/time.h>
#include <uapi/ovrel/signal.h>

u64 cpu_secs_to_ns(unsigned long secs)
{
    u64 ns;
    return __builtin_mul_overflow((u64)secs, (u64)NSEC_PER_SEC, &ns) ? ~0ULL : ns;
}

u64 bump_cpu_timer(u64 expires, u64 interval, u64 now, s64 *overrun)
{
    if (!interval || expires > now)
        return expires;
    u64 delta = now + interval - expires;
    u64 incr = interval;
    int i = 0;
    // Doubling towards delta, written so that it cannot overflow.
    while (incr < delta - incr) {
        incr <<= 1;
        i++;
    }
    for (; i >= 0; incr >>= 1, i--) {
        if (delta < incr)
            continue;
        expires += incr;
        *overrun += 1LL << i;
        delta -= incr;
    }
    return expires;
}

bool cpu_itimer_expire(cpu_itimer *it, u64 now, u64 *nextevt)
{
    if (!it->expires)
        return false;
    bool fired = false;
    if (now >= it->expires) {
        it->expires = it->incr ? it->expires + it->incr : 0;
        fired = true;
    }
    if (it->expires && it->expires < *nextevt)
        *nextevt = it->expires;
    return fired;
}

int cpu_limit_expire(u64 now, unsigned long *soft, unsigned long hard, u64 *nextevt)
{
    if (*soft == RLIM_INFINITY)
        return 0;
    if (hard != RLIM_INFINITY && now >= cpu_secs_to_ns(hard))
        return SIGKILL;
    int sig = 0;
    if (now >= cpu_secs_to_ns(*soft)) {
        // The next warning follows one CPU-second later.
        sig = SIGXCPU;
        ++*soft;
    }
    u64 softns = cpu_secs_to_ns(*soft);
    if (softns < *nextevt)
        *nextevt = softns;
    return sig;
}

int rt_limit_expire(unsigned long rttime_us, unsigned long *soft, unsigned long hard)
{
    if (*soft == RLIM_INFINITY)
        return 0;
    if (hard != RLIM_INFINITY && rttime_us >= hard)
        return SIGKILL;
    if (rttime_us < *soft)
        return 0;
    // The next warning follows one second of real-time run later.
    *soft += USEC_PER_SEC;
    return SIGXCPU;
}
