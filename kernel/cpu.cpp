// CPU hot-plug operations: the static state table, bringing a CPU up and
// taking it down through the states, the start-up hooks of new CPUs, the
// hot-plug lock, the CPU masks, boot bring-up, power-off and system-sleep
// freeze. The table walker itself is in cpuhp_table.cpp.
//
// Locking, outermost first: cpu_add_remove_lock (a mutex serialising
// operations and the disable depth), the CPU-hotplug lock (readers keep the
// online set stable; each operation holds it for writing), then
// cpuhp_state_mutex (the table).
#define pr_fmt(fmt) fmt
#include "cpuhp.h"
#include <ovrel/cpu.h>
#include <ovrel/cpu_device.h>
#include <ovrel/sysfs.h>
#include <ovrel/smp.h>
#include <ovrel/smpboot.h>
#include <ovrel/stop_machine.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/irq.h>
#include <ovrel/interrupt.h>
#include <ovrel/irqflags.h>
#include <ovrel/kstrtox.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/hrtimer.h>
#include <ovrel/tick.h>
#include <ovrel/timer.h>
#include <ovrel/workqueue.h>
#include <ovrel/percpu-rwsem.h>
#include <ovrel/sched/isolation.h>
#include <ovrel/guard.h>
#include <ovrel/kthread.h>
#include <ovrel/mm_types.h>
#include <ovrel/completion.h>
#include <ovrel/preempt.h>
#include <ovrel/random.h>
#include <asm/smp.h>
#include <asm/barrier.h>

// --- CPU masks ---------------------------------------------------------------------------

cpumask __cpu_possible_mask, __cpu_online_mask, __cpu_present_mask, __cpu_active_mask, __cpu_dying_mask;
atomic_t __num_online_cpus;
// CPUs that have ever run their starting states.
static cpumask cpus_booted_once_mask;
static unsigned int boot_cpu_number;

void set_cpu_online(unsigned int cpu, bool online)
{
    if (online) {
        if (!cpumask_test_and_set_cpu(cpu, &__cpu_online_mask))
            atomic_inc(&__num_online_cpus);
    } else if (cpumask_test_and_clear_cpu(cpu, &__cpu_online_mask)) {
        atomic_dec(&__num_online_cpus);
    }
}

void init_cpu_present(const cpumask *src) { cpumask_copy(&__cpu_present_mask, src); }
void init_cpu_possible(const cpumask *src) { cpumask_copy(&__cpu_possible_mask, src); }
void init_cpu_online(const cpumask *src)
{
    cpumask_copy(&__cpu_online_mask, src);
    atomic_set(&__num_online_cpus, (int)cpumask_weight(src));
}

void __init boot_cpu_init(void)
{
    unsigned int cpu = smp_processor_id();
    set_cpu_online(cpu, true);
    set_cpu_active(cpu, true);
    set_cpu_present(cpu, true);
    set_cpu_possible(cpu, true);
    boot_cpu_number = cpu;
}

static void cpu_hotplug_lock_init(void);

void __init boot_cpu_hotplug_init(void)
{
    cpu_hotplug_lock_init();
    cpumask_set_cpu(smp_processor_id(), &cpus_booted_once_mask);
    cpuhp_state[smp_processor_id()].state = CPUHP_ONLINE;
}

// --- the hot-plug lock -----------------------------------------------------------------------

// cpu_hotplug_lock: a per-CPU reader/writer semaphore. Readers (who want a
// stable set of online CPUs) only count on their own CPU while no
// operation is under way; an up or down operation takes it for writing.
// Its per-CPU counter is static, so readers work from the first instruction
// on; the rest is set up by boot_cpu_hotplug_init.
static DEFINE_PER_CPU(unsigned int, cpu_hotplug_read_count);
static percpu_rw_semaphore cpu_hotplug_lock = {
    .rss = {},
    .read_count = &cpu_hotplug_read_count,
    .writer = {nullptr},
    .waiters = {},
    .block = ATOMIC_INIT(0),
};

static void __init cpu_hotplug_lock_init(void)
{
    rcu_sync_init(&cpu_hotplug_lock.rss);
    init_waitqueue_head(&cpu_hotplug_lock.waiters);
}

void cpus_read_lock(void) __no_thread_safety_analysis // callers pair it by convention, not by a named lock
{
    percpu_down_read(&cpu_hotplug_lock);
}

int cpus_read_trylock(void) __no_thread_safety_analysis // as above
{
    return percpu_down_read_trylock(&cpu_hotplug_lock);
}

void cpus_read_unlock(void) __no_thread_safety_analysis // as above
{
    percpu_up_read(&cpu_hotplug_lock);
}

void cpus_write_lock(void) __no_thread_safety_analysis // as above
{
    percpu_down_write(&cpu_hotplug_lock);
}

void cpus_write_unlock(void) __no_thread_safety_analysis // as above
{
    percpu_up_write(&cpu_hotplug_lock);
}

// --- operations lock and the disable depth ---------------------------------------------

static DEFINE_MUTEX(cpu_add_remove_lock);
static int cpu_hotplug_disabled __guarded_by(cpu_add_remove_lock);
bool cpuhp_tasks_frozen;
static cpumask frozen_cpus;

// Taken and released in pairs by callers that span several functions.
void cpu_maps_update_begin(void) __no_thread_safety_analysis { mutex_lock(&cpu_add_remove_lock); }
void cpu_maps_update_done(void) __no_thread_safety_analysis { mutex_unlock(&cpu_add_remove_lock); }

void cpu_hotplug_disable(void)
{
    guard<mutex> g(&cpu_add_remove_lock);
    cpu_hotplug_disabled++;
}

static void __cpu_hotplug_enable(void) __requires(cpu_add_remove_lock)
{
    if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n"))
        return;
    cpu_hotplug_disabled--;
}

void cpu_hotplug_enable(void)
{
    guard<mutex> g(&cpu_add_remove_lock);
    __cpu_hotplug_enable();
}

// --- the hot-plug thread hand-over -----------------------------------------------------------

// The ends of each CPU's upward and downward steps.
struct cpuhp_done {
    completion up;
    completion down;
};
static cpuhp_done cpuhp_done_of[NR_CPUS];

static void cpuhp_signal_done(unsigned int cpu, bool bringup)
{
    complete(bringup ? &cpuhp_done_of[cpu].up : &cpuhp_done_of[cpu].down);
}

static void wait_for_ap_thread(unsigned int cpu, bool bringup)
{
    wait_for_completion(bringup ? &cpuhp_done_of[cpu].up : &cpuhp_done_of[cpu].down);
}

// Runs the thread's steps: in the CPU's hot-plug thread once it exists,
// here until then.
static void cpuhp_run_thread(unsigned int cpu)
{
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    if (st->thread) {
        wake_up_process(st->thread);
        return;
    }
    while (st->should_run)
        cpuhp_thread_fun(cpu);
}

static void __cpuhp_kick_ap(unsigned int cpu, cpuhp_cpu_state *st)
{
    if (!st->single && st->state == st->target)
        return;
    st->result = 0;
    // the thread sees the whole request once it sees should_run
    smp_mb();
    st->should_run = true;
    bool bringup = st->bringup;
    cpuhp_run_thread(cpu);
    wait_for_ap_thread(cpu, bringup);
}

static int cpuhp_kick_ap(unsigned int cpu, cpuhp_cpu_state *st, int target)
{
    int prev_state = cpuhp_set_state(cpu, st, target);
    __cpuhp_kick_ap(cpu, st);
    int ret = st->result;
    if (ret) {
        cpuhp_reset_state(cpu, st, prev_state);
        __cpuhp_kick_ap(cpu, st);
    }
    return ret;
}

// A single call of a thread state for a registration or an instance change.
static int cpuhp_invoke_ap_callback(unsigned int cpu, int state, bool bringup, hlist_node *node)
{
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    if (!cpu_online(cpu))
        return 0;
    if (!st->thread)
        return cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
    st->rollback = false;
    st->last = nullptr;
    st->node = node;
    st->bringup = bringup;
    st->cb_state = state;
    st->single = true;
    __cpuhp_kick_ap(cpu, st);
    // a multi-instance state that failed part-way: undo the instances done
    if ((st->result && st->last)) {
        int ret = st->result;
        st->rollback = true;
        st->bringup = !bringup;
        __cpuhp_kick_ap(cpu, st);
        st->result = ret;
    }
    st->node = st->last = nullptr;
    return st->result;
}

// --- the static states owned here ------------------------------------------------------------

// Waits for the new CPU to reach its idle loop, then drives its thread on.
static int bringup_wait_for_ap_online(unsigned int cpu)
{
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    wait_for_ap_thread(cpu, true);
    if (WARN_ON_ONCE(!cpu_online(cpu)))
        return -ECANCELED;
    if (st->thread)
        kthread_unpark(st->thread);
    return 0;
}

static int bringup_cpu(unsigned int cpu)
{
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    task_struct *idle = idle_thread_get(cpu);
    if (IS_ERR(idle))
        return (int)PTR_ERR(idle);
    irq_lock_sparse();
    int ret = __cpu_up(cpu, idle);
    irq_unlock_sparse();
    if (ret)
        return ret;
    ret = bringup_wait_for_ap_online(cpu);
    if (ret)
        return ret;
    if (st->target <= CPUHP_AP_ONLINE_IDLE)
        return 0;
    return cpuhp_kick_ap(cpu, st, st->target);
}

static int finish_cpu(unsigned int cpu)
{
    task_struct *idle = idle_thread_get(cpu);
    // the idle task held on to the kernel's address space only
    if (!IS_ERR(idle))
        idle->active_mm = &init_mm;
    return 0;
}

// Runs on the dying CPU with every other CPU held in stop-machine.
static int take_cpu_down(void *unused)
{
    cpuhp_cpu_state *st = &cpuhp_state[smp_processor_id()];
    int target = st->target > CPUHP_AP_OFFLINE ? st->target : CPUHP_AP_OFFLINE;
    int err = __cpu_disable();
    if (err < 0)
        return err;
    WARN_ON(st->state != CPUHP_AP_ONLINE);
    cpuhp_invoke_callback_range_nofail(false, smp_processor_id(), st, target);
    // the tick leaves the broadcast, its tick timer and its jiffies duty
    tick_broadcast_offline(smp_processor_id());
    tick_cancel_sched_timer((int)smp_processor_id());
    tick_handover_do_timer();
    stop_machine_park(smp_processor_id());
    return 0;
}

static int takedown_cpu(unsigned int cpu)
{
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    if (st->thread)
        (void)kthread_park(st->thread); // a thread that is already parked stays so
    irq_lock_sparse();
    int err = stop_machine_cpuslocked(take_cpu_down, nullptr, cpumask_of(cpu));
    if (err) {
        irq_unlock_sparse();
        if (st->thread)
            kthread_unpark(st->thread);
        return err;
    }
    BUG_ON(cpu_online(cpu));
    // the dying CPU reports from its idle loop
    wait_for_ap_thread(cpu, false);
    BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);
    irq_unlock_sparse();
    // a broadcast hrtimer that ran on the dead CPU moves here
    hotplug_cpu__broadcast_tick_pull((int)cpu);
    __cpu_die(cpu);
    tick_cleanup_dead_cpu(cpu);
    rcutree_migrate_callbacks(cpu);
    return 0;
}

#define STEP(_name, _startup, _teardown) {.name = _name, .startup = {.single = _startup}, \
    .teardown = {.single = _teardown}, .list = {nullptr}, .cant_stop = false, .multi_instance = false}
#define STEP_FIXED(_name, _startup, _teardown) {.name = _name, .startup = {.single = _startup}, \
    .teardown = {.single = _teardown}, .list = {nullptr}, .cant_stop = true, .multi_instance = false}

// The states every CPU passes. Entries whose subsystem does not exist yet
// keep their names and have no callbacks.
cpuhp_step cpuhp_hp_states[CPUHP_ONLINE + 1] = {
    [CPUHP_OFFLINE] = STEP("offline", nullptr, nullptr),
    [CPUHP_CREATE_THREADS] = STEP_FIXED("threads:prepare", smpboot_create_threads, nullptr),
    [CPUHP_PERF_PREPARE] = STEP("perf:prepare", nullptr, nullptr),
    [CPUHP_RANDOM_PREPARE] = STEP("random:prepare", random_prepare_cpu, nullptr),
    [CPUHP_WORKQUEUE_PREP] = STEP("workqueue:prepare", workqueue_prepare_cpu, nullptr),
    [CPUHP_HRTIMERS_PREPARE] = STEP("hrtimers:prepare", hrtimers_prepare_cpu, nullptr),
    [CPUHP_SMPCFD_PREPARE] = STEP("smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu),
    [CPUHP_RELAY_PREPARE] = STEP("relay:prepare", nullptr, nullptr),
    [CPUHP_SLAB_PREPARE] = STEP("slab:prepare", nullptr, nullptr),
    [CPUHP_RCUTREE_PREP] = STEP("RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu),
    [CPUHP_TIMERS_PREPARE] = STEP("timers:prepare", timers_prepare_cpu, timers_dead_cpu),
    [CPUHP_BRINGUP_CPU] = STEP_FIXED("cpu:bringup", bringup_cpu, finish_cpu),
    [CPUHP_AP_IDLE_DEAD] = STEP("idle:dead", nullptr, nullptr),
    [CPUHP_AP_OFFLINE] = STEP_FIXED("ap:offline", nullptr, nullptr),
    [CPUHP_AP_SCHED_STARTING] = STEP("sched:starting", sched_cpu_starting, sched_cpu_dying),
    [CPUHP_AP_RCUTREE_DYING] = STEP("RCU/tree:dying", nullptr, rcutree_dying_cpu),
    [CPUHP_AP_SMPCFD_DYING] = STEP("smpcfd:dying", nullptr, smpcfd_dying_cpu),
    // FIXME: moving a dying CPU's high-resolution timers comes with the timer code
    [CPUHP_AP_HRTIMERS_DYING] = STEP("hrtimers:dying", hrtimers_cpu_starting, nullptr),
    [CPUHP_AP_ONLINE] = STEP("ap:online", nullptr, nullptr),
    [CPUHP_TEARDOWN_CPU] = STEP_FIXED("cpu:teardown", nullptr, takedown_cpu),
    [CPUHP_AP_SCHED_WAIT_EMPTY] = STEP("sched:waitempty", nullptr, sched_cpu_wait_empty),
    [CPUHP_AP_SMPBOOT_THREADS] = STEP("smpboot/threads:online", smpboot_unpark_threads, smpboot_park_threads),
    [CPUHP_AP_IRQ_AFFINITY_ONLINE] = STEP("irq/affinity:online", irq_affinity_online_cpu, nullptr),
    [CPUHP_AP_PERF_ONLINE] = STEP("perf:online", nullptr, nullptr),
    [CPUHP_AP_WATCHDOG_ONLINE] = STEP("lockup_detector:online", nullptr, nullptr),
    [CPUHP_AP_WORKQUEUE_ONLINE] = STEP("workqueue:online", workqueue_online_cpu, workqueue_offline_cpu),
    [CPUHP_AP_RANDOM_ONLINE] = STEP("random:online", random_online_cpu, nullptr),
    [CPUHP_AP_RCUTREE_ONLINE] = STEP("RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu),
    [CPUHP_AP_ACTIVE] = STEP("sched:active", sched_cpu_activate, sched_cpu_deactivate),
    [CPUHP_ONLINE] = STEP("online", nullptr, nullptr),
};

// --- bringing a CPU up ------------------------------------------------------------------------

static int _cpu_up(unsigned int cpu, bool tasks_frozen, int target)
{
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    int ret = 0;
    cpus_write_lock();
    if (!cpu_present(cpu)) {
        ret = -EINVAL;
        goto out;
    }
    // already there, or higher (an up request never takes a CPU down)
    if (st->state >= target)
        goto out;
    if (st->state == CPUHP_OFFLINE) {
        task_struct *idle = idle_thread_get(cpu);
        if (IS_ERR(idle)) {
            ret = (int)PTR_ERR(idle);
            goto out;
        }
    }
    cpuhp_tasks_frozen = tasks_frozen;
    (void)cpuhp_set_state(cpu, st, target);
    // the CPU already runs its thread: the thread goes the rest of the way
    if (st->state > CPUHP_BRINGUP_CPU) {
        ret = cpuhp_kick_ap(cpu, st, st->target);
        if (ret)
            goto out;
    }
    ret = cpuhp_up_callbacks(cpu, st, target < CPUHP_BRINGUP_CPU ? target : (int)CPUHP_BRINGUP_CPU);
out:
    cpus_write_unlock();
    return ret;
}

int cpu_up(unsigned int cpu, enum cpuhp_state target)
{
    if (cpu >= nr_cpu_ids || !cpumask_test_cpu(cpu, cpu_possible_mask)) {
        pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
        return -EINVAL;
    }
    if ((int)target < CPUHP_OFFLINE || target > CPUHP_ONLINE)
        return -EINVAL;
    // FIXME: bringing the CPU's memory node online joins with memory hot-plug;
    // with one node it is always online
    guard<mutex> g(&cpu_add_remove_lock);
    if (cpu_hotplug_disabled)
        return -EBUSY;
    return _cpu_up(cpu, false, target);
}

// --- taking a CPU down ---------------------------------------------------------------------

static int cpuhp_down_callbacks(unsigned int cpu, cpuhp_cpu_state *st, int target)
{
    int prev_state = st->state;
    int ret = cpuhp_invoke_callback_range(false, cpu, st, target);
    if (ret) {
        cpuhp_reset_state(cpu, st, prev_state);
        if (st->state < prev_state)
            WARN_ON(cpuhp_invoke_callback_range(true, cpu, st, prev_state));
    }
    return ret;
}

static int _cpu_down(unsigned int cpu, bool tasks_frozen, int target)
{
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    if (num_online_cpus() == 1)
        return -EBUSY;
    if (!cpu_present(cpu))
        return -EINVAL;
    int ret = 0;
    cpus_write_lock();
    cpuhp_tasks_frozen = tasks_frozen;
    int prev_state = cpuhp_set_state(cpu, st, target);
    // the thread's range first, down to the control CPU's teardown state
    if (st->state > CPUHP_TEARDOWN_CPU) {
        st->target = target > CPUHP_TEARDOWN_CPU ? target : (int)CPUHP_TEARDOWN_CPU;
        ret = cpuhp_kick_ap(cpu, st, st->target);
        if (ret)
            goto out;
        if (st->state > CPUHP_TEARDOWN_CPU)
            goto out;
        st->target = target;
    }
    ret = cpuhp_down_callbacks(cpu, st, target);
    if (ret && st->state < prev_state) {
        if (st->state == CPUHP_TEARDOWN_CPU) {
            cpuhp_reset_state(cpu, st, prev_state);
            __cpuhp_kick_ap(cpu, st);
        } else {
            WARN(1, "DEAD callback error for CPU%d", cpu);
        }
    }
out:
    cpus_write_unlock();
    return ret;
}

namespace {
struct cpu_down_work {
    unsigned int cpu;
    enum cpuhp_state target;
};
} // namespace

static long __cpu_down_maps_locked(void *arg)
{
    auto *work = (cpu_down_work *)arg;
    return _cpu_down(work->cpu, false, work->target);
}

int cpu_down_maps_locked(unsigned int cpu, enum cpuhp_state target) __no_thread_safety_analysis
{
    // the caller holds cpu_add_remove_lock (cpu_maps_update_begin)
    if (cpu_hotplug_disabled)
        return -EBUSY;
    if ((int)target < CPUHP_OFFLINE || target > CPUHP_ONLINE)
        return -EINVAL;
    // the operation runs on another online CPU that keeps scheduling
    // domains, so that the caller may be on the CPU going away and one such
    // CPU stays online
    unsigned int cpu_work;
    for_each_cpu(cpu_work, housekeeping_cpumask(HK_TYPE_DOMAIN)) {
        if (cpu_work == cpu || !cpu_online(cpu_work))
            continue;
        cpu_down_work work = {.cpu = cpu, .target = target};
        return (int)work_on_cpu((int)cpu_work, __cpu_down_maps_locked, &work);
    }
    return -EBUSY;
}

static int cpu_down(unsigned int cpu, enum cpuhp_state target)
{
    cpu_maps_update_begin();
    int err = cpu_down_maps_locked(cpu, target);
    cpu_maps_update_done();
    return err;
}

// The CPU bus's operations: a device taken offline goes all the way down,
// from another CPU.
int cpu_device_up(device *dev) { return cpu_up(dev->id, CPUHP_ONLINE); }
int cpu_device_down(device *dev) { return cpu_down(dev->id, CPUHP_OFFLINE); }

// Through the CPU's device, so that its "online" file follows. A number
// without a device (not a CPU of this system, or before the devices are
// registered at boot) goes to the state machine directly, which refuses
// what it cannot do.
int add_cpu(unsigned int cpu)
{
    lock_device_hotplug();
    device *dev = get_cpu_device(cpu);
    int ret = dev ? device_online(dev) : cpu_up(cpu, CPUHP_ONLINE);
    unlock_device_hotplug();
    return ret;
}

int remove_cpu(unsigned int cpu)
{
    lock_device_hotplug();
    device *dev = get_cpu_device(cpu);
    int ret = dev ? device_offline(dev) : cpu_down(cpu, CPUHP_OFFLINE);
    unlock_device_hotplug();
    return ret;
}

// --- hooks of the new and the dying CPU -----------------------------------------------------

void notify_cpu_starting(unsigned int cpu)
{
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    int target = st->target < CPUHP_AP_ONLINE ? st->target : (int)CPUHP_AP_ONLINE;
    rcu_cpu_starting(cpu);
    cpumask_set_cpu(cpu, &cpus_booted_once_mask);
    // starting callbacks must not fail: failures are reported and ignored
    cpuhp_invoke_callback_range_nofail(true, cpu, st, target);
}

void cpuhp_online_idle(enum cpuhp_state state)
{
    // the boot CPU enters its idle loop with another state
    if (state != CPUHP_AP_ONLINE_IDLE)
        return;
    cpuhp_cpu_state *st = &cpuhp_state[smp_processor_id()];
    stop_machine_unpark(smp_processor_id());
    st->state = CPUHP_AP_ONLINE_IDLE;
    st->done_up++;
    complete(&cpuhp_done_of[smp_processor_id()].up);
}

static DEFINE_PER_CPU(call_single_data_t, cpuhp_dead_csd);

static void cpuhp_complete_idle_dead(void *arg)
{
    unsigned int cpu = (unsigned int)(unsigned long)arg;
    cpuhp_state[cpu].done_down++;
    complete(&cpuhp_done_of[cpu].down);
}

void cpuhp_report_idle_dead(void)
{
    unsigned int cpu = smp_processor_id();
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    BUG_ON(st->state != CPUHP_AP_OFFLINE);
    rcutree_report_cpu_dead();
    st->state = CPUHP_AP_IDLE_DEAD;
    // this CPU is not online any more: another one tells the waiter
    call_single_data_t *csd = this_cpu_ptr(&cpuhp_dead_csd);
    INIT_CSD(csd, cpuhp_complete_idle_dead, (void *)(unsigned long)cpu);
    (void)smp_call_function_single_async(cpumask_first(cpu_online_mask), csd);
}

// --- the hot-plug threads ---------------------------------------------------------------

static DEFINE_PER_CPU(task_struct *, cpuhp_thread_store);

static int cpuhp_should_run(unsigned int cpu) { return READ_ONCE(cpuhp_state[cpu].should_run); }

static void cpuhp_thread_create(unsigned int cpu) { cpuhp_state[cpu].thread = per_cpu(cpuhp_thread_store, cpu); }

static smp_hotplug_thread cpuhp_threads = {
    .store = &cpuhp_thread_store,
    .list = LIST_HEAD_INIT(cpuhp_threads.list),
    .thread_should_run = cpuhp_should_run,
    .thread_fn = cpuhp_thread_fun,
    .create = cpuhp_thread_create,
    .setup = nullptr,
    .cleanup = nullptr,
    .park = nullptr,
    .unpark = nullptr,
    .selfparking = true,
    .thread_comm = "cpuhp/%u",
};

void __init cpuhp_threads_init(void)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        init_completion(&cpuhp_done_of[cpu].up);
        init_completion(&cpuhp_done_of[cpu].down);
    }
    cpuhp_step_done = cpuhp_signal_done;
    cpuhp_ap_call = cpuhp_invoke_ap_callback;
    BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
    kthread_unpark(this_cpu_read(cpuhp_thread_store));
}

// --- registration with the hot-plug lock -------------------------------------------------

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
                        int (*teardown)(unsigned int cpu), bool multi_instance)
{
    cpus_read_lock();
    int ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
    cpus_read_unlock();
    return ret;
}

int __cpuhp_setup_state_multi(enum cpuhp_state state, const char *name, bool invoke,
                              int (*startup)(unsigned int cpu, hlist_node *node),
                              int (*teardown)(unsigned int cpu, hlist_node *node))
{
    // the table keeps one callback slot for both forms
    return __cpuhp_setup_state(state, name, invoke, (int (*)(unsigned int))(void *)startup,
                               (int (*)(unsigned int))(void *)teardown, true);
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
    cpus_read_lock();
    __cpuhp_remove_state_cpuslocked(state, invoke);
    cpus_read_unlock();
}

int __cpuhp_state_add_instance(enum cpuhp_state state, hlist_node *node, bool invoke)
{
    cpus_read_lock();
    int ret = __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
    cpus_read_unlock();
    return ret;
}

// --- boot, power-off and system sleep --------------------------------------------------------

void __init bringup_nonboot_cpus(unsigned int max_cpus)
{
    int cpu;
    for_each_present_cpu(cpu) {
        if (num_online_cpus() >= max_cpus)
            break;
        if (!cpu_online(cpu))
            (void)cpu_up(cpu, CPUHP_ONLINE);
    }
}

int bringup_hibernate_cpu(unsigned int sleep_cpu)
{
    if (cpu_online(sleep_cpu))
        return 0;
    pr_info("Hibernated on a CPU that is offline! Bringing CPU up.\n");
    int ret = cpu_up(sleep_cpu, CPUHP_ONLINE);
    if (ret) {
        pr_err("Failed to bring hibernate-CPU up!\n");
        return ret;
    }
    return 0;
}

void smp_shutdown_nonboot_cpus(unsigned int primary_cpu)
{
    guard<mutex> g(&cpu_add_remove_lock);
    if (!cpu_online(primary_cpu))
        primary_cpu = cpumask_first(cpu_online_mask);
    int cpu;
    for_each_online_cpu(cpu) {
        if ((unsigned int)cpu == primary_cpu)
            continue;
        int error = cpu_down_maps_locked(cpu, CPUHP_OFFLINE);
        if (error) {
            pr_err("Failed to offline CPU%d - error=%d", cpu, error);
            break;
        }
    }
    BUG_ON(num_online_cpus() > 1);
    // the system is about to restart: no movement any more
    cpu_hotplug_disabled++;
}

int freeze_secondary_cpus(int primary)
{
    int cpu, error = 0;
    guard<mutex> g(&cpu_add_remove_lock);
    if (primary == -1 || !cpu_online(primary))
        primary = cpumask_first(cpu_online_mask);
    cpumask_clear(&frozen_cpus);
    pr_info("Disabling non-boot CPUs ...\n");
    for_each_online_cpu(cpu) {
        if (cpu == primary)
            continue;
        // FIXME: a pending wake-up event aborts the freeze once system sleep exists
        error = _cpu_down(cpu, true, CPUHP_OFFLINE);
        if (!error) {
            cpumask_set_cpu(cpu, &frozen_cpus);
        } else {
            pr_err("Error taking CPU%d down: %d\n", cpu, error);
            break;
        }
    }
    if (!error)
        BUG_ON(num_online_cpus() > 1);
    else
        pr_err("Non-boot CPUs are not disabled\n");
    // hot-plug stays off until the thaw
    cpu_hotplug_disabled++;
    return error;
}

void thaw_secondary_cpus(void)
{
    guard<mutex> g(&cpu_add_remove_lock);
    __cpu_hotplug_enable();
    if (cpumask_empty(&frozen_cpus))
        return;
    pr_info("Enabling non-boot CPUs ...\n");
    int cpu;
    for_each_cpu(cpu, &frozen_cpus) {
        int error = _cpu_up(cpu, true, CPUHP_ONLINE);
        if (!error) {
            pr_info("CPU%d is up\n", cpu);
            continue;
        }
        pr_warn("Error taking CPU%d up: %d\n", cpu, error);
    }
    cpumask_clear(&frozen_cpus);
}

void clear_tasks_mm_cpumask(int cpu)
{
    WARN_ON(cpu_online(cpu));
    // FIXME: address spaces keep no CPU masks yet, and there is no task list
}

// --- sysfs writes ---------------------------------------------------------------------------

long cpuhp_target_store(unsigned int cpu, const char *buf, size_t count)
{
    cpuhp_cpu_state *st = &cpuhp_state[cpu];
    int target;
    int ret = kstrtoint(buf, 10, &target);
    if (ret)
        return ret;
    ret = cpuhp_target_check(target);
    if (ret)
        return ret;
    ret = lock_device_hotplug_sysfs();
    if (ret)
        return ret;
    if (st->state < target)
        ret = cpu_up(cpu, (enum cpuhp_state)target);
    else if (st->state > target)
        ret = cpu_down(cpu, (enum cpuhp_state)target);
    else if (WARN_ON(st->target != target))
        st->target = target;
    unlock_device_hotplug();
    return ret ? ret : (long)count;
}

// --- sysfs files --------------------------------------------------------------------------

static ssize_t state_show(device *dev, device_attribute *, char *buf)
{
    return cpuhp_state_show(dev->id, buf, PAGE_SIZE);
}
static DEVICE_ATTR_RO(state);

static ssize_t target_show(device *dev, device_attribute *, char *buf)
{
    return cpuhp_target_show(dev->id, buf, PAGE_SIZE);
}
static ssize_t target_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return cpuhp_target_store(dev->id, buf, count);
}
static DEVICE_ATTR_RW(target);

static ssize_t fail_show(device *dev, device_attribute *, char *buf) { return cpuhp_fail_show(dev->id, buf, PAGE_SIZE); }
static ssize_t fail_store(device *dev, device_attribute *, const char *buf, size_t count)
{
    return cpuhp_fail_store(dev->id, buf, count);
}
static DEVICE_ATTR_RW(fail);

static attribute *cpuhp_cpu_attrs[] = {&dev_attr_state.attr, &dev_attr_target.attr, &dev_attr_fail.attr, nullptr};
static const attribute_group cpuhp_cpu_attr_group = {.name = "hotplug", .attrs = cpuhp_cpu_attrs};

static ssize_t states_show(device *, device_attribute *, char *buf) { return cpuhp_states_show(buf, PAGE_SIZE); }
static DEVICE_ATTR_RO(states);

static attribute *cpuhp_cpu_root_attrs[] = {&dev_attr_states.attr, nullptr};
static const attribute_group cpuhp_cpu_root_attr_group = {.name = "hotplug", .attrs = cpuhp_cpu_root_attrs};

// SMT control is not provided: the files say so.
static ssize_t control_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "notimplemented\n"); }
static ssize_t control_store(device *, device_attribute *, const char *, size_t) { return -ENODEV; }
static DEVICE_ATTR(control, 0644, control_show, control_store);

static ssize_t active_show(device *, device_attribute *, char *buf) { return sysfs_emit(buf, "0\n"); }
static DEVICE_ATTR_RO(active);

static attribute *cpuhp_smt_attrs[] = {&dev_attr_control.attr, &dev_attr_active.attr, nullptr};
static const attribute_group cpuhp_smt_attr_group = {.name = "smt", .attrs = cpuhp_smt_attrs};

static int __init cpuhp_sysfs_init(void)
{
    kobject *root = &cpu_subsys.dev_root->kobj;
    int ret = sysfs_create_group(root, &cpuhp_smt_attr_group);
    if (ret)
        return ret;
    ret = sysfs_create_group(root, &cpuhp_cpu_root_attr_group);
    if (ret)
        return ret;
    int cpu;
    for_each_possible_cpu(cpu) {
        device *dev = get_cpu_device(cpu);
        if (!dev)
            continue;
        ret = sysfs_create_group(&dev->kobj, &cpuhp_cpu_attr_group);
        if (ret)
            return ret;
    }
    return 0;
}
device_initcall(cpuhp_sysfs_init);
