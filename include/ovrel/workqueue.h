#pragma once
// Deferred work: a work item runs its function later in process context on
// a worker thread ("kworker/...") of a worker pool that its workqueue feeds.
// A workqueue owns no threads: it is a named front end with flags and a
// concurrency limit, connected through one pool workqueue per backing pool
// to the shared per-CPU and unbound worker pools.
#include <ovrel/atomic.h>
#include <ovrel/cpumask.h>
#include <ovrel/list.h>
#include <ovrel/rcupdate.h>
#include <ovrel/timer.h>
#include <ovrel/types.h>

struct work_struct;
typedef void (*work_func_t)(work_struct *work);

// ---- the work data word ---------------------------------------------------------------
// Flag bits, then either a pool-workqueue pointer (WORK_PWQ set; pool
// workqueues are 256-byte aligned) or, off queue, the id of the pool the item
// last ran on (bits 5-63, signed).
enum : unsigned long {
    WORK_PENDING_BIT = 0,
    WORK_INACTIVE_BIT = 1,
    WORK_PWQ_BIT = 2,
    WORK_LINKED_BIT = 3,
    WORK_COLOR_SHIFT = 4,
    WORK_COLOR_BITS = 4,
    WORK_CANCELING_BIT = 4, // off queue only
    WORK_OFFQ_POOL_SHIFT = 5,
    WORK_FLAG_BITS = 8,

    WORK_PENDING = 1UL << WORK_PENDING_BIT,
    WORK_INACTIVE = 1UL << WORK_INACTIVE_BIT,
    WORK_PWQ = 1UL << WORK_PWQ_BIT,
    WORK_LINKED = 1UL << WORK_LINKED_BIT,
    WORK_CANCELING = 1UL << WORK_CANCELING_BIT,

    WORK_NR_COLORS = 1UL << WORK_COLOR_BITS,
    WORK_NO_COLOR = WORK_NR_COLORS, // not a colour: "none given"
    WORK_PWQ_MASK = ~((1UL << WORK_FLAG_BITS) - 1),
    WORK_POOL_NONE = 0x7fffffffUL,
    WORK_DATA_INIT = WORK_POOL_NONE << WORK_OFFQ_POOL_SHIFT,
};
static_assert(WORK_DATA_INIT == 0xFFFFFFFE0UL);

#define WORK_CPU_UNBOUND 256

// The colour bits of a queued item's data word.
static constexpr int work_data_color(unsigned long data)
{
    return (int)((data >> WORK_COLOR_SHIFT) & ((1UL << WORK_COLOR_BITS) - 1));
}
static constexpr unsigned long work_color_to_flags(int color) { return (unsigned long)color << WORK_COLOR_SHIFT; }
// The off-queue pool id (WORK_POOL_NONE when the item has none); only
// meaningful while WORK_PWQ is clear.
static constexpr int work_data_offq_pool_id(unsigned long data)
{
    return (int)((long)data >> WORK_OFFQ_POOL_SHIFT);
}
static constexpr unsigned long work_offq_data(int pool_id) { return (unsigned long)(long)pool_id << WORK_OFFQ_POOL_SHIFT; }

// A work item, embedded in its owner and initialised in place.
struct work_struct {
    atomic_long_t data;
    list_head entry;
    work_func_t func;
};

#define __WORK_INITIALIZER(n, f) { ATOMIC_INIT((long)WORK_DATA_INIT), LIST_HEAD_INIT((n).entry), (f) }
#define DECLARE_WORK(n, f) work_struct n = __WORK_INITIALIZER(n, f)

static inline void INIT_WORK(work_struct *work, work_func_t func)
{
    atomic_long_set(&work->data, (long)WORK_DATA_INIT);
    INIT_LIST_HEAD(&work->entry);
    work->func = func;
}
static inline unsigned long work_data_bits(const work_struct *work)
{
    return (unsigned long)atomic_long_read(&work->data);
}
static inline bool work_pending(const work_struct *work) { return work_data_bits(work) & WORK_PENDING; }

struct workqueue;
// The name callers have long used for the workqueue record.
typedef workqueue workqueue_struct;

// Work that runs after a delay (in jiffies). Deferrable work does not wake
// an idle CPU: its timer waits for the next time that CPU is busy anyway.
struct delayed_work {
    work_struct work;
    timer_list timer;
    workqueue *wq; // target, set when the timer is armed
    int cpu;       // requested CPU or WORK_CPU_UNBOUND
};
void delayed_work_timer_fn(timer_list *t);
// Sets the item's timer up to run delayed_work_timer_fn (tflags: timer flags).
void init_delayed_work_timer(delayed_work *dwork, unsigned int tflags);
static inline void __INIT_DELAYED_WORK(delayed_work *dwork, work_func_t func, unsigned int tflags)
{
    INIT_WORK(&dwork->work, func);
    init_delayed_work_timer(dwork, tflags);
    dwork->wq = nullptr;
    dwork->cpu = WORK_CPU_UNBOUND;
}
static inline void INIT_DELAYED_WORK(delayed_work *dwork, work_func_t func) { __INIT_DELAYED_WORK(dwork, func, 0); }
static inline void INIT_DEFERRABLE_WORK(delayed_work *dwork, work_func_t func)
{
    __INIT_DELAYED_WORK(dwork, func, TIMER_DEFERRABLE);
}
static inline delayed_work *to_delayed_work(work_struct *work)
{
    return (delayed_work *)((char *)work - __builtin_offsetof(delayed_work, work));
}
static inline bool delayed_work_pending(const delayed_work *dwork) { return work_pending(&dwork->work); }

// Work queued after an RCU grace period.
struct rcu_work {
    work_struct work;
    rcu_head rcu;
    workqueue *wq;
};
static inline void INIT_RCU_WORK(rcu_work *rwork, work_func_t func) { INIT_WORK(&rwork->work, func); }
static inline rcu_work *to_rcu_work(work_struct *work)
{
    return (rcu_work *)((char *)work - __builtin_offsetof(rcu_work, work));
}

// For execute_in_process_context.
struct execute_work {
    work_struct work;
};

// ---- workqueue flags and limits -------------------------------------------------------
enum : unsigned int {
    WQ_UNBOUND = 1U << 1,
    WQ_FREEZABLE = 1U << 2,
    WQ_MEM_RECLAIM = 1U << 3, // gets a rescuer: runs even when no worker can be created
    WQ_HIGHPRI = 1U << 4,
    WQ_CPU_INTENSIVE = 1U << 5,
    WQ_SYSFS = 1U << 6,
    WQ_POWER_EFFICIENT = 1U << 7,

    __WQ_DRAINING = 1U << 16,
    __WQ_ORDERED = 1U << 17,
    __WQ_LEGACY = 1U << 18,
    __WQ_ORDERED_EXPLICIT = 1U << 19,

    WQ_DRAINING = __WQ_DRAINING,
    WQ_ORDERED = __WQ_ORDERED,
    WQ_LEGACY = __WQ_LEGACY,
    WQ_ORDERED_EXPLICIT = __WQ_ORDERED_EXPLICIT,

    WQ_MAX_ACTIVE = 512,
    WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
    WQ_NAME_LEN = 24,
};

// Attributes of unbound workqueues and pools: the workers' nice level and
// CPUs. no_numa belongs to a workqueue's attributes only.
struct workqueue_attrs {
    int nice;
    cpumask cpumask;
    bool no_numa;
};
workqueue_attrs *alloc_workqueue_attrs(void);
void free_workqueue_attrs(workqueue_attrs *attrs);
[[nodiscard]] int apply_workqueue_attrs(workqueue *wq, const workqueue_attrs *attrs);

extern workqueue *system_wq;
extern workqueue *system_highpri_wq;
extern workqueue *system_long_wq;
// Work that need not run on the CPU that queued it.
extern workqueue *system_unbound_wq;
extern workqueue *system_freezable_wq;
extern workqueue *system_power_efficient_wq;
extern workqueue *system_freezable_power_efficient_wq;

// Creates a workqueue named by the format; null on failure.
__printf(1, 4) workqueue *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...);
#define alloc_ordered_workqueue(fmt, flags, ...)                                             \
    alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | __WQ_ORDERED_EXPLICIT | (flags), 1, ##__VA_ARGS__)
#define create_workqueue(name) alloc_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, 1, (name))
#define create_freezable_workqueue(name)                                                     \
    alloc_workqueue("%s", __WQ_LEGACY | WQ_FREEZABLE | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", __WQ_LEGACY | WQ_MEM_RECLAIM, name)
void destroy_workqueue(workqueue *wq);
void workqueue_set_max_active(workqueue *wq, int max_active);
[[nodiscard]] int workqueue_set_unbound_cpumask(const cpumask *mask);

// ---- queueing (any context; false when the item was already pending) -------------------
bool queue_work_on(int cpu, workqueue *wq, work_struct *work);
bool queue_work_node(int node, workqueue *wq, work_struct *work);
bool queue_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);
bool mod_delayed_work_on(int cpu, workqueue *wq, delayed_work *dwork, unsigned long delay);
bool queue_rcu_work(workqueue *wq, rcu_work *rwork);
int execute_in_process_context(work_func_t fn, execute_work *ew);

static inline bool queue_work(workqueue *wq, work_struct *work) { return queue_work_on(WORK_CPU_UNBOUND, wq, work); }
static inline bool queue_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool mod_delayed_work(workqueue *wq, delayed_work *dwork, unsigned long delay)
{
    return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, dwork, delay);
}
static inline bool schedule_work_on(int cpu, work_struct *work) { return queue_work_on(cpu, system_wq, work); }
static inline bool schedule_work(work_struct *work) { return queue_work(system_wq, work); }
static inline bool schedule_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}
static inline bool schedule_delayed_work(delayed_work *dwork, unsigned long delay)
{
    return queue_delayed_work(system_wq, dwork, delay);
}

// ---- flush, cancel, drain (sleep unless noted) ----------------------------------------
void __flush_workqueue(workqueue *wq);
#define flush_workqueue(wq) __flush_workqueue(wq)
void drain_workqueue(workqueue *wq);
// Waits for the item if it is queued or running; answers whether it waited.
bool flush_work(work_struct *work);
bool flush_delayed_work(delayed_work *dwork);
bool flush_rcu_work(rcu_work *rwork);
// Take the item back if pending without waiting (any context).
bool cancel_work(work_struct *work);
bool cancel_delayed_work(delayed_work *dwork);
// Take the item back and wait until no instance runs; the item is idle after.
bool cancel_work_sync(work_struct *work);
bool cancel_delayed_work_sync(delayed_work *dwork);
// Callers' flushes of the system workqueues report through this hook.
void __warn_flushing_systemwide_wq(void);
static inline void flush_scheduled_work(void)
{
    __warn_flushing_systemwide_wq();
    __flush_workqueue(system_wq);
}

// work_busy bits (a hint only)
enum { WORK_BUSY_PENDING = 1 << 0, WORK_BUSY_RUNNING = 1 << 1 };
unsigned int work_busy(work_struct *work);

// Runs fn(arg) on a worker of the CPU and waits for it; the result of fn.
long work_on_cpu_key(int cpu, long (*fn)(void *), void *arg, void *key);
// The same under the CPU-hotplug read lock; -ENODEV for an offline CPU.
long work_on_cpu_safe_key(int cpu, long (*fn)(void *), void *arg, void *key);
#define work_on_cpu(cpu, fn, arg) work_on_cpu_key(cpu, fn, arg, nullptr)
#define work_on_cpu_safe(cpu, fn, arg) work_on_cpu_safe_key(cpu, fn, arg, nullptr)
// Runs func on every online CPU and waits for all; 0 or a negative error.
int schedule_on_each_cpu(work_func_t func);

// ---- introspection --------------------------------------------------------------------
struct task_struct;
work_struct *current_work(void);
bool current_is_workqueue_rescuer(void);
bool workqueue_congested(int cpu, workqueue *wq);
__printf(1, 2) void set_worker_desc(const char *fmt, ...);
void print_worker_info(const char *log_lvl, task_struct *task);
void wq_worker_comm(char *buf, size_t size, task_struct *task);
work_func_t wq_worker_last_func(task_struct *task);
void show_one_workqueue(workqueue *wq);
void show_all_workqueues(void);

// Scheduler hooks for tasks marked PF_WQ_WORKER: about to block, running again.
void wq_worker_sleeping(task_struct *task);
void wq_worker_running(task_struct *task);

// ---- boot, freezing, CPU hotplug ------------------------------------------------------
void workqueue_init_early(void);
void workqueue_init(void);
void freeze_workqueues_begin(void);
bool freeze_workqueues_busy(void);
void thaw_workqueues(void);
int workqueue_prepare_cpu(unsigned int cpu);
int workqueue_online_cpu(unsigned int cpu);
int workqueue_offline_cpu(unsigned int cpu);
