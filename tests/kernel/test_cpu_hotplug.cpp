// The CPU hot-plug lock and operations in the running kernel: readers hold
// a removal off until they leave, a CPU can be taken down by a thread that
// runs on it (the operation moves to another CPU), and narrowing the
// running thread's affinity moves it at once.
#include <ovrel/completion.h>
#include <ovrel/cpu.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/cpumask.h>
#include <ovrel/delay.h>
#include <ovrel/err.h>
#include <ovrel/kthread.h>
#include <ovrel/ktest.h>
#include <ovrel/sched.h>
#include <ovrel/timer_list.h>

namespace {
unsigned int last_online_cpu(void)
{
    unsigned int last = 0, cpu;
    for_each_cpu(cpu, cpu_online_mask)
        last = cpu;
    return last;
}

struct remover {
    unsigned int cpu;
    int ret;
    completion done;
};

int remover_fn(void *data)
{
    auto *r = (remover *)data;
    r->ret = remove_cpu(r->cpu);
    complete(&r->done);
    return 0;
}
} // namespace

// A removal waits for the readers inside the lock, then goes ahead.
KTEST(cpuhp_readers_hold_off_a_removal)
{
    if (num_online_cpus() < 2)
        KSKIP("needs two CPUs");
    unsigned int cpu = last_online_cpu();
    cpus_read_lock();
    // readers nest, and a try succeeds beside a reader
    cpus_read_lock();
    KEXPECT(cpus_read_trylock());
    cpus_read_unlock();
    cpus_read_unlock();
    static remover r;
    r.cpu = cpu;
    r.ret = 1;
    init_completion(&r.done);
    task_struct *t = kthread_run(remover_fn, &r, "ktest-remover");
    KASSERT(!IS_ERR_OR_NULL(t));
    msleep(100);
    // the writer is still waiting: the CPU is there
    KEXPECT(cpu_online(cpu));
    KEXPECT(!try_wait_for_completion(&r.done));
    cpus_read_unlock();
    wait_for_completion(&r.done);
    KEXPECT(r.ret == 0);
    KEXPECT(!cpu_online(cpu));
    KEXPECT(add_cpu(cpu) == 0);
    KEXPECT(cpu_online(cpu));
}

// The caller runs on the CPU it takes down: the operation runs elsewhere,
// and the caller is moved off.
KTEST(cpuhp_cpu_goes_down_from_itself)
{
    if (num_online_cpus() < 2)
        KSKIP("needs two CPUs");
    unsigned int cpu = last_online_cpu();
    cpumask saved;
    cpumask_copy(&saved, &current->cpus_mask);
    KASSERT(set_cpus_allowed_ptr(current, cpumask_of(cpu)) == 0);
    KASSERT(smp_processor_id() == cpu);
    // allowed anywhere (the test thread may start pinned to the boot CPU),
    // but still running here
    KASSERT(set_cpus_allowed_ptr(current, cpu_possible_mask) == 0);
    pr_info("cpuhp: taking CPU %u down from CPU %d\n", cpu, smp_processor_id());
    int ret = remove_cpu(cpu);
    KEXPECT(ret == 0);
    KEXPECT(!cpu_online(cpu));
    KEXPECT(smp_processor_id() != cpu);
    KEXPECT(add_cpu(cpu) == 0);
    KEXPECT(cpu_online(cpu));
    // back up, its tick switches to the hrtimer (and tickless) mode again
    tick_sched_report rep = {};
    for (int i = 0; i < 100; i++) {
        tick_sched_get_report((int)cpu, &rep);
        if (rep.nohz_mode)
            break;
        msleep(5);
    }
    KEXPECT(rep.nohz_mode != 0);
    (void)set_cpus_allowed_ptr(current, &saved);
}

// Narrowing the running thread's affinity to CPUs it is not on moves it
// before the call returns, each time.
KTEST(cpuhp_affinity_moves_the_caller_at_once)
{
    if (num_online_cpus() < 2)
        KSKIP("needs two CPUs");
    cpumask saved;
    cpumask_copy(&saved, &current->cpus_mask);
    unsigned int cpu;
    bool all_moved = true;
    for_each_cpu(cpu, cpu_online_mask) {
        KASSERT(set_cpus_allowed_ptr(current, cpumask_of(cpu)) == 0);
        all_moved &= smp_processor_id() == cpu;
    }
    KEXPECT(all_moved);
    KASSERT(set_cpus_allowed_ptr(current, &saved) == 0);
}

namespace {
struct spinner {
    unsigned long count;
};

int spinner_fn(void *data)
{
    auto *s = (spinner *)data;
    while (!kthread_should_stop()) {
        WRITE_ONCE(s->count, s->count + 1);
        cond_resched();
    }
    return 0;
}
} // namespace

// Runnable tasks on a CPU that goes down are moved off before it dies
// (the dying step finds only the hot-plug thread), and they go on running
// elsewhere.
KTEST(cpuhp_runnable_tasks_leave_a_dying_cpu)
{
    if (num_online_cpus() < 2)
        KSKIP("needs two CPUs");
    unsigned int cpu = last_online_cpu();
    static spinner s[3];
    task_struct *t[3];
    for (int i = 0; i < 3; i++) {
        s[i].count = 0;
        t[i] = kthread_create(spinner_fn, &s[i], "ktest-spin%d", i);
        KASSERT(!IS_ERR_OR_NULL(t[i]));
        KASSERT(set_cpus_allowed_ptr(t[i], cpumask_of(cpu)) == 0);
        wake_up_process(t[i]);
    }
    msleep(20);
    // free to go anywhere, but queued on the CPU that goes down
    for (int i = 0; i < 3; i++)
        KASSERT(set_cpus_allowed_ptr(t[i], cpu_possible_mask) == 0);
    KEXPECT(remove_cpu(cpu) == 0);
    KEXPECT(!cpu_online(cpu));
    unsigned long before[3];
    for (int i = 0; i < 3; i++)
        before[i] = READ_ONCE(s[i].count);
    msleep(50);
    for (int i = 0; i < 3; i++) {
        KEXPECT(READ_ONCE(s[i].count) != before[i]);
        KEXPECT(task_cpu(t[i]) != cpu);
    }
    for (int i = 0; i < 3; i++)
        (void)kthread_stop(t[i]);
    KEXPECT(add_cpu(cpu) == 0);
}
