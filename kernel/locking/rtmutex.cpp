// RT mutexes: priority-ordered waiters, priority inheritance down chains of
// blocked owners, hand-over to the top waiter and stealing by strictly more
// important tasks.
#include <ovrel/rtmutex.h>
#include <ovrel/hrtimer.h>
#include <ovrel/sched.h>
#include <ovrel/wait.h>
#include <ovrel/errno.h>
#include <ovrel/bug.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <asm/barrier.h>

// Every function here takes wait_lock and pi_lock in the hand-over-hand
// order of the chain walk, which the lock analysis cannot follow.
#define RT_PRIMITIVE __no_thread_safety_analysis

// The "max_lock_depth" sysctl (kernel table of kernel/sysctl_bases.cpp).
int max_lock_depth = 1024;

// --- the owner word -----------------------------------------------------------------------

static inline task_struct *rt_mutex_owner(rt_mutex_base *lock)
{
    // The waiters flag shares the word with the task pointer and has to be masked off. A word
    // holding just the flag, as mark_wakeup_next_waiter leaves it, therefore reads as no owner.
    return (task_struct *)((unsigned long)READ_ONCE(lock->owner) & ~RT_MUTEX_HAS_WAITERS);
}
static inline bool rt_mutex_has_waiters(rt_mutex_base *lock) { return !RB_EMPTY_ROOT(&lock->waiters.rb_root); }

// Compares the whole word, flag included. Once the waiters flag is set, neither a bare nullptr nor
// a bare owner pointer matches, which is what forces both lock and unlock into their slow paths.
static inline bool owner_cmpxchg(rt_mutex_base *lock, task_struct *old, task_struct *n, int order)
{
    return __atomic_compare_exchange_n(&lock->owner, &old, n, false, order, __ATOMIC_RELAXED);
}

// The flag is derived from the waiter tree, not carried over, so a flag set by
// mark_rt_mutex_waiters disappears here when nobody is queued. Tree test and store belong together
// under wait_lock, except on a lock just initialised.
static void rt_mutex_set_owner(rt_mutex_base *lock, task_struct *owner)
{
    unsigned long val = (unsigned long)owner;
    if (rt_mutex_has_waiters(lock))
        val |= RT_MUTEX_HAS_WAITERS;
    (void)__atomic_exchange_n(&lock->owner, (task_struct *)val, __ATOMIC_ACQUIRE); // the old value is of no use
}

static inline void rt_mutex_clear_owner(rt_mutex_base *lock)
{
    // With waiters still queued the flag stays, so a fast-path acquire keeps failing instead of
    // bypassing them.
    WRITE_ONCE(lock->owner, (task_struct *)(rt_mutex_has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0));
}

static inline void clear_rt_mutex_waiters(rt_mutex_base *lock)
{
    // A plain read and write is enough under wait_lock: the word still names an owner, so an
    // acquiring compare against nullptr cannot change it in between.
    lock->owner = (task_struct *)((unsigned long)lock->owner & ~RT_MUTEX_HAS_WAITERS);
}

// The waiters-bit fix-up: a stale bit on a lock without waiters is removed.
static void fixup_rt_mutex_waiters(rt_mutex_base *lock, bool acquire_lock)
{
    unsigned long owner = (unsigned long)lock->owner;
    // try_to_take_rt_mutex sets the flag before it knows the outcome. If nobody ends up queued,
    // the leftover flag would push the owner's next unlock into the slow path for nothing. With
    // waiters present the flag must stay.
    if (rt_mutex_has_waiters(lock) || !(owner & RT_MUTEX_HAS_WAITERS))
        return;
    owner &= ~RT_MUTEX_HAS_WAITERS;
    if (acquire_lock)
        (void)__atomic_exchange_n(&lock->owner, (task_struct *)owner, __ATOMIC_ACQUIRE); // only the store matters
    else
        WRITE_ONCE(lock->owner, (task_struct *)owner);
}

// Setting the flag disables the fast paths, so an owner that wants to unlock has to come through
// wait_lock. A failed exchange reloads the local copy, and the loop retries with the current word.
static void mark_rt_mutex_waiters(rt_mutex_base *lock)
{
    unsigned long owner = (unsigned long)READ_ONCE(lock->owner);
    while (!__atomic_compare_exchange_n((unsigned long *)&lock->owner, &owner, owner | RT_MUTEX_HAS_WAITERS, false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED))
        ;
    // The exchange above is relaxed; the full barrier keeps the caller's following owner test from
    // being ordered before the flag store.
    smp_mb();
}

void rt_mutex_base_init(rt_mutex_base *rtb)
{
    spin_lock_init(&rtb->wait_lock);
    rtb->waiters = RB_ROOT_CACHED;
    rtb->owner = nullptr;
}

void __rt_mutex_init(rt_mutex *lock, const char *name, void *key) { rt_mutex_base_init(&lock->rtmutex); }

// --- waiter ordering ----------------------------------------------------------------------

// Waiter priority: real-time priorities as they are, every other task 120.
static inline int __waiter_prio(task_struct *task)
{
    // Folding all ordinary tasks into one value makes them equal to each other, so none of them
    // can overtake another through rt_mutex_steal.
    int prio = task->prio;
    return prio < MAX_RT_PRIO ? prio : DEFAULT_PRIO;
}

// Changes the sort key of the lock's tree, so the waiter must not be linked there at that moment.
// The chain walk dequeues it first, and task_blocks_on_rt_mutex fills the key before enqueueing.
static inline void waiter_update_prio(rt_mutex_waiter *waiter, task_struct *task)
{
    waiter->tree.prio = __waiter_prio(task);
    waiter->tree.deadline = task->dl.deadline;
}

// The key for the owner's tree is a separate copy, so that tree stays sorted while the waiter is
// requeued in the lock's tree. The copy is refreshed just before the waiter enters the owner's
// tree.
static inline void waiter_clone_prio(rt_mutex_waiter *waiter, task_struct *task)
{
    waiter->pi_tree.prio = waiter->tree.prio;
    waiter->pi_tree.deadline = waiter->tree.deadline;
}

static inline bool rt_waiter_node_less(rt_waiter_node *left, rt_waiter_node *right)
{
    // A smaller number is more important: 10 against 20 gives true, 20 against 10 and 20 against
    // 20 give false.
    if (left->prio < right->prio)
        return true;
    // equal priorities of deadline tasks: the earlier deadline first
    if (left->prio < 0 && left->prio == right->prio)
        return (s64)(left->deadline - right->deadline) < 0;
    return false;
}

// Has to agree with rt_waiter_node_less: two nodes are equal exactly when neither sorts before the
// other. Deadlines therefore count for negative priorities and are ignored otherwise.
static inline bool rt_waiter_node_equal(rt_waiter_node *left, rt_waiter_node *right)
{
    if (left->prio != right->prio)
        return false;
    if (left->prio < 0)
        return left->deadline == right->deadline;
    return true;
}

// Whether `waiter` may take the lock ahead of the top waiter.
static inline bool rt_mutex_steal(rt_mutex_waiter *waiter, rt_mutex_waiter *top_waiter)
{
    // The comparison is strict, so a newcomer of the same priority as the top waiter queues behind
    // it instead of overtaking.
    return rt_waiter_node_less(&waiter->tree, &top_waiter->tree);
}

#define __node_2_waiter(node) rb_entry((node), rt_mutex_waiter, tree.entry)
#define __node_2_rt_node(node) rb_entry((node), rt_waiter_node, entry)

static inline rt_mutex_waiter *rt_mutex_top_waiter(rt_mutex_base *lock)
{
    // The tree caches its leftmost node, which is the most important waiter, so no descent is
    // needed. An empty tree gives nullptr, and callers that dereference the result must have ruled
    // that out.
    rb_node *leftmost = rb_first_cached(&lock->waiters);
    if (!leftmost)
        return nullptr;
    rt_mutex_waiter *w = __node_2_waiter(leftmost);
    // A node in this tree that names another lock means the queue is corrupt, and continuing would
    // boost or wake the wrong task.
    BUG_ON(w->lock != lock);
    return w;
}

// Both the lock's waiter tree and the owner's PI tree order nodes alike.
static void rt_waiter_node_insert(rt_waiter_node *node, rb_root_cached *root)
{
    // Equal nodes are placed to the right of existing ones, so waiters of the same priority are
    // served in arrival order.
    rb_add_cached(&node->entry, root,
                  [](rb_node *a, rb_node *b) { return rt_waiter_node_less(__node_2_rt_node(a), __node_2_rt_node(b)); });
}

static void rt_waiter_node_remove(rt_waiter_node *node, rb_root_cached *root)
{
    // Removing an unlinked node does nothing. task_blocks_on_rt_mutex depends on this for the
    // first waiter of a lock, where the "old top" is the new waiter itself and is not yet in the
    // owner's tree.
    if (RB_EMPTY_NODE(&node->entry))
        return;
    (void)rb_erase_cached(&node->entry, root); // the leftmost is kept by the tree
    // Marks the node as unlinked again, so that a second removal passes through the test above
    // harmlessly.
    RB_CLEAR_NODE(&node->entry);
}

static void rt_mutex_enqueue(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
    rt_waiter_node_insert(&waiter->tree, &lock->waiters);
}

static void rt_mutex_dequeue(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
    rt_waiter_node_remove(&waiter->tree, &lock->waiters);
}

// An owner's pi_waiters holds the top waiter of each contended lock it owns, not every waiter. The
// caller holds task->pi_lock.
static void rt_mutex_enqueue_pi(task_struct *task, rt_mutex_waiter *waiter)
{
    rt_waiter_node_insert(&waiter->pi_tree, &task->pi_waiters);
}

static void rt_mutex_dequeue_pi(task_struct *task, rt_mutex_waiter *waiter)
{
    rt_waiter_node_remove(&waiter->pi_tree, &task->pi_waiters);
}

static inline bool task_has_pi_waiters(task_struct *p) { return !RB_EMPTY_ROOT(&p->pi_waiters.rb_root); }

static inline rt_mutex_waiter *task_top_pi_waiter(task_struct *p)
{
    // An empty tree would not produce nullptr here, because rb_entry subtracts the member offset
    // from the null leftmost pointer. Test task_has_pi_waiters first.
    return rb_entry(p->pi_waiters.rb_leftmost, rt_mutex_waiter, pi_tree.entry);
}

// Sets p's effective priority from its most important pi waiter.
static void rt_mutex_adjust_prio(task_struct *p)
{
    // With no pi waiters left nullptr is passed on, which ends the boost. The caller holds
    // p->pi_lock, so the leftmost waiter cannot change during the lookup.
    task_struct *pi_task = task_has_pi_waiters(p) ? task_top_pi_waiter(p)->task : nullptr;
    rt_mutex_setprio(p, pi_task);
}

static inline task_struct *task_blocked_on_lock(task_struct *p)
{
    return p->pi_blocked_on ? (task_struct *)p->pi_blocked_on->lock : nullptr;
}

static inline rt_mutex_base *task_blocked_lock(task_struct *p)
{
    // Needs p->pi_lock, as the waiter may live on the blocked task's stack. The chain walk uses
    // the result just for comparison after it has dropped the locks, and reads the lock again from
    // the waiter.
    return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr;
}

// --- the chain walk -------------------------------------------------------------------------

static int rt_mutex_adjust_prio_chain(task_struct *task, int chwalk, rt_mutex_base *orig_lock,
                                      rt_mutex_base *next_lock, rt_mutex_waiter *orig_waiter,
                                      task_struct *top_task) RT_PRIMITIVE
{
    // Each round goes from a task to the lock it waits for and on to that lock's owner, requeueing
    // the waiter and adjusting the owner's priority. The caller hands over a reference on task,
    // which is dropped on every return path. No lock is held between rounds, so each round first
    // checks that what the previous one saw still holds.
    rt_mutex_waiter *waiter, *top_waiter = orig_waiter;
    rt_mutex_waiter *prerequeue_top_waiter;
    int ret = 0, depth = 0;
    rt_mutex_base *lock;
    bool detect_deadlock = chwalk == RT_MUTEX_FULL_CHAINWALK;
    // Cleared when priorities need no further change but a full walk must still follow the chain
    // to look for a cycle.
    bool requeue = true;
    static int prev_max;
    unsigned long flags;

again:
    if (++depth > max_lock_depth) {
        // Remembers the limit last reported, so repeated overruns warn once until the limit is
        // changed.
        if (prev_max != max_lock_depth) {
            prev_max = max_lock_depth;
            pr_warn("Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
                    top_task->pid);
        }
        put_task_struct(task);
        return -EDEADLK;
    }
retry:
    spin_lock_irqsave(&task->pi_lock, flags);
    waiter = task->pi_blocked_on;
    // The task got its lock or gave up while no lock was held, so the chain ends here.
    if (!waiter)
        goto out_unlock_pi;
    // The lock that started the walk has lost its owner meanwhile, so the chain that led here no
    // longer exists.
    if (orig_waiter && !rt_mutex_owner(orig_lock))
        goto out_unlock_pi;
    // The task now waits for a different lock than the one seen last round. That newer wait
    // propagates priorities through its own walk.
    if (next_lock != waiter->lock)
        goto out_unlock_pi;
    if (top_waiter) {
        if (!task_has_pi_waiters(task))
            goto out_unlock_pi;
        // top_waiter is the waiter through which the last round reached this task. If it no longer
        // leads the task's pi tree, the task's priority does not come from it, and just deadlock
        // detection has a reason to go on.
        if (top_waiter != task_top_pi_waiter(task)) {
            if (!detect_deadlock)
                goto out_unlock_pi;
            requeue = false;
        }
    }
    {
        rt_waiter_node key = {};
        key.prio = __waiter_prio(task);
        key.deadline = task->dl.deadline;
        // The waiter is already queued with the task's present priority, so requeueing would
        // change nothing here or further down the chain.
        if (rt_waiter_node_equal(&waiter->tree, &key)) {
            if (!detect_deadlock)
                goto out_unlock_pi;
            requeue = false;
        }
    }

    lock = waiter->lock;
    // Elsewhere wait_lock is taken before pi_lock; here the order is reversed. Blocking could
    // deadlock against such a path, so a failed attempt releases pi_lock and validates everything
    // again.
    if (!spin_trylock(&lock->wait_lock)) {
        spin_unlock_irqrestore(&task->pi_lock, flags);
        cpu_relax();
        goto retry;
    }

    // The chain has closed on itself. Example: A owns L1 and waits for L2, B owns L2 and blocks on
    // L1. The walk starts at A with top_task B, finds that A waits for L2, sees that B owns L2,
    // and returns -EDEADLK.
    if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
        ret = -EDEADLK;
        // a walk started to boost no one: not a deadlock report
        if (!detect_deadlock && waiter->lock == orig_lock && !orig_waiter)
            ret = 0;
        spin_unlock(&lock->wait_lock);
        goto out_unlock_pi;
    }

    // Detection without requeueing: step to the next owner and leave both trees and all priorities
    // as they are.
    if (!requeue) {
        spin_unlock(&task->pi_lock);
        put_task_struct(task);
        if (!rt_mutex_owner(lock)) {
            spin_unlock_irqrestore(&lock->wait_lock, flags);
            return 0;
        }
        task = get_task_struct(rt_mutex_owner(lock));
        spin_lock(&task->pi_lock);
        next_lock = task_blocked_lock(task);
        top_waiter = rt_mutex_top_waiter(lock);
        spin_unlock(&task->pi_lock);
        spin_unlock_irqrestore(&lock->wait_lock, flags);
        if (!next_lock)
            goto out_put_task;
        goto again;
    }

    // The old top has to be remembered before the requeue, since comparing it with the new top
    // decides whether the owner's pi tree changes.
    prerequeue_top_waiter = rt_mutex_top_waiter(lock);
    rt_mutex_dequeue(lock, waiter);
    waiter_update_prio(waiter, task);
    rt_mutex_enqueue(lock, waiter);

    spin_unlock(&task->pi_lock);
    put_task_struct(task);

    // There is no owner to boost. If the requeue produced a different top waiter, that one is
    // woken to try for the lock, because an earlier release woke the previous top.
    if (!rt_mutex_owner(lock)) {
        if (prerequeue_top_waiter != rt_mutex_top_waiter(lock))
            (void)wake_up_state(rt_mutex_top_waiter(lock)->task, rt_mutex_top_waiter(lock)->wake_state);
        spin_unlock_irqrestore(&lock->wait_lock, flags);
        return 0;
    }

    // The owner cannot finish releasing while wait_lock is held and a waiter is queued, so its
    // task can still be referenced here. The reference keeps it alive once the locks are dropped.
    task = get_task_struct(rt_mutex_owner(lock));
    spin_lock(&task->pi_lock);
    // The requeued waiter now leads. Example: waiters at 20 and 30, and the second is raised to
    // 10; the node at 20 leaves the owner's pi tree and the one at 10 enters. If the waiter led
    // before, its own node is removed and reinserted with the new key.
    if (waiter == rt_mutex_top_waiter(lock)) {
        rt_mutex_dequeue_pi(task, prerequeue_top_waiter);
        waiter_clone_prio(waiter, task);
        rt_mutex_enqueue_pi(task, waiter);
        rt_mutex_adjust_prio(task);
    } else if (prerequeue_top_waiter == waiter) {
        // deboost: the next waiter now stands for this lock
        rt_mutex_dequeue_pi(task, waiter);
        waiter = rt_mutex_top_waiter(lock);
        waiter_clone_prio(waiter, task);
        rt_mutex_enqueue_pi(task, waiter);
        rt_mutex_adjust_prio(task);
    }

    next_lock = task_blocked_lock(task);
    top_waiter = rt_mutex_top_waiter(lock);
    spin_unlock(&task->pi_lock);
    spin_unlock_irqrestore(&lock->wait_lock, flags);

    if (!next_lock)
        goto out_put_task;
    // When the requeued waiter is not the top one, the owner's priority did not depend on it, so
    // there is nothing to pass on. In the deboost case waiter was replaced by the new top and the
    // walk continues.
    if (!detect_deadlock && waiter != top_waiter)
        goto out_put_task;
    goto again;

out_unlock_pi:
    spin_unlock_irqrestore(&task->pi_lock, flags);
out_put_task:
    put_task_struct(task);
    return ret;
}

// --- acquisition, queueing, removal -------------------------------------------------------

static int try_to_take_rt_mutex(rt_mutex_base *lock, task_struct *task, rt_mutex_waiter *waiter) RT_PRIMITIVE
{
    // Called with wait_lock held; returns 1 with the lock taken, else 0. A failed attempt leaves
    // the flag set, and fixup_rt_mutex_waiters removes it later if nobody is queued.
    mark_rt_mutex_waiters(lock);
    if (rt_mutex_owner(lock))
        return 0;

    if (waiter) {
        rt_mutex_waiter *top_waiter = rt_mutex_top_waiter(lock);
        // A released lock is not reserved for the top waiter: a queued waiter that is strictly
        // more important may take it too. The winner leaves the tree, as an owner must not be its
        // own waiter.
        if (waiter == top_waiter || rt_mutex_steal(waiter, top_waiter))
            rt_mutex_dequeue(lock, waiter);
        else
            return 0;
    } else {
        if (rt_mutex_has_waiters(lock)) {
            // A task that is not queued has no node to compare, so a temporary one carries its
            // priority into the steal test.
            rt_mutex_waiter probe = {};
            probe.tree.prio = __waiter_prio(task);
            probe.tree.deadline = task->dl.deadline;
            if (!rt_mutex_steal(&probe, rt_mutex_top_waiter(lock)))
                return 0;
        } else {
            // Nobody is queued and the task itself was not waiting, so there is no PI state to
            // update.
            goto takeit;
        }
    }

    spin_lock(&task->pi_lock);
    // The new owner is no longer blocked and inherits from the remaining waiters through the top
    // one. Its priority needs no adjustment, because it was chosen ahead of that waiter.
    task->pi_blocked_on = nullptr;
    if (rt_mutex_has_waiters(lock))
        rt_mutex_enqueue_pi(task, rt_mutex_top_waiter(lock));
    spin_unlock(&task->pi_lock);

takeit:
    rt_mutex_set_owner(lock, task);
    return 1;
}

static int task_blocks_on_rt_mutex(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task,
                                   int chwalk) RT_PRIMITIVE
{
    task_struct *owner = rt_mutex_owner(lock);
    rt_mutex_waiter *top_waiter = waiter;
    rt_mutex_base *next_lock;
    int chain_walk = 0, res;

    // Locking a mutex the task already owns. waiter->task is still null at this point, so the
    // later remove_waiter returns without touching any tree.
    if (owner == task)
        return -EDEADLK;

    spin_lock(&task->pi_lock);
    waiter->task = task;
    waiter->lock = lock;
    waiter_update_prio(waiter, task);
    waiter_clone_prio(waiter, task);
    // Keeps the previous top waiter for the swap in the owner's pi tree. On an empty queue it
    // stays the new waiter itself, whose unlinked node makes the removal below do nothing.
    if (rt_mutex_has_waiters(lock))
        top_waiter = rt_mutex_top_waiter(lock);
    rt_mutex_enqueue(lock, waiter);
    task->pi_blocked_on = waiter;
    spin_unlock(&task->pi_lock);

    // The lock was released but not yet taken, so there is no one to boost; the caller's wait loop
    // tries again.
    if (!owner)
        return 0;

    spin_lock(&owner->pi_lock);
    // A new top waiter replaces the old one in the owner's pi tree and may raise the owner. The
    // chain matters further just when that owner is blocked too.
    if (waiter == rt_mutex_top_waiter(lock)) {
        rt_mutex_dequeue_pi(owner, top_waiter);
        rt_mutex_enqueue_pi(owner, waiter);
        rt_mutex_adjust_prio(owner);
        if (owner->pi_blocked_on)
            chain_walk = 1;
    } else if (chwalk == RT_MUTEX_FULL_CHAINWALK) {
        // The owner's priority is unaffected, but a full walk must still check whether the chain
        // leads back to this task.
        chain_walk = 1;
    }
    next_lock = task_blocked_lock(owner);
    spin_unlock(&owner->pi_lock);

    if (!chain_walk || !next_lock)
        return 0;

    // The reference is taken while wait_lock still pins the owner, and the walk drops it. The walk
    // takes wait_locks itself, so this one is released; the lock may change hands meanwhile, and
    // callers have to look at its state afresh.
    get_task_struct(owner);
    spin_unlock_irq(&lock->wait_lock);
    res = rt_mutex_adjust_prio_chain(owner, chwalk, lock, next_lock, waiter, task);
    spin_lock_irq(&lock->wait_lock);
    return res;
}

// Hands the lock to the top waiter (wait_lock held): deboosts the current
// owner and queues the waiter's task for a wake-up.
static void mark_wakeup_next_waiter(wake_q_head *wqh, rt_mutex_base *lock) RT_PRIMITIVE
{
    spin_lock(&current->pi_lock);
    rt_mutex_waiter *waiter = rt_mutex_top_waiter(lock);
    // The waiter leaves just the releaser's pi tree. It stays in lock->waiters until its own
    // try_to_take_rt_mutex succeeds, so a strictly more important task can still get in first.
    rt_mutex_dequeue_pi(current, waiter);
    rt_mutex_adjust_prio(current);
    // released to the top waiter: no owner, waiters bit set
    lock->owner = (task_struct *)RT_MUTEX_HAS_WAITERS;
    wake_q_add(wqh, waiter->task);
    spin_unlock(&current->pi_lock);
}

static void remove_waiter(rt_mutex_base *lock, rt_mutex_waiter *waiter) RT_PRIMITIVE
{
    // Has to be determined before the dequeue, after which a different waiter leads the tree.
    bool is_top_waiter = (waiter == rt_mutex_top_waiter(lock));
    task_struct *owner = rt_mutex_owner(lock);
    rt_mutex_base *next_lock;

    if (!waiter->task)
        return;
    spin_lock(&waiter->task->pi_lock);
    rt_mutex_dequeue(lock, waiter);
    waiter->task->pi_blocked_on = nullptr;
    spin_unlock(&waiter->task->pi_lock);

    // The owner's pi tree holds just the top waiter of this lock, so removing another one, or any
    // from an unowned lock, leaves priorities unchanged.
    if (!owner || !is_top_waiter)
        return;

    spin_lock(&owner->pi_lock);
    // The next waiter takes the removed one's place in the owner's pi tree before the priority is
    // recomputed, so the owner drops no lower than the remaining waiters allow.
    rt_mutex_dequeue_pi(owner, waiter);
    if (rt_mutex_has_waiters(lock))
        rt_mutex_enqueue_pi(owner, rt_mutex_top_waiter(lock));
    rt_mutex_adjust_prio(owner);
    next_lock = task_blocked_lock(owner);
    spin_unlock(&owner->pi_lock);

    if (!next_lock)
        return;
    // The owner is blocked as well, so its new priority has to travel down the chain. wait_lock is
    // dropped for that walk and taken again, so the state of the lock may differ on return.
    get_task_struct(owner);
    spin_unlock_irq(&lock->wait_lock);
    (void)rt_mutex_adjust_prio_chain(owner, RT_MUTEX_MIN_CHAINWALK, lock, next_lock, nullptr,
                                     waiter->task); // a deboost cannot fail in a way the caller could act on
    spin_lock_irq(&lock->wait_lock);
}

void rt_mutex_adjust_pi(task_struct *task) RT_PRIMITIVE
{
    unsigned long flags;
    spin_lock_irqsave(&task->pi_lock, flags);
    rt_mutex_waiter *waiter = task->pi_blocked_on;
    rt_waiter_node key = {};
    key.prio = __waiter_prio(task);
    key.deadline = task->dl.deadline;
    // Nothing to do unless the task is blocked and its queued key differs from its current
    // priority. Otherwise a walk starting at the task itself requeues it and adjusts the owners
    // behind it.
    if (!waiter || rt_waiter_node_equal(&waiter->tree, &key)) {
        spin_unlock_irqrestore(&task->pi_lock, flags);
        return;
    }
    rt_mutex_base *next_lock = waiter->lock;
    spin_unlock_irqrestore(&task->pi_lock, flags);
    get_task_struct(task);
    (void)rt_mutex_adjust_prio_chain(task, RT_MUTEX_MIN_CHAINWALK, nullptr, next_lock, nullptr,
                                     task); // a priority change has nobody to report to
}

// --- slow paths -------------------------------------------------------------------------------

// Spins while the top waiter's lock owner runs; true: try again at once.
static bool rtmutex_spin_on_owner(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *owner)
{
    bool res = true;
    // The owner may exit while it is being watched; the RCU read section keeps its task_struct
    // readable until the loop ends.
    rcu_read_lock();
    for (;;) {
        if (owner != rt_mutex_owner(lock))
            break;
        // Keeps the compiler from moving the on_cpu read ahead of the test that this task still
        // owns the lock.
        barrier();
        // Spinning pays off while the owner is running and this waiter is still first in line. In
        // the other cases false sends the caller to schedule().
        if (!READ_ONCE(owner->on_cpu) || need_resched() || !rt_mutex_has_waiters(lock) ||
            rt_mutex_top_waiter(lock) != waiter) {
            res = false;
            break;
        }
        cpu_relax();
    }
    rcu_read_unlock();
    return res;
}

static int rt_mutex_slowlock_block(rt_mutex_base *lock, unsigned int state, rt_mutex_waiter *waiter,
                                   hrtimer_sleeper *timeout = nullptr) RT_PRIMITIVE
{
    int ret = 0;
    for (;;) {
        // Entered with wait_lock held and the task state already set, and left with wait_lock
        // held. The lock attempt comes before the timeout and signal tests, so a lock that is
        // available wins over both.
        if (try_to_take_rt_mutex(lock, current, waiter))
            break;
        // The sleeper's task pointer is cleared when its timer fires, so a null pointer means the
        // time is up.
        if (timeout && !timeout->task) {
            ret = -ETIMEDOUT;
            break;
        }
        if (signal_pending_state(state, current)) {
            ret = -EINTR;
            break;
        }
        // Just the top waiter spins; the others go straight to sleep, since they are not next in
        // line.
        task_struct *owner = waiter == rt_mutex_top_waiter(lock) ? rt_mutex_owner(lock) : nullptr;
        spin_unlock_irq(&lock->wait_lock);
        if (!owner || !rtmutex_spin_on_owner(lock, waiter, owner))
            schedule();
        spin_lock_irq(&lock->wait_lock);
        // The state is set again before the next attempt. A wake-up that arrives after a failed
        // attempt then resets it to running, and schedule() returns instead of sleeping through
        // it.
        set_current_state(state);
    }
    __set_current_state(TASK_RUNNING);
    return ret;
}

static void rt_mutex_handle_deadlock(int res, int detect_deadlock, rt_mutex_waiter *w)
{
    if (res != -EDEADLK || detect_deadlock)
        return;
    WARN(1, "rtmutex deadlock detected\n");
    // a real deadlock: this task never gets the lock
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        schedule();
    }
}

static int __rt_mutex_slowlock_locked(rt_mutex_base *lock, unsigned int state) RT_PRIMITIVE
{
    // The waiter lives on this stack, so it has to be out of every tree before the function
    // returns. try_to_take_rt_mutex unlinks it on success, remove_waiter on failure.
    rt_mutex_waiter waiter;
    RB_CLEAR_NODE(&waiter.tree.entry);
    RB_CLEAR_NODE(&waiter.pi_tree.entry);
    waiter.task = nullptr;
    waiter.lock = nullptr;
    waiter.wake_state = TASK_NORMAL;

    if (try_to_take_rt_mutex(lock, current, nullptr))
        return 0;

    // Set before the waiter becomes visible in the queue, so a wake-up sent right after queueing
    // is not lost.
    set_current_state(state);
    // FIXME: the contention trace events come with the trace core.
    int ret = task_blocks_on_rt_mutex(lock, &waiter, current, RT_MUTEX_MIN_CHAINWALK);
    if (likely(!ret))
        ret = rt_mutex_slowlock_block(lock, state, &waiter);
    if (unlikely(ret)) {
        __set_current_state(TASK_RUNNING);
        remove_waiter(lock, &waiter);
        if (ret == -EDEADLK) {
            // The deadlock handler may park this task for good, which must not happen with
            // wait_lock held.
            spin_unlock_irq(&lock->wait_lock);
            rt_mutex_handle_deadlock(ret, RT_MUTEX_MIN_CHAINWALK, &waiter);
        }
    }
    fixup_rt_mutex_waiters(lock, true);
    return ret;
}

static int rt_mutex_slowlock(rt_mutex_base *lock, unsigned int state) RT_PRIMITIVE
{
    unsigned long flags;
    spin_lock_irqsave(&lock->wait_lock, flags);
    int ret = __rt_mutex_slowlock_locked(lock, state);
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    return ret;
}

static int __rt_mutex_lock(rt_mutex_base *lock, unsigned int state)
{
    (void)__cond_resched(); // whether it rescheduled does not matter
    // Succeeds if the whole word is zero, meaning neither an owner nor the waiters flag. The
    // acquire ordering pairs with the release in the unlock path.
    if (likely(owner_cmpxchg(lock, nullptr, current, __ATOMIC_ACQUIRE)))
        return 0;
    return rt_mutex_slowlock(lock, state);
}

void rt_mutex_lock(rt_mutex *lock) { (void)__rt_mutex_lock(&lock->rtmutex, TASK_UNINTERRUPTIBLE); } // cannot fail

int rt_mutex_lock_interruptible(rt_mutex *lock) { return __rt_mutex_lock(&lock->rtmutex, TASK_INTERRUPTIBLE); }

int rt_mutex_lock_killable(rt_mutex *lock) { return __rt_mutex_lock(&lock->rtmutex, TASK_KILLABLE); }

static int rt_mutex_slowtrylock(rt_mutex_base *lock) RT_PRIMITIVE
{
    unsigned long flags;
    // A peek without wait_lock spares the contention when the lock is plainly held; losing a race
    // here just makes the trylock fail.
    if (rt_mutex_owner(lock))
        return 0;
    spin_lock_irqsave(&lock->wait_lock, flags);
    int ret = try_to_take_rt_mutex(lock, current, nullptr);
    // The attempt sets the waiters flag even when it fails. With no one queued it is taken off
    // again, so the owner can still use the fast unlock.
    fixup_rt_mutex_waiters(lock, true);
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    return ret;
}

int rt_mutex_trylock(rt_mutex *lock)
{
    if (likely(owner_cmpxchg(&lock->rtmutex, nullptr, current, __ATOMIC_ACQUIRE)))
        return 1;
    return rt_mutex_slowtrylock(&lock->rtmutex);
}

static void rt_mutex_slowunlock(rt_mutex_base *lock) RT_PRIMITIVE
{
    DEFINE_WAKE_Q(wqh);
    unsigned long flags;
    spin_lock_irqsave(&lock->wait_lock, flags);
    while (!rt_mutex_has_waiters(lock)) {
        task_struct *owner = rt_mutex_owner(lock);
        // The flag has to go first so that the exchange below can match the bare owner pointer.
        // The exchange runs after wait_lock is dropped, which makes it the last access to the
        // lock: the next owner may free the memory right after.
        clear_rt_mutex_waiters(lock);
        spin_unlock_irqrestore(&lock->wait_lock, flags);
        // a waiter that queued in between makes this fail
        if (owner_cmpxchg(lock, owner, nullptr, __ATOMIC_RELEASE))
            return;
        spin_lock_irqsave(&lock->wait_lock, flags);
    }
    mark_wakeup_next_waiter(&wqh, lock);
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    // Waking after wait_lock is dropped spares the woken task from running straight into a lock
    // still held here.
    if (!wake_q_empty(&wqh))
        wake_up_q(&wqh);
}

void rt_mutex_unlock(rt_mutex *lock)
{
    if (likely(owner_cmpxchg(&lock->rtmutex, current, nullptr, __ATOMIC_RELEASE)))
        return;
    rt_mutex_slowunlock(&lock->rtmutex);
}

// --- proxy locking for priority-inheritance futexes ----------------------------------------
// A futex's kernel state owns an RT mutex on behalf of the user-space owner
// and enqueues waiters for other tasks; the futex code keeps the user word
// in step with these.

void rt_mutex_init_waiter(rt_mutex_waiter *waiter)
{
    // Unlinked nodes and a null task tell the removal functions that the waiter was never queued,
    // so a waiter must pass through here before its first use.
    RB_CLEAR_NODE(&waiter->tree.entry);
    RB_CLEAR_NODE(&waiter->pi_tree.entry);
    waiter->task = nullptr;
    waiter->lock = nullptr;
    waiter->wake_state = TASK_NORMAL;
}

task_struct *rt_mutex_base_owner(rt_mutex_base *lock) { return rt_mutex_owner(lock); }

void rt_mutex_init_proxy_locked(rt_mutex_base *lock, task_struct *proxy_owner) RT_PRIMITIVE
{
    rt_mutex_base_init(lock);
    // Makes another task the owner without that task taking part. No exchange against an old owner
    // is done, so the lock must not be reachable by others yet.
    rt_mutex_set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(rt_mutex_base *lock) RT_PRIMITIVE
{
    // No one is woken here, so waiters still queued would be left sleeping without an owner to
    // release them.
    WARN_ON_ONCE(rt_mutex_has_waiters(lock));
    rt_mutex_clear_owner(lock);
}

int __rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task) RT_PRIMITIVE
{
    // Called with wait_lock held. Returns 1 if the task got the lock at once, 0 if it is queued,
    // and a negative error otherwise; after an error the waiter may still be queued, and its
    // removal is left to the caller.
    if (try_to_take_rt_mutex(lock, task, nullptr))
        return 1;
    int ret = task_blocks_on_rt_mutex(lock, waiter, task, RT_MUTEX_FULL_CHAINWALK);
    // the owner may have released the lock during the chain walk that
    // reported a deadlock: the waiter is queued and will get it
    if (ret && !rt_mutex_owner(lock))
        return 0;
    return ret;
}

int rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task) RT_PRIMITIVE
{
    spin_lock_irq(&lock->wait_lock);
    int ret = __rt_mutex_start_proxy_lock(lock, waiter, task);
    // Zero and one are both successes, so just a negative result takes the waiter out again.
    if (unlikely(ret < 0))
        remove_waiter(lock, waiter);
    spin_unlock_irq(&lock->wait_lock);
    return ret;
}

int rt_mutex_wait_proxy_lock(rt_mutex_base *lock, hrtimer_sleeper *to, rt_mutex_waiter *waiter) RT_PRIMITIVE
{
    spin_lock_irq(&lock->wait_lock);
    set_current_state(TASK_INTERRUPTIBLE);
    int ret = rt_mutex_slowlock_block(lock, TASK_INTERRUPTIBLE, waiter, to);
    // a failed wait leaves the waiter queued: the cleanup removes it
    fixup_rt_mutex_waiters(lock, true);
    spin_unlock_irq(&lock->wait_lock);
    return ret;
}

bool rt_mutex_cleanup_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter) RT_PRIMITIVE
{
    bool cleanup = false;
    spin_lock_irq(&lock->wait_lock);
    // the lock may have been handed over after the wait gave up
    (void)try_to_take_rt_mutex(lock, current, waiter); // the owner test below decides
    // True tells the caller that the wait really failed and the waiter is gone. False means
    // current owns the lock after all, and the caller has to treat it as acquired despite the
    // earlier error.
    if (rt_mutex_owner(lock) != current) {
        remove_waiter(lock, waiter);
        cleanup = true;
    }
    fixup_rt_mutex_waiters(lock, false);
    spin_unlock_irq(&lock->wait_lock);
    return cleanup;
}

int __rt_mutex_futex_trylock(rt_mutex_base *lock) RT_PRIMITIVE { return try_to_take_rt_mutex(lock, current, nullptr); }

int rt_mutex_futex_trylock(rt_mutex_base *lock) RT_PRIMITIVE { return rt_mutex_slowtrylock(lock); }

bool __rt_mutex_futex_unlock(rt_mutex_base *lock, wake_q_head *wqh) RT_PRIMITIVE
{
    if (!rt_mutex_has_waiters(lock)) {
        lock->owner = nullptr;
        return false;
    }
    // Just queues the wake-up. A true result obliges the caller to run wake_up_q once wait_lock
    // has been dropped, as rt_mutex_futex_unlock does.
    mark_wakeup_next_waiter(wqh, lock);
    return true;
}

void rt_mutex_futex_unlock(rt_mutex_base *lock) RT_PRIMITIVE
{
    DEFINE_WAKE_Q(wqh);
    unsigned long flags;
    spin_lock_irqsave(&lock->wait_lock, flags);
    bool postunlock = __rt_mutex_futex_unlock(lock, &wqh);
    spin_unlock_irqrestore(&lock->wait_lock, flags);
    if (postunlock)
        wake_up_q(&wqh);
}

task_struct *rt_mutex_next_owner(rt_mutex_base *lock) RT_PRIMITIVE
{
    if (!rt_mutex_has_waiters(lock))
        return nullptr;
    // Names the task that is first in line, not a certain next owner: a strictly more important
    // task can still take the lock before it.
    return rt_mutex_top_waiter(lock)->task;
}
