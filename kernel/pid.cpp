// Process identifiers: allocation of pid numbers in a namespace and all its
// ancestors (cyclic, skipping the reserved low numbers after the first
// wrap, or at numbers the caller asks for), the pid records, attaching
// tasks to them and the lookups between numbers, records and tasks.
//
// Locking: pidmap_lock (interrupts disabled) guards every namespace's
// number allocator and pid_allocated; a pid's task lists change under
// task_list_lock (write) and are read under RCU.
#include <ovrel/pid.h>
#include <ovrel/pid_namespace.h>
#include <ovrel/bug.h>
#include <ovrel/capability.h>
#include <ovrel/err.h>
#include <ovrel/idr.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/rculist.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/slab.h>

#include "pid_internal.h"
#include <ovrel/sysctl.h>

// Numbers are reserved first and published later: alloc_pid takes one per namespace level with an
// empty IDR entry, completes the record, then points the entries at it. Tasks hang off the record
// in one list per type, and when the last list empties, __change_pid calls free_pid, which
// withdraws the numbers at once but drops the base reference only after an RCU grace period.
// Lookups therefore run under RCU, and a result kept longer needs its own reference. Namespace
// teardown relies on pid_allocated, which holds both the live count and the PIDNS_ADDING flag.
pid init_struct_pid = {
    .count = REFCOUNT_INIT(1),
    .level = 0,
    .lock = {{0}},
    .tasks = {},
    .inodes = {},
    .wait_pidfd = __WAIT_QUEUE_HEAD_INITIALIZER(init_struct_pid.wait_pidfd),
    .rcu = {},
    .numbers = {{.nr = 0, .ns = &init_pid_ns}},
};

pid_namespace init_pid_ns = {
    .idr = IDR_INIT(init_pid_ns.idr),
    .pid_allocated = PIDNS_ADDING,
    .child_reaper = &init_task,
    .pid_cachep = nullptr,
    .level = 0,
    .parent = nullptr,
    .user_ns = nullptr,
    .ns_count = REFCOUNT_INIT(2),
    // the namespace operations and the initial namespace's file number
    .ns = {.stashed = nullptr, .ops = &pidns_operations, .inum = 0xEFFFFFFCU, .count = REFCOUNT_INIT(2)},
};

int pid_max = 32768;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = 4194304;

static DEFINE_SPINLOCK(pidmap_lock);

int pid_alloc_min(unsigned int cursor) { return cursor > RESERVED_PIDS ? RESERVED_PIDS : 1; }

// With 64 CPUs a limit of 32768 becomes 65536 and the floor at least 512. With 4 CPUs, 4096 is
// below that limit, which stays; 8192 CPUs would give 8388608, cut to 4194304.
void pid_limits_for_cpus(unsigned int cpus, int *limit, int *floor)
{
    *limit = min(pid_max_max, max(*limit, (int)(1024 * cpus)));
    *floor = max(*floor, (int)(8 * cpus));
}

void __init pid_idr_init(void)
{
    pid_limits_for_cpus(nr_cpu_ids, &pid_max, &pid_max_min);
    pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);
    spin_lock_irq(&pidmap_lock);
    idr_init(&init_pid_ns.idr);
    spin_unlock_irq(&pidmap_lock);
    init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(pid), 0,
                                               SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_FAILURE, nullptr);
}

// put_pid_ns: with the namespaces themselves (pcalls, kernel/pid_namespace.cpp).

static void delayed_put_pid(rcu_head *rhp) { put_pid(container_of(rhp, pid, rcu)); }

void put_pid(pid *p)
{
    if (!p)
        return;
    if (refcount_dec_and_test(&p->count)) {
        // The cache belongs to the namespace, so ns is read before the record is freed and its
        // reference is dropped last.
        pid_namespace *ns = p->numbers[p->level].ns;
        kmem_cache_free(ns->pid_cachep, p);
        put_pid_ns(ns);
    }
}

void free_pid(pid *p)
{
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    for (unsigned int i = 0; i <= p->level; i++) {
        upid *up = p->numbers + i;
        pid_namespace *ns = up->ns;
        // A count of exactly 1 or 2 is reached only once PIDNS_ADDING is cleared, which is when
        // zap_pid_ns_processes sleeps until its init's own one or two pids are left.
        switch (--ns->pid_allocated) {
        case 2:
        case 1:
            // the namespace's init may wait for it to empty
            if (ns->child_reaper)
                wake_up_process(ns->child_reaper);
            break;
        case PIDNS_ADDING:
            // the first fork in the namespace failed
            WARN_ON(ns->child_reaper);
            // Zero also clears the flag, so later alloc_pid calls in this namespace fail with
            // -ENOMEM.
            ns->pid_allocated = 0;
            break;
        }
        (void)idr_remove(&ns->idr, up->nr);
    }
    spin_unlock_irqrestore(&pidmap_lock, flags);
    // A reader may have found the record just before its numbers were removed; the grace period
    // lets it finish or take its own reference.
    call_rcu(&p->rcu, delayed_put_pid);
}

// Whether the caller may ask for pid numbers in ns.
static bool may_set_tid(pid_namespace *ns)
{
    // FIXME: checked in ns's owning user namespace once user namespaces
    // exist; only the initial one does.
    (void)ns;
    return capable(CAP_CHECKPOINT_RESTORE) || capable(CAP_SYS_ADMIN);
}

// Returns the record with one reference, or an ERR_PTR. set_tid lists the wanted numbers from ns
// outward and may cover fewer levels than exist; the remaining outer levels get cyclic numbers.
pid *alloc_pid(pid_namespace *ns, pid_t *set_tid, size_t set_tid_size)
{
    int retval = -ENOMEM;
    unsigned int i;
    pid_namespace *tmp;

    if (set_tid_size > ns->level + 1)
        return (pid *)ERR_PTR(-EINVAL);
    pid *p = (pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
    if (!p)
        return (pid *)ERR_PTR(retval);
    p->level = ns->level;

    tmp = ns;
    // For level 2, i runs 2, 1, 0 and reads set_tid[0], [1], [2]; with a set_tid_size of 1 only
    // level 2 uses the request. The decrement sits in the condition because i is unsigned and
    // cannot go below zero.
    for (i = ns->level + 1; i-- > 0; tmp = tmp->parent) {
        int tid = 0;
        if (set_tid_size) {
            tid = set_tid[ns->level - i];
            retval = -EINVAL;
            if (tid < 1 || tid >= pid_max)
                goto out_free;
            // only the namespace's init can be asked for before it exists
            if (tid != 1 && !tmp->child_reaper)
                goto out_free;
            retval = -EPERM;
            if (!may_set_tid(tmp))
                goto out_free;
            set_tid_size--;
        }

        int nr;
        idr_preload(GFP_KERNEL);
        spin_lock_irq(&pidmap_lock);
        if (tid) {
            // reserved with an empty entry: lookups do not see it yet
            nr = idr_alloc(&tmp->idr, nullptr, tid, tid + 1, GFP_ATOMIC);
            if (nr == -ENOSPC)
                nr = -EEXIST;
        } else {
            // The minimum matters when the search wraps at pid_max. The first number after a wrap
            // is at least RESERVED_PIDS, which leaves the cursor above it, so later wraps skip the
            // low numbers too.
            int pid_min = pid_alloc_min(idr_get_cursor(&tmp->idr));
            nr = idr_alloc_cyclic(&tmp->idr, nullptr, pid_min, pid_max, GFP_ATOMIC);
            if (nr == -ENOSPC)
                nr = -EAGAIN;
        }
        spin_unlock_irq(&pidmap_lock);
        idr_preload_end();

        if (nr < 0) {
            retval = nr;
            goto out_free;
        }
        p->numbers[i].nr = nr;
        p->numbers[i].ns = tmp;
    }

    retval = -ENOMEM;
    (void)get_pid_ns(ns);
    refcount_set(&p->count, 1);
    spin_lock_init(&p->lock);
    for (int type = 0; type < PIDTYPE_MAX; ++type)
        p->tasks[type].first = nullptr;
    p->inodes.first = nullptr;
    init_waitqueue_head(&p->wait_pidfd);

    // The flag test and the publishing share one lock hold, so disable_pid_allocation either comes
    // first and this allocation fails, or comes later and finds the new pid already counted. The
    // record must be complete by now, since readers can find it as soon as idr_replace runs.
    spin_lock_irq(&pidmap_lock);
    if (!(ns->pid_allocated & PIDNS_ADDING))
        goto out_unlock;
    for (unsigned int j = 0; j <= p->level; j++) {
        upid *up = p->numbers + (p->level - j);
        (void)idr_replace(&up->ns->idr, p, up->nr);
        up->ns->pid_allocated++;
    }
    spin_unlock_irq(&pidmap_lock);
    return p;

out_unlock:
    spin_unlock_irq(&pidmap_lock);
    put_pid_ns(ns);
    i = 0; // every entry holds a number
    goto out_remove;

out_free:
    // At level 2, a failure at i = 1 leaves only numbers[2] to give back, and a failure at i = 2
    // leaves none.
    i++; // entry i failed: entries i + 1 .. level hold numbers
out_remove:
    spin_lock_irq(&pidmap_lock);
    for (unsigned int j = i; j <= p->level; j++)
        (void)idr_remove(&p->numbers[j].ns->idr, p->numbers[j].nr);
    // the namespace's very first allocation failed: the next one gets 1
    if (ns->pid_allocated == PIDNS_ADDING)
        idr_set_cursor(&ns->idr, 0);
    spin_unlock_irq(&pidmap_lock);
    kmem_cache_free(ns->pid_cachep, p);
    return (pid *)ERR_PTR(retval);
}

void disable_pid_allocation(pid_namespace *ns)
{
    spin_lock_irq(&pidmap_lock);
    ns->pid_allocated &= ~PIDNS_ADDING;
    spin_unlock_irq(&pidmap_lock);
}

// The thread's own pid is kept per task, while the other types sit in the signal record, so asking
// for those needs task->signal to be present.
static pid **task_pid_ptr(task_struct *task, enum pid_type type)
{
    return type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
}

pid *task_pid_type(task_struct *task, enum pid_type type) { return READ_ONCE(*task_pid_ptr(task, type)); }

void attach_pid(task_struct *task, enum pid_type type)
{
    pid *p = *task_pid_ptr(task, type);
    hlist_add_head_rcu(&task->pid_links[type], &p->tasks[type]);
}

static void __change_pid(task_struct *task, enum pid_type type, pid *new_pid)
{
    pid **pid_ptr = task_pid_ptr(task, type);
    pid *p = *pid_ptr;
    hlist_del_rcu(&task->pid_links[type]);
    *pid_ptr = new_pid;
    // Lists of every type are checked: a number stays taken while a process group or session still
    // uses it, even after the task that had it as its own id is gone.
    for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
        if (!hlist_empty(&p->tasks[tmp]))
            return;
    free_pid(p);
}

void detach_pid(task_struct *task, enum pid_type type) { __change_pid(task, type, nullptr); }

void change_pid(task_struct *task, enum pid_type type, pid *new_pid)
{
    __change_pid(task, type, new_pid);
    attach_pid(task, type);
}

// Each pid may have at most one task in its PIDTYPE_PID list, since only the list heads and the
// first nodes are changed.
void exchange_tids(task_struct *left, task_struct *right)
{
    pid *pid1 = left->thread_pid;
    pid *pid2 = right->thread_pid;
    hlist_head *head1 = &pid1->tasks[PIDTYPE_PID];
    hlist_head *head2 = &pid2->tasks[PIDTYPE_PID];

    // swap the single-entry thread lists of the two pids
    hlist_node *n1 = head1->first, *n2 = head2->first;
    WRITE_ONCE(head1->first, n2);
    WRITE_ONCE(head2->first, n1);
    // pprev points back at the head that holds the node, so it must follow the swap, or a later
    // unlink would write to the wrong head.
    if (n1)
        n1->pprev = &head2->first;
    if (n2)
        n2->pprev = &head1->first;
    WRITE_ONCE(left->thread_pid, pid2);
    WRITE_ONCE(right->thread_pid, pid1);
    WRITE_ONCE(left->pid, pid_nr(pid2));
    WRITE_ONCE(right->pid, pid_nr(pid1));
}

// The link is replaced in place, so the list does not pass through an empty state and free_pid is
// not triggered. Only PIDTYPE_PID needs a pointer copied, as the other types are stored in the
// signal record.
void transfer_pid(task_struct *old_task, task_struct *new_task, enum pid_type type)
{
    if (type == PIDTYPE_PID)
        new_task->thread_pid = old_task->thread_pid;
    hlist_replace_rcu(&old_task->pid_links[type], &new_task->pid_links[type]);
}

pid *find_pid_ns(int nr, pid_namespace *ns)
{
    // a reserved number whose record is still being built reads as null
    return (pid *)idr_find(&ns->idr, nr);
}

pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

pid *find_ge_pid(int nr, pid_namespace *ns)
{
    unsigned long id = nr < 0 ? 0 : (unsigned long)nr;
    return (pid *)idr_get_next_ul(&ns->idr, &id);
}

// The lookup and get_pid share one RCU section, because the base reference can be dropped once a
// grace period has passed. The caller owes a put_pid for the result.
pid *find_get_pid(int nr)
{
    rcu_read_lock();
    pid *p = get_pid(find_vpid(nr));
    rcu_read_unlock();
    return p;
}

// Gives the first task in the list without taking a reference, so the caller must hold off its
// release, through RCU or task_list_lock, while using it.
task_struct *pid_task(pid *p, enum pid_type type)
{
    if (!p)
        return nullptr;
    hlist_node *first = __atomic_load_n(&p->tasks[type].first, __ATOMIC_CONSUME);
    return first ? hlist_entry(first, task_struct, pid_links[type]) : nullptr;
}

task_struct *get_pid_task(pid *p, enum pid_type type)
{
    rcu_read_lock();
    task_struct *result = pid_task(p, type);
    if (result)
        get_task_struct(result);
    rcu_read_unlock();
    return result;
}

task_struct *find_task_by_pid_ns(pid_t nr, pid_namespace *ns) { return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID); }

task_struct *find_task_by_vpid(pid_t vnr) { return find_task_by_pid_ns(vnr, task_active_pid_ns(current)); }

task_struct *find_get_task_by_vpid(pid_t nr)
{
    rcu_read_lock();
    task_struct *task = find_task_by_vpid(nr);
    if (task)
        get_task_struct(task);
    rcu_read_unlock();
    return task;
}

pid *get_task_pid(task_struct *task, enum pid_type type)
{
    rcu_read_lock();
    pid *p = nullptr;
    // a released thread has no signal record left
    if (type == PIDTYPE_PID || READ_ONCE(task->signal))
        p = get_pid(READ_ONCE(*task_pid_ptr(task, type)));
    rcu_read_unlock();
    return p;
}

pid_namespace *task_active_pid_ns(task_struct *tsk)
{
    pid *p = READ_ONCE(tsk->thread_pid);
    return p ? p->numbers[p->level].ns : nullptr;
}

// Take a pid with numbers 500, 20 and 1 at levels 0, 1 and 2. Its own level 1 namespace gives 20;
// another namespace at level 1 fails the ns comparison and a level 3 one is too deep, so both give
// 0.
pid_t pid_nr_ns(pid *p, pid_namespace *ns)
{
    if (p && ns && ns->level <= p->level && p->numbers[ns->level].ns == ns)
        return p->numbers[ns->level].nr;
    return 0;
}

pid_t pid_vnr(pid *p) { return pid_nr_ns(p, task_active_pid_ns(current)); }

pid_t __task_pid_nr_ns(task_struct *task, enum pid_type type, pid_namespace *ns)
{
    pid_t nr = 0;
    rcu_read_lock();
    if (!ns)
        ns = task_active_pid_ns(current);
    if (type == PIDTYPE_PID || READ_ONCE(task->signal))
        nr = pid_nr_ns(READ_ONCE(*task_pid_ptr(task, type)), ns);
    rcu_read_unlock();
    return nr;
}

pid_t task_pid_vnr(task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr); }
pid_t task_tgid_vnr(task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_TGID, nullptr); }
pid_t task_pgrp_vnr(task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PGID, nullptr); }
pid_t task_session_vnr(task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_SID, nullptr); }
pid_t task_pgrp_nr(task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PGID, &init_pid_ns); }

// A dead task already unlinked from its pid reports 0 without real_parent being followed.
pid_t task_ppid_nr_ns(task_struct *tsk, pid_namespace *ns)
{
    pid_t nr = 0;
    rcu_read_lock();
    if (tsk->exit_state != EXIT_DEAD || tsk->pid_links[PIDTYPE_PID].pprev)
        nr = task_tgid_nr_ns(READ_ONCE(tsk->real_parent), ns);
    rcu_read_unlock();
    return nr;
}

// ---- sysctl: kernel.pid_max ----
static ctl_table pid_table[] = {
    {.procname = "pid_max", .data = &pid_max, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pid_max_min, .extra2 = &pid_max_max},
    {},
};

static int __init pid_sysctls_init(void)
{
    register_sysctl_init("kernel", pid_table);
    return 0;
}
late_initcall(pid_sysctls_init);
// ---- end sysctl ----
