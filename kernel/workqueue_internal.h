#pragma once
// Records and helpers shared by the workqueue files: workqueue.cpp (data
// model, creation, queueing), workqueue_worker.cpp (workers, concurrency
// management, rescuers), workqueue_flush.cpp (flush, cancel, drain),
// workqueue_attrs.cpp (unbound pools, attributes, freezing, hotplug,
// destruction, reports) and workqueue_util.cpp (the portable rules and texts).
#include <ovrel/workqueue.h>
#include <ovrel/completion.h>
#include <ovrel/cpumask.h>
#include <ovrel/device.h>
#include <ovrel/idr.h>
#include <ovrel/list.h>
#include <ovrel/mutex.h>
#include <ovrel/sched.h>
#include <ovrel/slab.h>
#include <ovrel/spinlock.h>
#include <ovrel/thread_safety.h>
#include <ovrel/timer.h>
#include <ovrel/wait.h>

struct task_struct;

// ---- limits (jiffies at 250 Hz) ------------------------------------------------------------
enum {
    BUSY_WORKER_HASH_ORDER = 6,
    UNBOUND_POOL_HASH_ORDER = 6,
    IDLE_WORKER_TIMEOUT = 75000, // 300 s
    MAYDAY_INITIAL_TIMEOUT = 2,
    MAYDAY_INTERVAL = 25,  // 100 ms
    CREATE_COOLDOWN = 250, // 1 s
    RESCUER_NICE_LEVEL = -20,
    HIGHPRI_NICE_LEVEL = -20,
    WORKER_DESC_LEN = 24,
    NR_STD_WORKER_POOLS = 2,
    WORK_OFFQ_POOL_MAX_ID = 0x7ffffffe,
    WORKER_ID_LEN = 16,
};

// worker_pool.flags
enum : unsigned int {
    POOL_MANAGER_ACTIVE = 1U << 0,
    POOL_DISASSOCIATED = 1U << 2,
};

// worker.flags
enum : unsigned int {
    WORKER_DIE = 1U << 1,
    WORKER_IDLE = 1U << 2,
    WORKER_PREP = 1U << 3,
    WORKER_CPU_INTENSIVE = 1U << 6,
    WORKER_UNBOUND = 1U << 7,
    WORKER_REBOUND = 1U << 8,
    WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,
};
static_assert(WORKER_NOT_RUNNING == 0x1c8);

struct pool_workqueue;
struct worker;

// A pool of workers: two per CPU, plus the shared unbound pools.
struct worker_pool {
    spinlock lock; // taken with interrupts disabled; protects what follows unless noted
    int cpu;       // bound CPU, -1 for unbound pools
    int node;      // NUMA node, -1 for none
    int id;
    unsigned int flags;
    unsigned long watchdog_ts; // jiffies of the last progress on the worklist
    int nr_running;            // see wq_worker_sleeping/running
    list_head worklist;
    int nr_workers;
    int nr_idle;
    list_head idle_list; // most recently idle first
    timer_list idle_timer;
    timer_list mayday_timer;
    hlist_head busy_hash[1 << BUSY_WORKER_HASH_ORDER];
    worker *manager;
    list_head workers; // under wq_pool_attach_mutex
    completion *detach_completion;
    ida worker_ida;
    workqueue_attrs *attrs;
    hlist_node hash_node; // in unbound_pool_hash
    int refcnt;           // under wq_pool_mutex
    rcu_head rcu;
};

// Links a workqueue to one pool. 256-byte aligned so that its address
// leaves the data word's 8 flag bits free.
struct __aligned(256) pool_workqueue {
    worker_pool *pool;
    workqueue *wq;
    int work_color;
    int flush_color; // -1: none
    int refcnt;      // under the pool lock
    int nr_in_flight[WORK_NR_COLORS];
    int nr_active;
    int max_active;
    list_head inactive_works;
    list_head pwqs_node;
    list_head mayday_node;
    work_struct unbound_release_work;
    rcu_head rcu;
};
static_assert(sizeof(pool_workqueue) == 256 && alignof(pool_workqueue) == 256);

// A flusher waiting for one colour (on the flusher's stack).
struct wq_flusher {
    list_head list;
    int flush_color;
    completion done;
};

// A waiter's marker item, run right after the item it waits for.
struct wq_barrier {
    work_struct work;
    completion done;
    task_struct *task;
};
void wq_barrier_func(work_struct *work);

// A kworker thread or a rescuer.
struct worker {
    union {
        list_head entry;   // idle list
        hlist_node hentry; // busy hash
    };
    work_struct *current_work;
    work_func_t current_func;
    pool_workqueue *current_pwq;
    int current_color;
    list_head scheduled;
    task_struct *task;
    worker_pool *pool;
    list_head node; // in pool->workers
    unsigned long last_active;
    unsigned int flags;
    int id;
    int sleeping;
    char desc[WORKER_DESC_LEN];
    workqueue *rescue_wq;
    work_func_t last_func;
};

struct wq_device;

// A workqueue: the front end that items are queued on.
struct workqueue {
    list_head pwqs;
    list_head list; // in all_workqueues
    mutex mutex;
    int work_color;
    int flush_color;
    atomic_t nr_pwqs_to_flush;
    wq_flusher *first_flusher;
    list_head flusher_queue;
    list_head flusher_overflow;
    list_head maydays; // under wq_mayday_lock
    worker *rescuer;
    int nr_drainers;
    int saved_max_active;
    workqueue_attrs *unbound_attrs;
    pool_workqueue *dfl_pwq;
    wq_device *wq_dev;
    char name[WQ_NAME_LEN];
    rcu_head rcu;
    // the fields the queueing path reads, together (not over-aligned: the
    // record comes from kmalloc, which promises no more than 8 bytes)
    unsigned int flags;
    pool_workqueue *cpu_pwqs; // per-CPU, bound workqueues
    pool_workqueue *numa_pwq_tbl[]; // per node, unbound workqueues
};

// ---- global state ---------------------------------------------------------------------------
extern mutex wq_pool_mutex;
extern mutex wq_pool_attach_mutex;
extern spinlock wq_mayday_lock;
extern list_head all_workqueues;
extern idr worker_pool_idr;
extern bool wq_online;
extern bool wq_numa_enabled;
extern bool workqueue_freezing;
extern bool wq_power_efficient;
extern bool wq_disable_numa;
extern bool wq_debug_force_rr_cpu;
extern cpumask wq_unbound_cpumask;
extern workqueue_attrs *unbound_std_wq_attrs[NR_STD_WORKER_POOLS];
extern workqueue_attrs *ordered_wq_attrs[NR_STD_WORKER_POOLS];
extern hlist_head unbound_pool_hash[1 << UNBOUND_POOL_HASH_ORDER];
extern kmem_cache *pwq_cache;
DECLARE_PER_CPU(worker_pool[NR_STD_WORKER_POOLS], cpu_worker_pools);

#define for_each_cpu_worker_pool(pool, cpu)                                                   \
    for ((pool) = &per_cpu(cpu_worker_pools, cpu)[0];                                         \
         (pool) < &per_cpu(cpu_worker_pools, cpu)[NR_STD_WORKER_POOLS]; (pool)++)
// Never forms an entry pointer from the list head: pool workqueues are
// over-aligned, and a head posing as one would be a misaligned record.
#define for_each_pwq(pwq, wq)                                                                 \
    for (list_head *__pos = (wq)->pwqs.next;                                                  \
         __pos != &(wq)->pwqs && ((pwq) = list_entry(__pos, pool_workqueue, pwqs_node), true); \
         __pos = __pos->next)

// ---- portable rules (workqueue_util.cpp) ------------------------------------------------
// The next flush colour after c.
static constexpr int work_next_color(int color) { return (color + 1) % (int)WORK_NR_COLORS; }
// The max_active bound of unbound workqueues.
int wq_unbound_max_active_for(int nr_possible_cpus);
// 0 means WQ_DFL_ACTIVE; out-of-range values are clamped with a warning.
int wq_clamp_max_active(int max_active, unsigned int flags, const char *name, int nr_possible_cpus);
// Creation-time flag rules: implicit ordering, power-efficient unbinding.
unsigned int wq_creation_flags(unsigned int flags, int max_active, bool power_efficient);
// Pool identity of unbound attributes: hash of nice and mask; no_numa ignored.
u32 wqattrs_hash(const workqueue_attrs *attrs);
unsigned int wqattrs_bucket(u32 hash);
bool wqattrs_equal(const workqueue_attrs *a, const workqueue_attrs *b);
void copy_workqueue_attrs(workqueue_attrs *to, const workqueue_attrs *from);
// "kworker/" suffix of a worker: "%d:%d%s" bound, "u%d:%d" unbound.
void wq_format_worker_id(char *buf, size_t size, int pool_cpu, int pool_id, int worker_id, int nice);
// Idle-reaping rule: more idle workers than the busy ones warrant.
bool wq_too_many_workers(int nr_idle, int nr_workers, bool manager_active);
// The drain warning tries: 10, then multiples of 100 up to 1000.
bool wq_drain_should_warn(unsigned int tries);

// sysfs texts (the files come with sysfs).
int wq_sysfs_show_int(char *buf, int value);
int wq_sysfs_show_cpumask(char *buf, const cpumask *mask);
[[nodiscard]] int wq_sysfs_parse_max_active(const char *buf, int *out);
[[nodiscard]] int wq_sysfs_parse_nice(const char *buf, int *out);
[[nodiscard]] int wq_sysfs_parse_numa(const char *buf, bool *no_numa);
[[nodiscard]] int wq_sysfs_parse_cpumask(const char *buf, size_t count, cpumask *out);
// pool_ids: "%s%d:%d" per node.
int wq_sysfs_show_pool_ids(char *buf, const int *pool_ids, int nr_nodes);

// Off queue and marked by a canceller.
static inline bool work_is_canceling_bits(unsigned long data)
{
    return !(data & WORK_PWQ) && (data & WORK_CANCELING);
}

// ---- shared internals --------------------------------------------------------------------
worker_pool *get_work_pool(work_struct *work);
int get_work_pool_id(work_struct *work);
pool_workqueue *get_work_pwq(work_struct *work);
void set_work_pool_and_clear_pending(work_struct *work, int pool_id);
worker *find_worker_executing_work(worker_pool *pool, work_struct *work) __requires(pool->lock);
worker *current_wq_worker(void);
void __queue_work(int cpu, workqueue *wq, work_struct *work);
void insert_work(pool_workqueue *pwq, work_struct *work, list_head *head, unsigned long extra_flags)
    __requires(pwq->pool->lock);
void move_linked_works(work_struct *work, list_head *head, work_struct **nextp);
void pwq_activate_inactive_work(work_struct *work);
void pwq_dec_nr_in_flight(pool_workqueue *pwq, unsigned long work_data);
void get_pwq(pool_workqueue *pwq);
void put_pwq(pool_workqueue *pwq);
void put_pwq_unlocked(pool_workqueue *pwq);
void init_pwq(pool_workqueue *pwq, workqueue *wq, worker_pool *pool);
void link_pwq(pool_workqueue *pwq);
void pwq_adjust_max_active(pool_workqueue *pwq);
int init_worker_pool(worker_pool *pool);
int worker_pool_assign_id(worker_pool *pool);
void wake_up_worker(worker_pool *pool);
bool need_more_worker(worker_pool *pool);
worker *create_worker(worker_pool *pool);
void destroy_worker(worker *worker);
int init_rescuer(workqueue *wq);
void idle_worker_timeout(timer_list *t);
void pool_mayday_timeout(timer_list *t);
int try_to_grab_pending(work_struct *work, bool is_dwork, unsigned long *flags);
void hash_busy_worker(worker_pool *pool, worker *w, work_struct *work);
extern wait_queue_head wq_manager_wait;
void check_flush_dependency(workqueue *target_wq, work_struct *target_work);
int alloc_and_link_pwqs(workqueue *wq);
void put_unbound_pool(worker_pool *pool);
void wq_update_unbound_numa(workqueue *wq, int cpu, bool online);
void wq_numa_init(void);
void show_pwq(pool_workqueue *pwq);
void pwq_unbound_release_workfn(work_struct *work);
void rcu_free_wq(rcu_head *rcu);
// Under wq_pool_mutex and the CPU-hotplug read lock.
int apply_workqueue_attrs_locked(workqueue *wq, const workqueue_attrs *attrs);

// The files of a workqueue's device (workqueue_sysfs.cpp): show answers the
// length written, store the count or an error.
ssize_t wq_per_cpu_show(workqueue *wq, char *buf);
ssize_t wq_max_active_show(workqueue *wq, char *buf);
ssize_t wq_max_active_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_pool_ids_show(workqueue *wq, char *buf);
ssize_t wq_nice_show(workqueue *wq, char *buf);
ssize_t wq_nice_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_cpumask_show(workqueue *wq, char *buf);
ssize_t wq_cpumask_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_numa_show(workqueue *wq, char *buf);
ssize_t wq_numa_store(workqueue *wq, const char *buf, size_t count);
ssize_t wq_unbound_cpumask_show(char *buf);
// Publishes a WQ_SYSFS workqueue as a device of the "workqueue" bus: 0 or
// an error; unregistering removes it (nothing when it has none).
[[nodiscard]] int workqueue_sysfs_register(workqueue *wq);
void workqueue_sysfs_unregister(workqueue *wq);
ssize_t wq_unbound_cpumask_store(const char *buf, size_t count);
