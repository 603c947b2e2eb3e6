// POSIX clocks and timers on the real time base: the high-resolution
// clocks' resolution, a periodic timer driven by the timer interrupt
// counting its missed periods, and time namespaces leaving the root's
// times alone.
#include <asm/barrier.h>
#include <ovrel/ktest.h>
#include <ovrel/posix-timers.h>
#include <ovrel/timekeeping.h>
#include <ovrel/vdso_datapage.h>

KTEST(posix_clocks_high_resolution)
{
    KASSERT(hrtimer_hres_active());
    static const clockid_t ids[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME, CLOCK_TAI, CLOCK_MONOTONIC_RAW};
    for (clockid_t id : ids) {
        const k_clock *kc = clockid_to_kclock(id);
        KASSERT(kc);
        timespec64 ts;
        KEXPECT(kc->clock_getres(id, &ts) == 0);
        KEXPECT(ts.tv_sec == 0 && ts.tv_nsec == 1);
    }
    timespec64 a, b;
    const k_clock *mono = clockid_to_kclock(CLOCK_MONOTONIC);
    KEXPECT(mono->clock_get_timespec(CLOCK_MONOTONIC, &a) == 0);
    KEXPECT(mono->clock_get_timespec(CLOCK_MONOTONIC, &b) == 0);
    KEXPECT(timespec64_compare(&a, &b) <= 0);
    // (negative ids are the CPU-time clocks of processes and threads)
    KEXPECT(!clockid_to_kclock(12) && !clockid_to_kclock(16));
    // The page user space reads the clocks from is kept current.
    KEXPECT(vdso_data->clock_data[CS_HRES_COARSE].clock_mode != 0);
    KEXPECT(vdso_data->clock_data[CS_HRES_COARSE].hrtimer_res == 1);
}

KTEST(posix_timer_periodic_counts_overruns)
{
    static k_itimer timr;
    static k_itimer_sigq sigq;
    timr = {};
    sigq = {};
    spin_lock_init(&timr.lock);
    timr.clock_id = CLOCK_MONOTONIC;
    timr.clock_ops = clockid_to_kclock(CLOCK_MONOTONIC);
    timr.sigq = &sigq;
    timr.overrun = -1;
    const k_clock *kc = timr.clock_ops;
    KASSERT(kc->timer_create(&timr) == 0);
    // 2 ms from now, every 1 ms.
    itimerspec64 set = {.it_interval = {0, 1000000}, .it_value = {0, 2000000}};
    unsigned long flags;
    ktime_t start = ktime_get(); // before the relative start is taken
    spin_lock_irqsave(&timr.lock, flags);
    KEXPECT(kc->timer_set(&timr, 0, &set, nullptr) == 0);
    spin_unlock_irqrestore(&timr.lock, flags);
    while (!READ_ONCE(sigq.queued) && ktime_get() < start + 200000000LL)
        cpu_relax();
    KASSERT(READ_ONCE(sigq.queued));
    KEXPECT(ktime_get() - start >= 2000000); // never early
    KEXPECT(sigq.sys_private & 1);
    // Not dequeued: it stays off; 5.5 more ms pass, counted from when the
    // signal was seen (a stalled emulator may see it late).
    ktime_t seen = ktime_get();
    while (ktime_get() < seen + 5500000LL)
        cpu_relax();
    itimerspec64 cur = {};
    spin_lock_irqsave(&timr.lock, flags);
    kc->timer_get(&timr, &cur);
    s64 overrun = timr.overrun;
    spin_unlock_irqrestore(&timr.lock, flags);
    KEXPECT(cur.it_interval.tv_nsec == 1000000);
    KEXPECT(cur.it_value.tv_sec == 0 && cur.it_value.tv_nsec > 0 && cur.it_value.tv_nsec <= 1000000);
    // At least the periods at 3..7 ms were missed (the host may stall us).
    KEXPECT(overrun >= 4);
    spin_lock_irqsave(&timr.lock, flags);
    KEXPECT(kc->timer_del(&timr) == 0);
    spin_unlock_irqrestore(&timr.lock, flags);
}

KTEST(posix_timens_root_unshifted)
{
    KEXPECT(current_time_ns() == &init_time_ns);
    KEXPECT(init_time_ns.frozen_offsets);
    timens_offsets off = {.monotonic = {10, 0}, .boottime = {}};
    KEXPECT(do_timens_ktime_to_host(CLOCK_MONOTONIC, 3000000000LL, &off) == 0);
    KEXPECT(do_timens_ktime_to_host(CLOCK_MONOTONIC, 13000000000LL, &off) == 3000000000LL);
}
