// Notifier chains.
//
// Locking: registration on an atomic chain takes its spin lock with
// interrupts off; walkers only hold an RCU read section and rely on blocks
// being published with a release store and on the grace period that
// unregistration waits for. Blocking chains exclude registration during a
// walk with their reader-writer lock (not taken while the system still
// boots on one CPU). Raw chains: the caller serialises.
#include <ovrel/notifier.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include <ovrel/init.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>

static int notifier_chain_register(struct notifier_block **nl, struct notifier_block *n,
                                   bool unique_priority)
{
    while (*nl) {
        if (unlikely(*nl == n)) {
            WARN(1, "notifier callback %ps already registered", (void *)n->notifier_call);
            return -EEXIST;
        }
        if (n->priority > (*nl)->priority)
            break;
        if (n->priority == (*nl)->priority && unique_priority)
            return -EBUSY;
        nl = &((*nl)->next);
    }
    n->next = *nl;
    // Concurrent walkers see a complete block.
    rcu_assign_pointer(*nl, n);
    return 0;
}

static int notifier_chain_unregister(struct notifier_block **nl, struct notifier_block *n)
{
    while (*nl) {
        if (*nl == n) {
            rcu_assign_pointer(*nl, n->next);
            return 0;
        }
        nl = &((*nl)->next);
    }
    return -ENOENT;
}

// Calls up to nr_to_call blocks (-1: all); *nr_calls counts the calls.
static int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v,
                               int nr_to_call, int *nr_calls)
{
    int ret = NOTIFY_DONE;
    struct notifier_block *nb, *next_nb;

    nb = rcu_dereference_raw(*nl);
    while (nb && nr_to_call) {
        // The callback may unregister its own block.
        next_nb = rcu_dereference_raw(nb->next);
        ret = nb->notifier_call(nb, val, v);
        if (nr_calls)
            (*nr_calls)++;
        if (ret & NOTIFY_STOP_MASK)
            break;
        nb = next_nb;
        nr_to_call--;
    }
    return ret;
}

// Calls val_up on all; after a veto, val_down on those that accepted before.
static int notifier_call_chain_robust(struct notifier_block **nl, unsigned long val_up,
                                      unsigned long val_down, void *v)
{
    int ret, nr = 0;

    ret = notifier_call_chain(nl, val_up, v, -1, &nr);
    if (ret & NOTIFY_STOP_MASK)
        notifier_call_chain(nl, val_down, v, nr - 1, nullptr);
    return ret;
}

// ---- atomic chains ----------------------------------------------------------

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    unsigned long flags;
    spin_lock_irqsave(&nh->lock, flags);
    int ret = notifier_chain_register(&nh->head, n, false);
    spin_unlock_irqrestore(&nh->lock, flags);
    return ret;
}

int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh,
                                               struct notifier_block *n)
{
    unsigned long flags;
    spin_lock_irqsave(&nh->lock, flags);
    int ret = notifier_chain_register(&nh->head, n, true);
    spin_unlock_irqrestore(&nh->lock, flags);
    return ret;
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
    unsigned long flags;
    spin_lock_irqsave(&nh->lock, flags);
    int ret = notifier_chain_unregister(&nh->head, n);
    spin_unlock_irqrestore(&nh->lock, flags);
    synchronize_rcu();
    return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
    rcu_read_lock();
    int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
    rcu_read_unlock();
    return ret;
}

bool atomic_notifier_call_chain_is_empty(struct atomic_notifier_head *nh)
{
    return !rcu_access_pointer(nh->head);
}

// ---- blocking chains ----------------------------------------------------------

static int __blocking_notifier_chain_register(struct blocking_notifier_head *nh,
                                              struct notifier_block *n, bool unique_priority)
{
    // While booting nothing runs concurrently (and sleeping may not be
    // possible yet): no lock.
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_register(&nh->head, n, unique_priority);
    write_lock(&nh->rwsem);
    int ret = notifier_chain_register(&nh->head, n, unique_priority);
    write_unlock(&nh->rwsem);
    return ret;
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    return __blocking_notifier_chain_register(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh,
                                                 struct notifier_block *n)
{
    return __blocking_notifier_chain_register(nh, n, true);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_unregister(&nh->head, n);
    write_lock(&nh->rwsem);
    int ret = notifier_chain_unregister(&nh->head, n);
    write_unlock(&nh->rwsem);
    return ret;
}

int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
                                        unsigned long val_down, void *v)
{
    int ret = NOTIFY_DONE;
    if (rcu_access_pointer(nh->head)) {
        read_lock(&nh->rwsem);
        ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
        read_unlock(&nh->rwsem);
    }
    return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
    int ret = NOTIFY_DONE;
    // An empty chain needs no lock: callers may be in early boot.
    if (rcu_access_pointer(nh->head)) {
        read_lock(&nh->rwsem);
        ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
        read_unlock(&nh->rwsem);
    }
    return ret;
}

// ---- raw chains -------------------------------------------------------------

int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
    return notifier_chain_register(&nh->head, n, false);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
    return notifier_chain_unregister(&nh->head, n);
}

int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up,
                                   unsigned long val_down, void *v)
{
    return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
    return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

// ---- sleepable-RCU chains ------------------------------------------------------
//
// FIXME: walkers read under the head's sleepable-RCU domain (srcu_read_lock)
// and unregistration waits with synchronize_srcu once sleepable RCU exists;
// until then the RCU read section and grace period stand for them (nothing
// sleeps yet).

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
    // While booting nothing runs concurrently: no lock.
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_register(&nh->head, n, false);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_register(&nh->head, n, false);
    mutex_unlock(&nh->mutex);
    return ret;
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
    if (unlikely(system_state == SYSTEM_BOOTING))
        return notifier_chain_unregister(&nh->head, n);
    mutex_lock(&nh->mutex);
    int ret = notifier_chain_unregister(&nh->head, n);
    mutex_unlock(&nh->mutex);
    synchronize_rcu();
    return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
    rcu_read_lock();
    int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
    rcu_read_unlock();
    return ret;
}

void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
    mutex_init(&nh->mutex);
    // FIXME: init_srcu_struct(&nh->srcu) here; its failure is a fatal bug.
    nh->head = nullptr;
}

// ---- the die chain ------------------------------------------------------------

static ATOMIC_NOTIFIER_HEAD(die_chain);

int notify_die(int val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
    struct die_args args = {
        .regs = regs,
        .str = str,
        .err = err,
        .trapnr = trap,
        .signr = sig,
    };
    return atomic_notifier_call_chain(&die_chain, val, &args);
}

int register_die_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&die_chain, nb);
}

int unregister_die_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&die_chain, nb);
}
