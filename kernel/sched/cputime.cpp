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

void cputime_adjust(const struct task_cputime *curr, prev_cputime *prev, u64 *ut, u64 *st)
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

// ---- tick accounting (kernel only: per-CPU counters and run queues) --------------------
#ifndef VMOVREL_HOST
#include <ovrel/percpu.h>
#include <ovrel/preempt.h>

DEFINE_PER_CPU(kernel_cpustat, kernel_cpustats);

static inline u64 *this_cpustat(void) { return this_cpu_ptr(&kernel_cpustats)->cpustat; }

// The charges that go beyond the task and the CPU counters.
// The process CPU timers sum the threads' times when they sample, so no
// running total is kept here. FIXME: the CPU-accounting and cgroup charges
// come with control groups; the accounting integrals with process
// accounting.
static inline void account_group_and_process(task_struct *p, enum cpu_usage_stat index, u64 t)
{
    (void)p;
    (void)index;
    (void)t;
}

void account_user_time(task_struct *p, u64 cputime)
{
    p->utime += cputime;
    enum cpu_usage_stat index = task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER;
    this_cpustat()[index] += cputime;
    account_group_and_process(p, index, cputime);
}

void account_guest_time(task_struct *p, u64 cputime)
{
    p->utime += cputime;
    p->gtime += cputime;
    u64 *cpustat = this_cpustat();
    if (task_nice(p) > 0) {
        account_group_and_process(p, CPUTIME_NICE, cputime);
        cpustat[CPUTIME_GUEST_NICE] += cputime;
    } else {
        account_group_and_process(p, CPUTIME_USER, cputime);
        cpustat[CPUTIME_GUEST] += cputime;
    }
}

void account_system_index_time(task_struct *p, u64 cputime, enum cpu_usage_stat index)
{
    p->stime += cputime;
    this_cpustat()[index] += cputime;
    account_group_and_process(p, index, cputime);
}

void account_system_time(task_struct *p, int hardirq_offset, u64 cputime)
{
    // FIXME: guest time is charged here for a task running a virtual CPU;
    // no task does until virtualization exists.
    enum cpu_usage_stat index;
    if ((int)hardirq_count() != hardirq_offset)
        index = CPUTIME_IRQ;
    else if (in_serving_softirq())
        index = CPUTIME_SOFTIRQ;
    else
        index = CPUTIME_SYSTEM;
    account_system_index_time(p, cputime, index);
}

void account_steal_time(u64 cputime) { this_cpustat()[CPUTIME_STEAL] += cputime; }

void account_idle_time(u64 cputime)
{
    u64 *cpustat = this_cpustat();
    if (nr_iowait_cpu(smp_processor_id()) > 0)
        cpustat[CPUTIME_IOWAIT] += cputime;
    else
        cpustat[CPUTIME_IDLE] += cputime;
}

// Steal time the hypervisor reported since the last charge, at most maxtime.
// FIXME: no paravirtual steal clock exists (not a hypervisor guest with one);
// nothing is stolen until it does.
static inline u64 steal_account_process_time(u64 maxtime)
{
    (void)maxtime;
    return 0;
}

void account_process_tick(task_struct *p, int user_tick)
{
    // FIXME: precise (tickless) accounting would take over here on CPUs in
    // full tickless mode; the tick code has no such mode.
    u64 cputime = TICK_NSEC_ACCT;
    u64 steal = steal_account_process_time(ULLONG_MAX);
    if (steal >= cputime)
        return;
    cputime -= steal;
    if (user_tick)
        account_user_time(p, cputime);
    else if (is_idle_task(p) && irq_count() == (int)HARDIRQ_OFFSET)
        account_idle_time(cputime);
    else
        account_system_time(p, HARDIRQ_OFFSET, cputime);
}

void account_idle_ticks(unsigned long ticks)
{
    u64 cputime = ticks * TICK_NSEC_ACCT;
    u64 steal = steal_account_process_time(ULLONG_MAX);
    cputime -= steal < cputime ? steal : cputime;
    account_idle_time(cputime);
}

bool task_cputime(task_struct *p, u64 *utime, u64 *stime)
{
    *utime = READ_ONCE(p->utime);
    *stime = READ_ONCE(p->stime);
    return false;
}

u64 task_gtime(task_struct *p) { return READ_ONCE(p->gtime); }

void task_cputime_adjusted(task_struct *p, u64 *ut, u64 *st)
{
    struct task_cputime cputime = {
        .stime = p->stime,
        .utime = p->utime,
        .sum_exec_runtime = p->se.sum_exec_runtime,
    };
    cputime_adjust(&cputime, &p->prev_cputime, ut, st);
}

u64 kcpustat_field(kernel_cpustat *kcpustat, enum cpu_usage_stat usage, int cpu)
{
    // Without precise accounting the counters are complete: a 64-bit load.
    (void)cpu;
    return READ_ONCE(kcpustat->cpustat[usage]);
}

void kcpustat_cpu_fetch(kernel_cpustat *dst, int cpu)
{
    const kernel_cpustat *src = per_cpu_ptr(&kernel_cpustats, cpu);
    for (int i = 0; i < NR_STATS; i++)
        dst->cpustat[i] = READ_ONCE(src->cpustat[i]);
}
#endif
