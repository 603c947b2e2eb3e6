// Softirq threads in the image: every online CPU has its "ksoftirqd/N", and
// a softirq raised from thread context runs in that CPU's thread (a tasklet
// runs there or at the next interrupt exit, on that CPU).
#include <ovrel/ktest.h>
#include <ovrel/interrupt.h>
#include <ovrel/percpu.h>
#include <ovrel/sched.h>
#include <ovrel/cpumask.h>
#include <ovrel/kthread.h>
#include <ovrel/err.h>
#include <ovrel/string.h>
#include <ovrel/printk.h>
#include <ovrel/sprintf.h>
#include <ovrel/preempt.h>
#include <ovrel/errno.h>

static volatile int sirq_runs;
static volatile int sirq_cpu;
static volatile int sirq_raiser_cpu;
static volatile bool sirq_in_ksoftirqd;
static volatile bool sirq_tasklet_in_ksoftirqd; // ran as a softirq on the raiser's CPU
static volatile int sirq_tasklet_runs;
static tasklet_struct sirq_tasklet;


static void sirq_action(softirq_action *a)
{
    sirq_in_ksoftirqd = current == this_cpu_read(ksoftirqd) && in_serving_softirq();
    sirq_cpu = smp_processor_id();
    sirq_runs = sirq_runs + 1;
}

static void sirq_tasklet_fn(tasklet_struct *t)
{
    // tasklets run at once: in ksoftirqd, or at an interrupt exit before it
    sirq_tasklet_in_ksoftirqd = in_serving_softirq() && smp_processor_id() == sirq_raiser_cpu;
    sirq_tasklet_runs = sirq_tasklet_runs + 1;
}

static void sirq_wait(volatile int *v, int want)
{
    for (int i = 0; i < 1000 && *v < want; i++)
        (void)schedule_timeout_uninterruptible(1);
}

// Bound to one CPU: raises the softirq there, then waits to be stopped.
static int sirq_raiser(void *data)
{
    sirq_raiser_cpu = smp_processor_id();
    raise_softirq(IRQ_POLL_SOFTIRQ);
    sirq_wait(&sirq_runs, 1);
    tasklet_schedule(&sirq_tasklet);
    while (!kthread_should_stop())
        (void)schedule_timeout_interruptible(1);
    return 0;
}

KTEST(softirq_ksoftirqd_per_cpu)
{
    open_softirq(IRQ_POLL_SOFTIRQ, sirq_action);
    tasklet_setup(&sirq_tasklet, sirq_tasklet_fn);
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        task_struct *t = per_cpu(ksoftirqd, cpu);
        KEXPECT(t);
        if (!t)
            continue;
        char want[24];
        snprintf(want, sizeof(want), "ksoftirqd/%u", cpu);
        KEXPECT(strcmp(t->comm, want) == 0);

        sirq_runs = 0;
        sirq_in_ksoftirqd = false;
        sirq_cpu = -1;
        sirq_raiser_cpu = -1;
        sirq_tasklet_runs = 0;
        sirq_tasklet_in_ksoftirqd = false;
        task_struct *r = kthread_create(sirq_raiser, nullptr, "ktest-sirq");
        KASSERT(!IS_ERR(r));
        kthread_bind(r, cpu);
        wake_up_process(r);
        sirq_wait(&sirq_runs, 1);
        sirq_wait(&sirq_tasklet_runs, 1);
        (void)kthread_stop(r); // its result is always 0
        KEXPECT(sirq_raiser_cpu == (int)cpu);
        KEXPECT(sirq_runs == 1);
        KEXPECT(sirq_cpu == (int)cpu);
        KEXPECT(sirq_in_ksoftirqd);
        KEXPECT(sirq_tasklet_runs == 1);
        KEXPECT(sirq_tasklet_in_ksoftirqd);
    }
    tasklet_kill(&sirq_tasklet);
}
