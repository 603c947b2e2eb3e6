// Stand-ins of clocks, sleeping and the timer driver (time and timers).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// --- clocks (time and scheduler) ---------------------------------------------------
// The architected counter gives nanoseconds since boot; jiffies follows it
// whenever the clock is read, since no tick runs yet.
STANDIN volatile unsigned long jiffies = (unsigned long)(unsigned int)(-300 * HZ);
// The counter starts at zero when the machine does.
STANDIN u64 sched_clock(void)
{
    u64 ticks = read_sysreg(cntvct_el0), frq = read_sysreg(cntfrq_el0);
    if (!frq)
        return 0;
    u64 ns = (ticks / frq) * 1000000000ULL + ((ticks % frq) * 1000000000ULL) / frq;
    jiffies = (unsigned long)(unsigned int)(-300 * HZ) + ns / (1000000000ULL / HZ);
    return ns;
}
STANDIN u64 local_clock(void) { return sched_clock(); }
// The architecture's clock set-up: the timer driver would derive the delay
// calibration from the counter frequency.
STANDIN void time_init(void)
{
    lpj_fine = read_sysreg(cntfrq_el0) / HZ;
}

// --- sleeping (timers) ---------------------------------------------------------
// Without a tick there is nothing to sleep on: wait on the counter.
STANDIN void msleep(unsigned int msecs) { mdelay(msecs); }

// timer driver: the architected counter as it is
STANDIN u64 arch_timer_read_counter(void) { return read_sysreg(cntvct_el0); }
STANDIN u32 arch_timer_get_rate(void) { return (u32)read_sysreg(cntfrq_el0); }

// timers (timers): no rounding of periodic delays
STANDIN unsigned long round_jiffies_relative(unsigned long j) { return j; }
