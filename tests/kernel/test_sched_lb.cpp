// Fair load tracking, balancing and accounting in the running kernel: tick
// accounting into the CPU's usage counters and the running task, and the
// load-average text.
#include <ovrel/ktest.h>
#include <ovrel/delay.h>
#include <ovrel/irqflags.h>
#include <ovrel/percpu.h>
#include <ovrel/sched.h>
#include <ovrel/sched/cputime.h>
#include <ovrel/sched/loadavg.h>
#include <ovrel/ktime.h>
#include <ovrel/string.h>

// Busy in the kernel for 200 ms with the tick running: the ticks go to the
// CPU's system counter and to this task's system time, none to user time.
// Compared with the time that really passed (a loaded host stretches it),
// allowing for ticks the emulator delivers late or merges.
KTEST(sched_lb_tick_accounting)
{
    if (irqs_disabled())
        KSKIP("interrupts are off: no tick");
    kernel_cpustat before, after;
    int cpu = smp_processor_id();
    kcpustat_cpu_fetch(&before, cpu);
    u64 stime = current->stime, utime = current->utime;
    u64 t0 = ktime_get_ns();
    mdelay(200);
    u64 elapsed = ktime_get_ns() - t0;
    KASSERT(cpu == (int)smp_processor_id());
    kcpustat_cpu_fetch(&after, cpu);
    u64 sys = after.cpustat[CPUTIME_SYSTEM] - before.cpustat[CPUTIME_SYSTEM];
    KEXPECT(sys >= elapsed / 2);
    KEXPECT(sys <= elapsed + 2 * TICK_NSEC_ACCT);
    KEXPECT(current->stime - stime >= elapsed / 2);
    KEXPECT(current->utime == utime);
    KEXPECT(after.cpustat[CPUTIME_USER] == before.cpustat[CPUTIME_USER]);
    // Every tick is charged in whole ticks.
    KEXPECT(sys % TICK_NSEC_ACCT == 0);
    KEXPECT(kcpustat_field(&kcpustat_cpu(cpu), CPUTIME_SYSTEM, cpu) >= after.cpustat[CPUTIME_SYSTEM]);
}

// The load-average file's text is well formed: three averages with two
// decimals, runnable/threads and a pid.
KTEST(sched_lb_loadavg_text)
{
    char buf[96];
    int len = loadavg_text(buf, sizeof(buf), 1, 10, 42);
    KASSERT(len > 0 && len < (int)sizeof(buf));
    KEXPECT(buf[len - 1] == '\n');
    KEXPECT(strstr(buf, " 1/10 42\n") != nullptr);
    int dots = 0;
    for (int i = 0; i < len; i++)
        dots += buf[i] == '.';
    KEXPECT(dots == 3);
}
