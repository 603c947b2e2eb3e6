// Fair load tracking, balancing and accounting in the running kernel: tick
// accounting into the CPU's usage counters and the running task, the
// load-average text, and the averages a busy thread builds up.
#include <ovrel/ktest.h>
#include <ovrel/delay.h>
#include <ovrel/irqflags.h>
#include <ovrel/err.h>
#include <ovrel/kthread.h>
#include <asm/barrier.h>
#include <ovrel/percpu.h>
#include <ovrel/sched.h>
#include <ovrel/sched/cputime.h>
#include <ovrel/sched/loadavg.h>
#include <ovrel/ktime.h>
#include <ovrel/string.h>
#include <ovrel/rcupdate.h>
#include "../../kernel/sched/sched.h"
#include <ovrel/cpu.h>
#include <ovrel/sched/topology.h>

// Busy in the kernel for 200 ms with the tick running: the ticks go to the
// CPU's system counter and to this task's system time, none to user time.
// Compared with the time that really passed: a loaded host stretches it
// and merges ticks the emulator could not deliver (a starved virtual CPU
// may see only a couple of tick interrupts), so one tick is required, and
// never more than fit in the time.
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
    KEXPECT(sys >= TICK_NSEC_ACCT);
    KEXPECT(sys <= elapsed + 2 * TICK_NSEC_ACCT);
    KEXPECT(current->stime - stime >= TICK_NSEC_ACCT);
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

static unsigned long sched_lb_spins;

static int sched_lb_spin(void *data)
{
    // Busy until asked to stop, giving way at each rescheduling point.
    while (!kthread_should_stop()) {
        cpu_relax();
        WRITE_ONCE(sched_lb_spins, sched_lb_spins + 1);
        cond_resched();
    }
    return 0;
}

// A thread that keeps its CPU busy builds up utilization and load. It
// shares the CPU with this test, which gives way to it for 150 ms (several
// half-lives of 32 ms): the thread is runnable all the time and running
// about half of it.
KTEST(sched_lb_busy_thread_util)
{
    task_struct *p = kthread_run(sched_lb_spin, nullptr, "sched_lb_spin");
    if (IS_ERR(p))
        KSKIP("kernel threads cannot be created");
    get_task_struct(p);
    u64 t0 = ktime_get_ns();
    while (ktime_get_ns() - t0 < 150 * 1000000ULL)
        yield();
    unsigned long util = READ_ONCE(p->se.avg.util_avg);
    unsigned long load = READ_ONCE(p->se.avg.load_avg);
    unsigned long runnable = READ_ONCE(p->se.avg.runnable_avg);
    int ret = kthread_stop(p);
    pr_info("sched_lb: util %lu load %lu runnable %lu spins %lu stop %d cpu %d/%d\n", util, load, runnable,
            READ_ONCE(sched_lb_spins), ret, (int)task_cpu(p), (int)smp_processor_id());
    KEXPECT(ret == 0);
    KEXPECT(READ_ONCE(sched_lb_spins) > 0);
    KEXPECT(util >= 250);
    KEXPECT(util <= 1024);
    KEXPECT(runnable >= 700);
    KEXPECT(load >= 700); // nice 0: weight 1024 while always runnable
    put_task_struct(p);
}

// The load average takes its first sample about 5 s after boot: with this
// test and a busy thread runnable, the 1-minute average leaves 0 by at
// least one step of one active task. (A starved emulator can advance
// jiffies past a whole fold window at once, so that a sample finds no
// folded count: then the next sample is awaited.)
KTEST(sched_lb_loadavg_sample)
{
    task_struct *p = kthread_run(sched_lb_spin, nullptr, "sched_lb_spin");
    if (IS_ERR(p))
        KSKIP("kernel threads cannot be created");
    get_task_struct(p);
    unsigned long due = calc_load_due();
    u64 t0 = ktime_get_ns();
    while ((calc_load_due() == due || !READ_ONCE(avenrun[0])) && ktime_get_ns() - t0 < 15 * 1000000000ULL)
        yield();
    unsigned long loads[3];
    get_avenrun(loads, 0, 0);
    KEXPECT(kthread_stop(p) == 0);
    put_task_struct(p);
    KASSERT(calc_load_due() != due);
    pr_info("sched_lb: load averages %lu %lu %lu\n", loads[0], loads[1], loads[2]);
    KEXPECT(loads[0] >= calc_load(0, EXP_1, FIXED_1));
    KEXPECT(loads[1] >= calc_load(0, EXP_5, FIXED_1));
    KEXPECT(loads[2] >= calc_load(0, EXP_15, FIXED_1));
    KEXPECT(loads[0] > loads[1] && loads[1] > loads[2]);
}

// With several CPUs, busy threads started on one CPU spread over the
// others: fork placement picks idle groups and balancing pulls queued
// threads to idle CPUs.
KTEST(sched_lb_busy_threads_spread)
{
    if (num_online_cpus() < 2)
        KSKIP("one CPU online");
    if (!rcu_dereference(this_rq()->sd))
        KSKIP("no scheduling domains are built");
    constexpr int n = 4;
    task_struct *t[n];
    for (int i = 0; i < n; i++) {
        t[i] = kthread_run(sched_lb_spin, nullptr, "sched_lb_spin/%d", i);
        KASSERT(!IS_ERR(t[i]));
        get_task_struct(t[i]);
    }
    u64 t0 = ktime_get_ns();
    while (ktime_get_ns() - t0 < 500 * 1000000ULL)
        yield();
    cpumask used;
    cpumask_clear(&used);
    for (int i = 0; i < n; i++)
        cpumask_set_cpu(task_cpu(t[i]), &used);
    for (int i = 0; i < n; i++) {
        KEXPECT(kthread_stop(t[i]) == 0);
        put_task_struct(t[i]);
    }
    unsigned int want = num_online_cpus() < (unsigned int)n ? num_online_cpus() : (unsigned int)n;
    pr_info("sched_lb: %d busy threads on %u CPUs\n", n, cpumask_weight(&used));
    KEXPECT(cpumask_weight(&used) >= want - 1);
}

// The chain of every active CPU on a flat machine: one level over all
// active CPUs, one group of one CPU each with full capacity, the cache
// shortcut set; a CPU taken down leaves every chain and has none itself,
// and comes back into all of them.
static void sched_lb_check_chains(ktest_state *__kt, unsigned int down)
{
    int cpu;
    rcu_read_lock();
    for_each_possible_cpu(cpu) {
        sched_domain *sd = rcu_dereference(cpu_rq(cpu)->sd);
        if (!cpumask_test_cpu(cpu, cpu_active_mask) || (unsigned int)cpu == down) {
            KEXPECT(!sd);
            continue;
        }
        KEXPECT(sd && !sd->parent && !sd->child);
        if (!sd)
            continue;
        KEXPECT(cpumask_equal(&sd->span, cpu_active_mask));
        KEXPECT(sd->span_weight == num_active_cpus());
        KEXPECT(sd->flags & SD_SHARE_PKG_RESOURCES);
        // levels keep their build numbers: the cluster level above the threads
        KEXPECT(sd->shared && sd->level == 1);
        KEXPECT(cpumask_test_cpu(cpu, &sd->groups->span)); // its own group first
        unsigned int groups = 0;
        sched_group *sg = sd->groups;
        do {
            groups++;
            KEXPECT(sg->group_weight == 1 && cpumask_weight(&sg->span) == 1);
            KEXPECT(sg->sgc->capacity > 0 && sg->sgc->capacity <= SCHED_CAPACITY_SCALE);
            sg = sg->next;
        } while (sg != sd->groups && groups <= NR_CPUS);
        KEXPECT(groups == num_active_cpus());
    }
    rcu_read_unlock();
}

KTEST(sched_lb_domain_chains)
{
    if (num_online_cpus() < 2)
        KSKIP("one CPU online");
    sched_lb_check_chains(__kt, NR_CPUS);
    KEXPECT(cpus_share_cache(0, 1));
    unsigned int last = num_online_cpus() - 1;
    KASSERT(remove_cpu(last) == 0);
    sched_lb_check_chains(__kt, last);
    KEXPECT(!cpus_share_cache(0, (int)last));
    KASSERT(add_cpu(last) == 0);
    sched_lb_check_chains(__kt, NR_CPUS);
    KEXPECT(cpus_share_cache(0, (int)last));
}
