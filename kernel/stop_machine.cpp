// Stop works and stop-machine: per-CPU stoppers running queued works, and
// the state machine that holds every online CPU while a function runs.
//
// Locking: stop_cpus_mutex (one multi-CPU request at a time: the per-CPU
// stop_work records are reused), then a stopper's lock (taken with
// interrupts masked; for two stoppers, the lower-numbered CPU's first).
#define pr_fmt(fmt) fmt
#include <ovrel/stop_machine.h>
#include <ovrel/cpuhotplug.h>
#include <ovrel/smpboot.h>
#include <ovrel/smp.h>
#include <ovrel/kthread.h>
#include <ovrel/sched.h>
#include <ovrel/preempt.h>
#include <ovrel/spinlock.h>
#include <ovrel/mutex.h>
#include <ovrel/guard.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/irqflags.h>
#include <ovrel/atomic.h>
#include <ovrel/rcupdate.h>
#include <ovrel/completion.h>
#include <asm/barrier.h>

// The completion record shared by the works of one request.
struct cpu_stop_done {
    atomic_t nr_todo; // works not yet finished
    int ret;          // the last non-zero result
    completion completion;
};

// One per CPU. Requesters append to works under the lock and wake the thread, which removes and
// runs them in order. The caller and fn fields serve only print_stop_info and are clear between
// works.
struct cpu_stopper {
    task_struct *thread;
    spinlock lock;
    bool enabled __guarded_by(lock);
    list_head works __guarded_by(lock);
    cpu_stop_work stop_work; // for multi-CPU requests
    unsigned long caller;    // of the work running now
    cpu_stop_fn_t fn;
};

static DEFINE_PER_CPU(cpu_stopper, cpu_stoppers);
// Until cpu_stop_init sets this, stop_machine_cpuslocked calls the function directly instead of
// queueing it.
static bool stop_machine_initialized;
static DEFINE_MUTEX(stop_cpus_mutex);
// Set while queue_stop_cpus_work is part-way through its CPUs; stop_two_cpus waits for it to clear
// before queueing its pair.
static bool stop_cpus_in_progress;

static void cpu_stop_init_done(cpu_stop_done *done, unsigned int nr_todo)
{
    done->ret = 0;
    init_completion(&done->completion);
    atomic_set(&done->nr_todo, (int)nr_todo);
}

// The record lives on the requester's stack and may vanish once the last count is dropped, so a
// result must be stored before this call and the record left alone after it.
static void cpu_stop_signal_done(cpu_stop_done *done)
{
    if (atomic_dec_and_test(&done->nr_todo))
        complete(&done->completion);
}

static void cpu_stop_wait_done(cpu_stop_done *done) { wait_for_completion(&done->completion); }

static void cpu_stop_kick(unsigned int cpu) { wake_up_process(per_cpu(cpu_stoppers, cpu).thread); }

// Testing enabled and appending under one lock means that no work can slip in after
// stop_machine_park has cleared the flag. A refused work is still counted as done, so a request
// over several CPUs does not wait for one that will never run it.
static bool cpu_stop_queue_work(unsigned int cpu, cpu_stop_work *work)
{
    cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
    bool enabled;
    {
        guard<spinlock_irqsave> g(&stopper->lock);
        enabled = stopper->enabled;
        if (enabled)
            list_add_tail(&work->list, &stopper->works);
        else if (work->done)
            cpu_stop_signal_done(work->done);
    }
    if (enabled)
        cpu_stop_kick(cpu);
    return enabled;
}

static int cpu_stop_should_run(unsigned int cpu)
{
    cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
    guard<spinlock_irqsave> g(&stopper->lock);
    return !list_empty(&stopper->works);
}

// The stopper's body: the queued works one after another.
static void cpu_stopper_thread(unsigned int cpu)
{
    cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
    for (;;) {
        cpu_stop_work *work = nullptr;
        {
            guard<spinlock_irqsave> g(&stopper->lock);
            if (!list_empty(&stopper->works)) {
                work = list_first_entry(&stopper->works, cpu_stop_work, list);
                list_del_init(&work->list);
            }
        }
        if (!work)
            return;
        // The fields are copied first because the work belongs to the requester, who may reuse or
        // release it once the function has run or the completion is signalled.
        cpu_stop_fn_t fn = work->fn;
        void *arg = work->arg;
        cpu_stop_done *done = work->done;
        stopper->caller = work->caller;
        stopper->fn = fn;
        // Taken before the count is raised and compared after it is lowered: if it was 0 and the
        // function returns with one extra disable, the final count is 1 and the warning names the
        // function.
        int before = preempt_count();
        // The function runs with preemption counted off, so it must not sleep.
        __preempt_count_add(PREEMPT_OFFSET);
        int ret = fn(arg);
        if (done) {
            if (ret)
                done->ret = ret;
            cpu_stop_signal_done(done);
        }
        __preempt_count_sub(PREEMPT_OFFSET);
        stopper->caller = 0;
        stopper->fn = nullptr;
        WARN_ONCE(preempt_count() != before, "cpu_stop: %ps(%p) leaked preempt count\n", (void *)fn, arg);
    }
}

// Prints only when the task is the stopper thread of its own CPU; for other tasks the recorded
// function would be unrelated.
void print_stop_info(const char *log_lvl, task_struct *task)
{
    cpu_stopper *stopper = &per_cpu(cpu_stoppers, task_cpu(task));
    if (task != stopper->thread)
        return;
    printk("%sStopper: %pS <- %pS\n", log_lvl, (void *)stopper->fn, (void *)stopper->caller);
}

// --- single and two-CPU requests -----------------------------------------------------------

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
    // Both the record and the work are on this stack, so once the work is queued the function must
    // not return before the wait ends. A refused work was never linked, so the early return leaves
    // nothing behind.
    cpu_stop_done done;
    cpu_stop_work work = {.list = LIST_HEAD_INIT(work.list), .fn = fn,
                          .caller = (unsigned long)__builtin_return_address(0), .arg = arg, .done = &done};
    cpu_stop_init_done(&done, 1);
    if (!cpu_stop_queue_work(cpu, &work))
        return -ENOENT;
    (void)cond_resched();
    cpu_stop_wait_done(&done);
    return done.ret;
}

// Does not wait, and the function's result is dropped because there is no completion record. The
// caller must keep work_buf alive and unused until the work has been taken off the queue; false
// means it was not queued.
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, cpu_stop_work *work_buf)
{
    *work_buf = {.list = LIST_HEAD_INIT(work_buf->list), .fn = fn,
                 .caller = (unsigned long)__builtin_return_address(0), .arg = arg, .done = nullptr};
    return cpu_stop_queue_work(cpu, work_buf);
}

// --- the stop-machine state machine -------------------------------------------------------

enum multi_stop_state {
    MULTI_STOP_NONE,
    MULTI_STOP_PREPARE,
    MULTI_STOP_DISABLE_IRQ,
    MULTI_STOP_RUN,
    MULTI_STOP_EXIT,
};

// Shared by all CPUs of one request. num_threads must equal the number of CPUs that enter
// multi_cpu_stop, or thread_ack never reaches zero and they spin in the same state.
struct multi_stop_data {
    cpu_stop_fn_t fn;
    void *data;
    unsigned int num_threads;
    const cpumask *active_cpus;
    int state;
    atomic_t thread_ack;
};

static void set_state(multi_stop_data *msdata, int newstate)
{
    // The counter is refilled before the new state becomes visible. In the other order, a fast CPU
    // could acknowledge the new state against the old counter and lose its acknowledgement.
    atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
    smp_wmb();
    WRITE_ONCE(msdata->state, newstate);
}

// The last CPU to acknowledge a state moves everyone on to the next.
static void ack_state(multi_stop_data *msdata)
{
    // With two threads the counter goes 2, 1, 0, and the second one publishes the next state and
    // refills it to 2. The last acknowledgement of MULTI_STOP_EXIT stores one value beyond it,
    // which nobody acts on, since each CPU took EXIT into curstate before acknowledging.
    if (atomic_dec_and_test(&msdata->thread_ack))
        set_state(msdata, msdata->state + 1);
}

void __weak stop_machine_yield(const cpumask *cpumask) { cpu_relax(); }

// Runs on every participating CPU at once. All must acknowledge a state before any sees the next,
// so interrupts go off only after everyone has arrived, and the function starts only when all have
// them off.
static int multi_cpu_stop(void *data)
{
    multi_stop_data *msdata = (multi_stop_data *)data;
    int curstate = MULTI_STOP_NONE;
    unsigned int cpu = smp_processor_id();
    int err = 0;
    unsigned long flags;
    // Only saved here, not masked; the restore at the end returns each CPU to the interrupt state
    // it came with.
    local_save_flags(flags);
    // Without a mask, the lowest-numbered online CPU runs the function; with one, every
    // participating CPU in the mask does.
    bool is_active = !msdata->active_cpus ? cpu == cpumask_first(cpu_online_mask)
                                          : cpumask_test_cpu(cpu, msdata->active_cpus);
    const struct cpumask *spin_mask = msdata->active_cpus ? msdata->active_cpus : cpu_online_mask;
    int newstate;
    do {
        stop_machine_yield(spin_mask);
        newstate = READ_ONCE(msdata->state);
        if (newstate != curstate) {
            curstate = newstate;
            switch (curstate) {
            case MULTI_STOP_DISABLE_IRQ:
                local_irq_disable();
                break;
            case MULTI_STOP_RUN:
                // An active CPU acknowledges only after the function returns, so the others keep
                // spinning with interrupts off until it is finished.
                if (is_active)
                    err = msdata->fn(msdata->data);
                break;
            default:
                break;
            }
            ack_state(msdata);
        }
        // FIXME: the soft-lockup watchdog is touched here once it exists
        rcu_momentary_eqs();
    } while (curstate != MULTI_STOP_EXIT);
    local_irq_restore(flags);
    return err;
}

// True if at least one stopper took the work. With four CPUs and one stopper disabled, the
// queueing itself signals one completion and the threads signal the other three, so the count
// still reaches zero.
static bool queue_stop_cpus_work(const cpumask *cpumask, cpu_stop_fn_t fn, void *arg, cpu_stop_done *done)
{
    bool queued = false;
    unsigned int cpu;
    // FIXME: preemption is disabled around the queueing once the scheduler preempts
    WRITE_ONCE(stop_cpus_in_progress, true);
    for_each_cpu(cpu, cpumask) {
        cpu_stop_work *work = &per_cpu(cpu_stoppers, cpu).stop_work;
        work->fn = fn;
        work->arg = arg;
        work->done = done;
        work->caller = (unsigned long)__builtin_return_address(0);
        if (cpu_stop_queue_work(cpu, work))
            queued = true;
    }
    WRITE_ONCE(stop_cpus_in_progress, false);
    return queued;
}

static int __stop_cpus(const cpumask *cpumask, cpu_stop_fn_t fn, void *arg) __requires(stop_cpus_mutex)
{
    cpu_stop_done done;
    cpu_stop_init_done(&done, cpumask_weight(cpumask));
    if (!queue_stop_cpus_work(cpumask, fn, arg, &done))
        return -ENOENT;
    cpu_stop_wait_done(&done);
    return done.ret;
}

// Runs the function on cpu1 while cpu2 is held with interrupts off. The two must differ, since
// both stopper locks are taken together.
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
    cpu_stop_done done;
    // The mask is taken before the numbers are swapped below: for CPUs 5 and 2, the locks are
    // taken as 2 then 5, yet the function still runs on 5.
    multi_stop_data msdata = {.fn = fn, .data = arg, .num_threads = 2, .active_cpus = cpumask_of(cpu1),
                              .state = MULTI_STOP_NONE, .thread_ack = ATOMIC_INIT(0)};
    cpu_stop_work work1 = {.list = LIST_HEAD_INIT(work1.list), .fn = multi_cpu_stop,
                           .caller = (unsigned long)__builtin_return_address(0), .arg = &msdata, .done = &done};
    cpu_stop_work work2 = work1;
    // The copied list head still points into work1, so it is made to point to itself.
    INIT_LIST_HEAD(&work2.list);
    cpu_stop_init_done(&done, 2);
    set_state(&msdata, MULTI_STOP_PREPARE);
    if (cpu1 > cpu2) {
        unsigned int t = cpu1;
        cpu1 = cpu2;
        cpu2 = t;
    }
    cpu_stopper *stopper1 = &per_cpu(cpu_stoppers, cpu1);
    cpu_stopper *stopper2 = &per_cpu(cpu_stoppers, cpu2);
    int err;
    for (;;) {
        guard<spinlock_irqsave> g1(&stopper1->lock);
        guard<spinlock> g2(&stopper2->lock);
        // Both are checked before either work is queued; a single queued half would spin for a
        // partner that never comes.
        if (!stopper1->enabled || !stopper2->enabled) {
            err = -ENOENT;
            break;
        }
        // works of two requests sharing stoppers keep the same order on both
        if (READ_ONCE(stop_cpus_in_progress)) {
            // The queueing CPU needs these same locks to finish, so they are dropped while
            // waiting. Without the wait, one CPU could hold request A before B and the other B
            // before A, and each would spin in a different request. The next pass checks
            // everything again.
            g2.unlock();
            g1.unlock();
            while (READ_ONCE(stop_cpus_in_progress))
                cpu_relax();
            g1.lock();
            g2.lock();
            continue;
        }
        err = 0;
        list_add_tail(&work1.list, &stopper1->works);
        list_add_tail(&work2.list, &stopper2->works);
        break;
    }
    if (err)
        return err;
    cpu_stop_kick(cpu1);
    cpu_stop_kick(cpu2);
    cpu_stop_wait_done(&done);
    return done.ret;
}

// The caller holds the CPU hot-plug lock, which keeps num_threads equal to the weight of the
// online mask used for queueing. The cpus argument selects only who runs the function; every
// online CPU is held.
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
    multi_stop_data msdata = {.fn = fn, .data = data, .num_threads = num_online_cpus(), .active_cpus = cpus,
                              .state = MULTI_STOP_NONE, .thread_ack = ATOMIC_INIT(0)};
    if (!stop_machine_initialized) {
        // early boot: one CPU, nothing to stop
        WARN_ON_ONCE(msdata.num_threads != 1);
        unsigned long flags;
        local_irq_save(flags);
        int ret = fn(data);
        local_irq_restore(flags);
        return ret;
    }
    set_state(&msdata, MULTI_STOP_PREPARE);
    guard<mutex> g(&stop_cpus_mutex);
    return __stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

int stop_machine(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
    cpus_read_lock();
    int ret = stop_machine_cpuslocked(fn, data, cpus);
    cpus_read_unlock();
    return ret;
}

// FIXME: SMT siblings come with the CPU topology; each CPU is its own core
int stop_core_cpuslocked(unsigned int cpu, cpu_stop_fn_t fn, void *data)
{
    const cpumask *smt_mask = cpumask_of(cpu);
    multi_stop_data msdata = {.fn = fn, .data = data, .num_threads = cpumask_weight(smt_mask),
                              .active_cpus = smt_mask, .state = MULTI_STOP_NONE, .thread_ack = ATOMIC_INIT(0)};
    set_state(&msdata, MULTI_STOP_PREPARE);
    guard<mutex> g(&stop_cpus_mutex);
    return __stop_cpus(smt_mask, multi_cpu_stop, &msdata);
}

// For a CPU that is not active: it joins by calling multi_cpu_stop itself instead of through its
// stopper. With three active CPUs, num_threads is 4 but the completion counts only the 3 queued
// works.
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const cpumask *cpus)
{
    BUG_ON(cpu_active(smp_processor_id()));
    multi_stop_data msdata = {.fn = fn, .data = data, .num_threads = num_active_cpus() + 1, .active_cpus = cpus,
                              .state = MULTI_STOP_NONE, .thread_ack = ATOMIC_INIT(0)};
    // this CPU cannot sleep: spin for the mutex
    while (!mutex_trylock(&stop_cpus_mutex))
        cpu_relax();
    set_state(&msdata, MULTI_STOP_PREPARE);
    cpu_stop_done done;
    cpu_stop_init_done(&done, num_active_cpus());
    (void)queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
    int ret = multi_cpu_stop(&msdata);
    // Polls because this CPU cannot sleep. The wait is needed even after its own part ends, as the
    // others still use msdata and done on this stack.
    while (!completion_done(&done.completion))
        cpu_relax();
    mutex_unlock(&stop_cpus_mutex);
    return ret ?: done.ret;
}

// --- hot-plug and boot ------------------------------------------------------------------------

void stop_machine_park(int cpu)
{
    cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
    {
        guard<spinlock_irqsave> g(&stopper->lock);
        // Cleared before parking, so nothing can be queued behind a parked thread; cpu_stop_park
        // then warns if a work was left over.
        stopper->enabled = false;
    }
    if (stopper->thread)
        (void)kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu)
{
    cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
    {
        guard<spinlock_irqsave> g(&stopper->lock);
        stopper->enabled = true;
    }
    if (stopper->thread)
        kthread_unpark(stopper->thread);
}

static void cpu_stop_create(unsigned int cpu) { sched_set_stop_task(cpu, per_cpu(cpu_stoppers, cpu).thread); }

static void cpu_stop_park(unsigned int cpu)
{
    cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
    guard<spinlock_irqsave> g(&stopper->lock);
    WARN_ON(!list_empty(&stopper->works));
}

// The per-CPU thread framework stores each thread in its stopper and calls cpu_stopper_thread when
// cpu_stop_should_run finds work. Parking is driven by stop_machine_park and stop_machine_unpark.
static smp_hotplug_thread cpu_stop_threads = {
    .store = &cpu_stoppers.thread,
    .list = LIST_HEAD_INIT(cpu_stop_threads.list),
    .thread_should_run = cpu_stop_should_run,
    .thread_fn = cpu_stopper_thread,
    .create = cpu_stop_create,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = cpu_stop_park,
    .unpark = nullptr,
    .selfparking = true,
    .thread_comm = "migration/%u",
};

// Locks and lists of all possible CPUs must be ready before the threads are registered. Only the
// boot CPU's stopper is enabled here; another CPU's refuses work until stop_machine_unpark is
// called for it. The initialized flag comes last, when queueing can work.
static int __init cpu_stop_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        cpu_stopper *stopper = &per_cpu(cpu_stoppers, cpu);
        spin_lock_init(&stopper->lock);
        guard<spinlock_irqsave> g(&stopper->lock);
        INIT_LIST_HEAD(&stopper->works);
    }
    BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
    stop_machine_unpark(smp_processor_id());
    stop_machine_initialized = true;
    return 0;
}
early_initcall(cpu_stop_init);
