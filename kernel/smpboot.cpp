// Per-CPU threads that follow their CPU through hot-plug, the idle tasks of
// the secondary CPUs, and the death hand-shake between a dying CPU and the
// CPU waiting for it.
//
// Locking: smpboot_threads_lock protects hotplug_threads and the per-CPU
// slots; registration also holds the CPU-hotplug read lock.
#define pr_fmt(fmt) fmt
#include <ovrel/smpboot.h>
#include <ovrel/cpu.h>
#include <ovrel/smp.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/delay.h>
#include <ovrel/jiffies.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/percpu.h>
#include <ovrel/atomic.h>
#include <ovrel/kthread.h>
#include <ovrel/wait.h>
#include <ovrel/mutex.h>
#include <ovrel/guard.h>
#include <ovrel/slab.h>
#include <ovrel/preempt.h>

// --- idle tasks ----------------------------------------------------------------------

static DEFINE_PER_CPU(task_struct *, idle_threads);

// A null slot comes back as an error pointer, so callers test the result with IS_ERR() and not
// against null.
task_struct *idle_thread_get(unsigned int cpu)
{
    task_struct *tsk = per_cpu(idle_threads, cpu);
    if (!tsk)
        return (task_struct *)ERR_PTR(-ENOMEM);
    return tsk;
}

void __init idle_thread_set_boot_cpu(void) { per_cpu(idle_threads, smp_processor_id()) = current; }

static void __init idle_init(unsigned int cpu)
{
    // An occupied slot is kept, so running this again for the same CPU doesn't fork a second idle
    // task. If fork_idle() fails the slot stays null, and idle_thread_get() later turns that into
    // -ENOMEM.
    if (per_cpu(idle_threads, cpu))
        return;
    task_struct *tsk = fork_idle(cpu);
    if (IS_ERR(tsk))
        pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
    else
        per_cpu(idle_threads, cpu) = tsk;
}

void __init idle_threads_init(void)
{
    // The boot CPU is left out because it already runs on a task of its own, which
    // idle_thread_set_boot_cpu() records.
    unsigned int boot_cpu = smp_processor_id();
    int cpu;
    for_each_possible_cpu(cpu) {
        if ((unsigned int)cpu != boot_cpu && cpumask_test_cpu(cpu, cpu_possible_mask))
            idle_init(cpu);
    }
}

// --- death states ------------------------------------------------------------------------

static DEFINE_PER_CPU(atomic_t, cpu_hotplug_state) = ATOMIC_INIT(CPU_POST_DEAD_STATE);

int cpu_report_state(int cpu) { return atomic_read(&per_cpu(cpu_hotplug_state, cpu)); }

// Decides from the state left by the last death whether the CPU may be started. Only a fully
// reaped CPU moves to CPU_UP_PREPARE_STATE here; the other cases leave the state as it is.
int cpu_check_up_prepare(int cpu)
{
    atomic_t *st = &per_cpu(cpu_hotplug_state, cpu);
    switch (atomic_read(st)) {
    case CPU_POST_DEAD_STATE:
        atomic_set(st, CPU_UP_PREPARE_STATE);
        return 0;
    case CPU_DEAD_FROZEN_STATE:
        // it died after its waiter gave up: usable, with a warning to the caller
        return -EBUSY;
    case CPU_BROKEN_STATE:
        // it never finished dying: try again later
        return -EAGAIN;
    case CPU_UP_PREPARE_STATE:
        // an earlier start timed out
        return 0;
    default:
        return -EIO;
    }
}

// The exchange overwrites whatever was there, including a CPU_DEAD_FROZEN_STATE that
// cpu_check_up_prepare() reported but did not clear.
void cpu_set_state_online(int cpu) { (void)atomic_xchg(&per_cpu(cpu_hotplug_state, cpu), CPU_ONLINE_STATE); }

// Waits for the dying CPU to reach cpu_report_death(). On true the state has moved on to
// CPU_POST_DEAD_STATE, which cpu_check_up_prepare() needs for the next start; on false it is left
// at CPU_BROKEN_STATE. It may sleep.
bool cpu_wait_death(unsigned int cpu, int seconds)
{
    unsigned long deadline = jiffies + (unsigned long)seconds * HZ;
    unsigned long sleep_jf = 1;
    atomic_t *st = &per_cpu(cpu_hotplug_state, cpu);
    if (atomic_read(st) != CPU_DEAD_STATE) {
        udelay(5);
        // sleeps growing by a tenth each time; the limit is measured on the
        // clock, so a sleep that returns early does not shorten the wait
        while (atomic_read(st) != CPU_DEAD_STATE) {
            (void)schedule_timeout_uninterruptible((long)sleep_jf);
            // The limit is tested after the sleep, so even a limit of zero sleeps once, and a
            // death during the last sleep is still picked up by the read below.
            if (time_after_eq(jiffies, deadline))
                break;
            // The added 9 rounds the division up; without it a sleep of 1 would stay at 11 / 10 =
            // 1 forever. The lengths run 1, 2, 3, 4 and so on, and from 11 the next is 130 / 10 =
            // 13.
            sleep_jf = (sleep_jf * 11 + 9) / 10;
        }
    }
    int oldstate = atomic_read(st);
    if (oldstate == CPU_DEAD_STATE) {
        smp_mb();
        atomic_set(st, CPU_POST_DEAD_STATE);
        return true;
    }
    // the waiter gives up: a late death is recorded as such
    do {
        // A failed exchange reloads oldstate. If the CPU reports its death between the read and
        // the exchange, the next pass sees CPU_DEAD_STATE and counts it as a normal death instead
        // of overwriting it.
        if (oldstate == CPU_DEAD_STATE) {
            smp_mb();
            atomic_set(st, CPU_POST_DEAD_STATE);
            return true;
        }
    } while (!atomic_try_cmpxchg(st, &oldstate, CPU_BROKEN_STATE));
    return false;
}

// Runs on the dying CPU itself, as it updates this CPU's state. False means that cpu_wait_death()
// had already given up.
bool cpu_report_death(void)
{
    atomic_t *st = this_cpu_ptr(&cpu_hotplug_state);
    int oldstate = atomic_read(st), newstate;
    do {
        // Computed anew on each pass, because the waiter may switch the state to CPU_BROKEN_STATE
        // between the read and the exchange.
        newstate = oldstate == CPU_BROKEN_STATE ? CPU_DEAD_FROZEN_STATE : CPU_DEAD_STATE;
    } while (!atomic_try_cmpxchg(st, &oldstate, newstate));
    return newstate == CPU_DEAD_STATE;
}

// --- per-CPU hot-plug threads ------------------------------------------------------------

static DEFINE_MUTEX(smpboot_threads_lock);
static LIST_HEAD(hotplug_threads);

// What the thread has done so far: a thread starts at NONE, becomes ACTIVE after setup or unpark,
// and PARKED after its park callback. The status tells which callback is due next.
enum {
    HP_THREAD_NONE = 0,
    HP_THREAD_ACTIVE,
    HP_THREAD_PARKED,
};

// Allocated by __smpboot_create_thread() and owned by the thread once that exists: the thread
// frees it when it stops. Only a failed creation frees it in the creator.
struct smpboot_thread_data {
    unsigned int cpu;
    unsigned int status;
    smp_hotplug_thread *ht;
};

static task_struct **thread_slot(smp_hotplug_thread *ht, unsigned int cpu) { return per_cpu_ptr(ht->store, cpu); }

// Main loop of every per-CPU thread. Each pass handles at most one thing, in the order stop, park,
// pending setup or unpark, work, and then starts over, so a stop or park request is noticed before
// the next piece of work.
static int smpboot_thread_fn(void *data)
{
    smpboot_thread_data *td = (smpboot_thread_data *)data;
    smp_hotplug_thread *ht = td->ht;
    for (;;) {
        // Set before the conditions are tested: a wake-up that arrives after a test but before
        // schedule() makes the task runnable again, so it isn't lost.
        set_current_state(TASK_INTERRUPTIBLE);
        // FIXME: preemption is disabled across the checks once the scheduler preempts
        if (kthread_should_stop()) {
            __set_current_state(TASK_RUNNING);
            // A thread that never got as far as setup has nothing to clean up. The second argument
            // tells the callback whether the CPU is still online, since a parked thread can be
            // stopped while its CPU is down.
            if (ht->cleanup && td->status != HP_THREAD_NONE)
                ht->cleanup(td->cpu, cpu_online(td->cpu));
            kfree(td);
            return 0;
        }
        if (kthread_should_park()) {
            __set_current_state(TASK_RUNNING);
            // A thread parked before its first real pass is still NONE: the park callback is
            // skipped, and after the unpark it goes through setup, not unpark.
            if (ht->park && td->status == HP_THREAD_ACTIVE) {
                BUG_ON(td->cpu != (unsigned int)smp_processor_id());
                ht->park(td->cpu);
                td->status = HP_THREAD_PARKED;
            }
            kthread_parkme();
            continue;
        }
        // Past the stop and park checks the callbacks may touch per-CPU data, so running on
        // another CPU is fatal here.
        BUG_ON(td->cpu != (unsigned int)smp_processor_id());
        switch (td->status) {
        case HP_THREAD_NONE:
            __set_current_state(TASK_RUNNING);
            if (ht->setup)
                ht->setup(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        case HP_THREAD_PARKED:
            __set_current_state(TASK_RUNNING);
            if (ht->unpark)
                ht->unpark(td->cpu);
            td->status = HP_THREAD_ACTIVE;
            continue;
        }
        if (!ht->thread_should_run(td->cpu)) {
            schedule();
        } else {
            __set_current_state(TASK_RUNNING);
            ht->thread_fn(td->cpu);
        }
    }
}

// Leaves the new thread parked, with its slot filled. An existing thread is success, so a CPU that
// comes back up reuses its parked threads.
static int __smpboot_create_thread(smp_hotplug_thread *ht, unsigned int cpu)
{
    if (*thread_slot(ht, cpu))
        return 0;
    smpboot_thread_data *td = (smpboot_thread_data *)kzalloc(sizeof(*td), GFP_KERNEL);
    if (!td)
        return -ENOMEM;
    td->cpu = cpu;
    td->ht = ht;
    task_struct *tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
    if (IS_ERR(tsk)) {
        kfree(td);
        return (int)PTR_ERR(tsk);
    }
    kthread_set_per_cpu(tsk, (int)cpu);
    // it starts on its CPU only once the CPU is up
    (void)kthread_park(tsk);
    // The slot holds its own reference, so the task structure outlives the thread's exit until
    // smpboot_destroy_threads() drops it.
    get_task_struct(tsk);
    *thread_slot(ht, cpu) = tsk;
    // The create callback runs only once the thread is really off the CPU in its parked state.
    if (ht->create) {
        if (!wait_task_inactive(tsk, TASK_PARKED))
            WARN_ON(1);
        else
            ht->create(cpu);
    }
    return 0;
}

// Stops at the first failure and leaves the threads already made in their slots, parked; a
// repeated call skips them.
int smpboot_create_threads(unsigned int cpu)
{
    guard<mutex> g(&smpboot_threads_lock);
    smp_hotplug_thread *cur;
    list_for_each_entry(cur, &hotplug_threads, list) {
        int ret = __smpboot_create_thread(cur, cpu);
        if (ret)
            return ret;
    }
    return 0;
}

// The slot must be filled, unlike in smpboot_park_thread(), which accepts an empty one.
// Self-parking threads are left to manage this themselves.
static void smpboot_unpark_thread(smp_hotplug_thread *ht, unsigned int cpu)
{
    task_struct *tsk = *thread_slot(ht, cpu);
    if (!ht->selfparking)
        kthread_unpark(tsk);
}

int smpboot_unpark_threads(unsigned int cpu)
{
    guard<mutex> g(&smpboot_threads_lock);
    smp_hotplug_thread *cur;
    list_for_each_entry(cur, &hotplug_threads, list) smpboot_unpark_thread(cur, cpu);
    return 0;
}

static void smpboot_park_thread(smp_hotplug_thread *ht, unsigned int cpu)
{
    task_struct *tsk = *thread_slot(ht, cpu);
    if (tsk && !ht->selfparking)
        (void)kthread_park(tsk);
}

int smpboot_park_threads(unsigned int cpu)
{
    guard<mutex> g(&smpboot_threads_lock);
    // oldest registration first: the list is newest first
    for (list_head *p = hotplug_threads.prev; p != &hotplug_threads; p = p->prev)
        smpboot_park_thread(list_entry(p, smp_hotplug_thread, list), cpu);
    return 0;
}

// Walks the possible CPUs, not just the online ones, because offline CPUs can still have parked
// threads. Empty slots are skipped, which also lets it undo a half-finished registration.
static void smpboot_destroy_threads(smp_hotplug_thread *ht)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        task_struct *tsk = *thread_slot(ht, cpu);
        if (tsk) {
            (void)kthread_stop(tsk);
            put_task_struct(tsk);
            *thread_slot(ht, cpu) = nullptr;
        }
    }
}

// Creates and starts the thread on each online CPU. On failure the threads made so far are
// destroyed and the descriptor never enters the list.
int smpboot_register_percpu_thread(smp_hotplug_thread *plug_thread)
{
    int ret = 0;
    // Held until the descriptor is on the list, so no CPU can come up in between and miss its
    // thread. The hot-plug lock is taken before the mutex, here and when unregistering.
    cpus_read_lock();
    {
        guard<mutex> g(&smpboot_threads_lock);
        int cpu;
        for_each_online_cpu(cpu) {
            ret = __smpboot_create_thread(plug_thread, cpu);
            if (ret) {
                smpboot_destroy_threads(plug_thread);
                break;
            }
            smpboot_unpark_thread(plug_thread, cpu);
        }
        if (!ret)
            list_add(&plug_thread->list, &hotplug_threads);
    }
    cpus_read_unlock();
    return ret;
}

void smpboot_unregister_percpu_thread(smp_hotplug_thread *plug_thread)
{
    cpus_read_lock();
    {
        guard<mutex> g(&smpboot_threads_lock);
        list_del(&plug_thread->list);
        smpboot_destroy_threads(plug_thread);
    }
    cpus_read_unlock();
}
