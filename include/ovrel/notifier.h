#pragma once
// Notifier chains: priority-ordered lists of callbacks that one component
// calls to tell others about an event (reboot, panic, die, module load...).
//
// Atomic chains are walked under RCU and may be called from any context;
// blocking chains are walked under a reader-writer lock and their callbacks
// may sleep; raw chains leave all serialisation to the caller; sleepable-RCU
// chains are walked without locks by callbacks that may sleep and register
// under a mutex.
#include <ovrel/compiler.h>
#include <ovrel/mutex.h>
#include <ovrel/spinlock.h>

struct notifier_block;
typedef int (*notifier_fn_t)(struct notifier_block *nb, unsigned long action, void *data);

// Embedded by its owner; registered, never copied. Higher priority runs
// earlier; equal priorities run in registration order.
struct notifier_block {
    notifier_fn_t notifier_call;
    struct notifier_block *next;
    int priority;
};

struct atomic_notifier_head {
    spinlock lock;
    struct notifier_block *head;
};

// FIXME: the lock becomes the sleeping reader-writer semaphore once it
// exists; until then nothing sleeps in a callback.
struct blocking_notifier_head {
    rwlock rwsem;
    struct notifier_block *head;
};

struct raw_notifier_head {
    struct notifier_block *head;
};

// FIXME: the head gains its sleepable-RCU domain (srcu_struct srcu) once
// sleepable RCU exists; walkers then read under it.
struct srcu_notifier_head {
    struct mutex mutex;
    struct notifier_block *head;
};

#define ATOMIC_NOTIFIER_INIT(name) { {{0}}, nullptr }
#define BLOCKING_NOTIFIER_INIT(name) { {0, {{0}}}, nullptr }
#define RAW_NOTIFIER_INIT(name) { nullptr }
#define ATOMIC_NOTIFIER_HEAD(name) struct atomic_notifier_head name = ATOMIC_NOTIFIER_INIT(name)
#define BLOCKING_NOTIFIER_HEAD(name) struct blocking_notifier_head name = BLOCKING_NOTIFIER_INIT(name)
#define RAW_NOTIFIER_HEAD(name) struct raw_notifier_head name = RAW_NOTIFIER_INIT(name)

static inline void ATOMIC_INIT_NOTIFIER_HEAD(struct atomic_notifier_head *nh)
{
    spin_lock_init(&nh->lock);
    nh->head = nullptr;
}
static inline void BLOCKING_INIT_NOTIFIER_HEAD(struct blocking_notifier_head *nh)
{
    rwlock_init(&nh->rwsem);
    nh->head = nullptr;
}
static inline void RAW_INIT_NOTIFIER_HEAD(struct raw_notifier_head *nh) { nh->head = nullptr; }

// Results; one with the stop bit ends the walk.
#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)

static inline int notifier_from_errno(int err)
{
    if (err)
        return NOTIFY_STOP_MASK | (NOTIFY_OK - err);
    return NOTIFY_OK;
}
static inline int notifier_to_errno(int ret)
{
    ret &= ~NOTIFY_STOP_MASK;
    return ret > NOTIFY_OK ? NOTIFY_OK - ret : 0;
}

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *nb);
[[nodiscard]] int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh,
                                                             struct notifier_block *nb);
int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *nb);
[[nodiscard]] int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh,
                                                               struct notifier_block *nb);
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *nb);

// Atomic chains wait for a grace period before returning, so the caller may
// free the block afterwards.
int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *nb);
int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *nb);
int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *nb);

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v);
int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v);
int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v);
// Calls val_up on every block; if one vetoes (stop bit), calls val_down on
// the blocks that already accepted, and answers the veto.
int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
                                        unsigned long val_down, void *v);
// Sleepable-RCU chains: set the head up with srcu_init_notifier_head
// before use. Unregistration waits for walkers, so the caller may free the
// block afterwards.
void srcu_init_notifier_head(struct srcu_notifier_head *nh);
int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *nb);
int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v);

int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up,
                                   unsigned long val_down, void *v);
bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh);

// The die chain (atomic): called on oopses and fatal traps.
struct pt_regs;
struct die_args {
    struct pt_regs *regs;
    const char *str;
    long err;
    int trapnr;
    int signr;
};
int notify_die(int val, const char *str, struct pt_regs *regs, long err, int trap, int sig);
int register_die_notifier(struct notifier_block *nb);
int unregister_die_notifier(struct notifier_block *nb);
