// Calibrated busy-waits on the virtual counter.
#include <ovrel/delay.h>
#include <ovrel/types.h>
#include <asm/barrier.h>

extern unsigned long loops_per_jiffy;

// The counter, read after a barrier so that the read is not speculated
// ahead of earlier instructions.
u64 arch_timer_read_cntvct_el0(void)
{
    u64 v;
    __asm__ volatile("isb\n mrs %0, cntvct_el0" : "=r"(v)::"memory");
    return v;
}

u64 __delay_cycles(void) { return arch_timer_read_cntvct_el0(); }

// FIXME: the WFIT/WFET and event-stream waits come with the capability and
// timer code; until then every delay is a yield loop on the counter.
void __delay(unsigned long cycles)
{
    u64 start = __delay_cycles();
    while ((__delay_cycles() - start) < cycles)
        cpu_relax();
}

void __const_udelay(unsigned long xloops)
{
    __delay((unsigned long)(((u64)xloops * loops_per_jiffy * 250) >> 32));
}
void __udelay(unsigned long usecs)
{
    __delay((unsigned long)(((u64)usecs * loops_per_jiffy * 0x106256ULL) >> 32));
}
void __ndelay(unsigned long nsecs)
{
    __delay((unsigned long)(((u64)nsecs * loops_per_jiffy * 0x4e2ULL) >> 32));
}

void udelay(unsigned long usecs) { __udelay(usecs); }
void ndelay(unsigned long nsecs) { __ndelay(nsecs); }
void mdelay(unsigned long msecs)
{
    while (msecs--)
        __udelay(1000);
}
