#pragma once
// Interrupt services used by library code: affinity-change notifiers and
// softirqs. The interrupt subsystem implements them.
#include <ovrel/cpumask.h>
#include <ovrel/kref.h>
#include <ovrel/workqueue.h>
#include <ovrel/atomic.h>

struct task_struct;
struct device;
struct proc_dir_entry;

// What a handler says about one interrupt (ORed over the handlers of a line).
// A fixed underlying type: a broken handler may answer any value, which is reported.
enum irqreturn : unsigned int { IRQ_NONE = 0, IRQ_HANDLED = 1, IRQ_WAKE_THREAD = 2 };
typedef enum irqreturn irqreturn_t;
typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

// Request flags.
enum : unsigned long {
    REQ_TRIGGER_MASK = 0xf,
    REQ_SHARED = 0x80,
    REQ_PROBE_SHARED = 0x100,
    REQ_TIMER = 0x200,
    REQ_PERCPU = 0x400,
    REQ_NOBALANCING = 0x800,
    REQ_IRQPOLL = 0x1000,
    REQ_ONESHOT = 0x2000,
    REQ_NO_SUSPEND = 0x4000,
    REQ_FORCE_RESUME = 0x8000,
    REQ_NO_THREAD = 0x10000,
    REQ_EARLY_RESUME = 0x20000,
    REQ_COND_SUSPEND = 0x40000,
    REQ_NO_AUTOEN = 0x80000,
    REQ_NO_DEBUG = 0x100000,
    REQ_TIMER_FLAGS = REQ_TIMER | REQ_NO_SUSPEND | REQ_NO_THREAD,
};

// An interrupt number platform code gives for a line that is not wired.
#define IRQ_NOTCONNECTED (1U << 31)

// Thread flags of an action (atomic bit numbers).
enum { IRQTF_RUNTHREAD = 0, IRQTF_WARNED, IRQTF_AFFINITY, IRQTF_FORCED_THREAD, IRQTF_READY };

// One installed handler.
struct irqaction {
    irq_handler_t handler;
    void *dev_id;
    void *percpu_dev_id; // per-CPU cookie (address of CPU 0's instance)
    irqaction *next;
    irq_handler_t thread_fn;
    task_struct *thread;
    irqaction *secondary;
    unsigned int irq;
    unsigned int flags;
    unsigned long thread_flags;
    unsigned long thread_mask;
    const char *name;
    proc_dir_entry *dir; // /proc/irq/<n>/<name>
} __attribute__((aligned(64)));

irqreturn_t no_action(int irq, void *dev_id);
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);

[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
                                       unsigned long flags, const char *name, void *dev_id);
[[nodiscard]] static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                            const char *name, void *dev)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
[[nodiscard]] int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                          const char *name, void *dev_id);
const void *free_irq(unsigned int irq, void *dev_id);

// Per-CPU interrupts: one handler, one cookie instance per CPU (dev_id is a
// per-CPU variable's address), enabled and disabled CPU by CPU.
[[nodiscard]] int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
                                       const char *devname, void *percpu_dev_id);
[[nodiscard]] static inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
                                                   void *percpu_dev_id)
{
    return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
int setup_percpu_irq(unsigned int irq, irqaction *act);
void remove_percpu_irq(unsigned int irq, irqaction *act);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);
[[nodiscard]] int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name,
                              void *dev_id);
void free_nmi(unsigned int irq, void *dev_id);
[[nodiscard]] int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name, void *dev_id);
int prepare_percpu_nmi(unsigned int irq);
void teardown_percpu_nmi(unsigned int irq);
void enable_percpu_nmi(unsigned int irq, unsigned int type);
void disable_percpu_nmi(unsigned int irq);
void free_percpu_nmi(unsigned int irq, void *percpu_dev_id);

void disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
void disable_nmi_nosync(unsigned int irq);
void enable_nmi(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);
void irq_set_parent(int irq, int parent_irq);
// Wakes the handler thread of the action with that cookie.
void irq_wake_thread(unsigned int irq, void *dev_id);
int can_request_irq(unsigned int irq, unsigned long flags);
bool irq_has_action(unsigned int irq);
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
int irq_get_irqchip_state(unsigned int irq, int which, bool *state);
int irq_set_irqchip_state(unsigned int irq, int which, bool val);

// Affinity: the CPUs a line may target; hints are the driver's wish.
int irq_set_affinity(unsigned int irq, const cpumask *cpumask);
int irq_force_affinity(unsigned int irq, const cpumask *cpumask);
bool irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_usr(unsigned int irq);
int __irq_apply_affinity_hint(unsigned int irq, const cpumask *m, bool setaffinity);
static inline int irq_update_affinity_hint(unsigned int irq, const cpumask *m)
{
    return __irq_apply_affinity_hint(irq, m, false);
}
static inline int irq_set_affinity_and_hint(unsigned int irq, const cpumask *m)
{
    return __irq_apply_affinity_hint(irq, m, true);
}
struct irq_affinity_desc;
#define IRQ_AFFINITY_MAX_SETS 4
// A request to spread a device's vectors over the CPUs: pre and post
// vectors keep the default affinity, the rest are spread set by set.
struct irq_affinity {
    unsigned int pre_vectors;
    unsigned int post_vectors;
    unsigned int nr_sets;
    unsigned int set_size[IRQ_AFFINITY_MAX_SETS];
    void (*calc_sets)(irq_affinity *affd, unsigned int nvecs);
    void *priv;
};
irq_affinity_desc *irq_create_affinity_masks(unsigned int nvec, irq_affinity *affd);
unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const irq_affinity *affd);
int irq_update_affinity_desc(unsigned int irq, const irq_affinity_desc *affinity);

// System suspend of device interrupts (wake-up sources stay armed).
void suspend_device_irqs(void);
void resume_device_irqs(void);
void irq_pm_syscore_resume(void);
void rearm_wake_irq(unsigned int irq);
// CPU hotplug: interrupts leave a CPU going down and managed ones return.
void irq_migrate_all_off_this_cpu(void);
int irq_affinity_online_cpu(unsigned int cpu);

// Device-managed requests: freed when the driver detaches.
[[nodiscard]] int devm_request_threaded_irq(device *dev, unsigned int irq, irq_handler_t handler,
                                            irq_handler_t thread_fn, unsigned long irqflags,
                                            const char *devname, void *dev_id);
[[nodiscard]] static inline int devm_request_irq(device *dev, unsigned int irq, irq_handler_t handler,
                                                 unsigned long irqflags, const char *devname, void *dev_id)
{
    return devm_request_threaded_irq(dev, irq, handler, nullptr, irqflags, devname, dev_id);
}
[[nodiscard]] int devm_request_any_context_irq(device *dev, unsigned int irq, irq_handler_t handler,
                                               unsigned long irqflags, const char *devname, void *dev_id);
void devm_free_irq(device *dev, unsigned int irq, void *dev_id);
struct module;
int __devm_irq_alloc_descs(device *dev, int irq, unsigned int from, unsigned int cnt, int node, module *owner,
                           const irq_affinity_desc *affinity);

// Told about every affinity change of one interrupt (from work context).
struct irq_affinity_notify {
    unsigned int irq;
    kref kref;
    work_struct work;
    void (*notify)(irq_affinity_notify *notify, const cpumask *mask);
    void (*release)(struct kref *ref);
};

// Registers (or, with null, removes) the interrupt's affinity notifier;
// the core drops its reference through `release` when it is replaced.
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify);

// Softirq numbers.
enum {
    HI_SOFTIRQ = 0,
    TIMER_SOFTIRQ,
    NET_TX_SOFTIRQ,
    NET_RX_SOFTIRQ,
    BLOCK_SOFTIRQ,
    IRQ_POLL_SOFTIRQ,
    TASKLET_SOFTIRQ,
    SCHED_SOFTIRQ,
    HRTIMER_SOFTIRQ,
    RCU_SOFTIRQ,
    NR_SOFTIRQS
};

// Each CPU's softirq thread ("ksoftirqd/%u"); null before it is spawned.
DECLARE_PER_CPU(task_struct *, ksoftirqd);
// Set by "threadirqs": handlers and softirqs run in threads.
extern bool force_irqthreads;

struct softirq_action {
    void (*action)(struct softirq_action *);
};

extern const char *const softirq_to_name[NR_SOFTIRQS];

void open_softirq(int nr, void (*action)(struct softirq_action *));
void softirq_init(void);
// Pending softirq bits of this CPU.
unsigned int local_softirq_pending(void);
void __raise_softirq_irqoff(unsigned int nr);
// Interrupt entry and exit accounting; the exit runs pending softirqs.
void irq_enter(void);
void irq_exit(void);
void irq_enter_rcu(void);
void irq_exit_rcu(void);
void __do_softirq(void);
void do_softirq(void);

// Tasklets: deferred functions run once per schedule from a softirq.
struct tasklet_struct {
    tasklet_struct *next;
    unsigned long state;
    atomic_t count;
    bool use_callback;
    union {
        void (*func)(unsigned long data);
        void (*callback)(tasklet_struct *t);
    };
    unsigned long data;
};
enum { TASKLET_STATE_SCHED = 0, TASKLET_STATE_RUN };
void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_setup(tasklet_struct *t, void (*callback)(tasklet_struct *));
void __tasklet_schedule(tasklet_struct *t);
void __tasklet_hi_schedule(tasklet_struct *t);
static inline void tasklet_schedule(tasklet_struct *t)
{
    if (!(__atomic_fetch_or(&t->state, 1UL << TASKLET_STATE_SCHED, __ATOMIC_SEQ_CST) & (1UL << TASKLET_STATE_SCHED)))
        __tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(tasklet_struct *t)
{
    if (!(__atomic_fetch_or(&t->state, 1UL << TASKLET_STATE_SCHED, __ATOMIC_SEQ_CST) & (1UL << TASKLET_STATE_SCHED)))
        __tasklet_hi_schedule(t);
}
static inline void tasklet_disable_nosync(tasklet_struct *t) { atomic_inc(&t->count); }
static inline void tasklet_enable(tasklet_struct *t) { atomic_dec(&t->count); }
void tasklet_kill(tasklet_struct *t);
// Ends a run (clears the running bit and wakes its waiters).
void tasklet_unlock(tasklet_struct *t);
// Sleeps until the tasklet is not running.
void tasklet_unlock_wait(tasklet_struct *t);
// Spins until the tasklet is not running (for atomic context).
void tasklet_unlock_spin_wait(tasklet_struct *t);
// Marks the softirq pending on this CPU; _irqoff with interrupts disabled.
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);

// Interrupt entry code: stack traces taken inside an interrupt are cut
// after its frame (filter_irq_stacks), so that one interrupt path over
// different interrupted code gives one trace.
#define __irq_entry __attribute__((section(".irqentry.text")))
#define __softirq_entry __attribute__((section(".softirqentry.text")))

// Autoprobe: start every unused line, let the device interrupt, read back.
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);
