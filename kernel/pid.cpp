// Process identifiers: allocation of pid numbers (cyclic, skipping the
// reserved low numbers after the first wrap), the pid records and the
// lookups between numbers, records and tasks.
//
// Locking: pidmap_lock (interrupts disabled) guards the number allocator;
// a pid's task lists change under tasklist_lock and are read under RCU.
// FIXME: only the initial pid namespace exists until pid namespaces do.
#include <ovrel/pid.h>
#include <ovrel/idr.h>
#include <ovrel/init.h>
#include <ovrel/kernel.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/slab.h>

pid init_struct_pid = {
    .count = REFCOUNT_INIT(1),
    .level = 0,
    .lock = {{0}},
    .tasks = {},
    .rcu = {},
    .numbers = {{.nr = 0, .ns = &init_pid_ns}},
};

pid_namespace init_pid_ns = {
    .level = 0,
    .pid_allocated = PIDNS_ADDING,
    .child_reaper = &init_task,
};

int pid_max = 32768;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = 4194304;

static DEFINE_SPINLOCK(pidmap_lock);
static idr pid_idr __guarded_by(pidmap_lock);
static kmem_cache *pid_cachep;

void __init pid_idr_init(void)
{
    unsigned int cpus = nr_cpu_ids;
    pid_max = min(pid_max_max, max(pid_max, (int)(1024 * cpus)));
    pid_max_min = max(pid_max_min, (int)(8 * cpus));
    pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);
    spin_lock_irq(&pidmap_lock);
    idr_init(&pid_idr);
    spin_unlock_irq(&pidmap_lock);
    pid_cachep = kmem_cache_create("pid", sizeof(pid), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC_ON_FAILURE,
                                   nullptr);
}

static void delayed_put_pid(rcu_head *rhp) { put_pid(container_of(rhp, pid, rcu)); }

void put_pid(pid *p)
{
    if (!p)
        return;
    if (refcount_dec_and_test(&p->count))
        kmem_cache_free(pid_cachep, p);
}

void free_pid(pid *p)
{
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    (void)idr_remove(&pid_idr, p->numbers[0].nr);
    init_pid_ns.pid_allocated--;
    spin_unlock_irqrestore(&pidmap_lock, flags);
    call_rcu(&p->rcu, delayed_put_pid);
}

pid *alloc_pid(pid_namespace *ns, pid_t *set_tid, size_t set_tid_size)
{
    if (set_tid_size > ns->level + 1)
        return (pid *)ERR_PTR(-EINVAL);
    pid *p = (pid *)kmem_cache_alloc(pid_cachep, GFP_KERNEL);
    if (!p)
        return (pid *)ERR_PTR(-ENOMEM);
    p->level = ns->level;

    refcount_set(&p->count, 1);
    spin_lock_init(&p->lock);
    for (int type = 0; type < PIDTYPE_MAX; type++)
        p->tasks[type].first = nullptr;
    p->numbers[0].ns = ns;

    // lookups take pidmap_lock too: the record is complete when they see it
    idr_preload(GFP_KERNEL);
    spin_lock_irq(&pidmap_lock);
    int nr;
    if (set_tid_size) {
        nr = set_tid[0] < 1 || set_tid[0] >= pid_max
                 ? -EINVAL
                 : idr_alloc(&pid_idr, p, set_tid[0], set_tid[0] + 1, GFP_ATOMIC);
        if (nr == -ENOSPC)
            nr = -EEXIST;
    } else {
        // after the first wrap, the low numbers stay reserved
        int pid_min = idr_get_cursor(&pid_idr) > RESERVED_PIDS ? RESERVED_PIDS : 1;
        nr = idr_alloc_cyclic(&pid_idr, p, pid_min, pid_max, GFP_ATOMIC);
        if (nr == -ENOSPC)
            nr = -EAGAIN;
    }
    if (nr >= 0 && !(ns->pid_allocated & PIDNS_ADDING)) {
        (void)idr_remove(&pid_idr, nr);
        nr = -ENOMEM;
    }
    if (nr >= 0) {
        p->numbers[0].nr = nr;
        ns->pid_allocated++;
    }
    spin_unlock_irq(&pidmap_lock);
    idr_preload_end();
    if (nr < 0) {
        kmem_cache_free(pid_cachep, p);
        return (pid *)ERR_PTR(nr);
    }
    return p;
}

void disable_pid_allocation(pid_namespace *ns)
{
    spin_lock_irq(&pidmap_lock);
    ns->pid_allocated &= ~PIDNS_ADDING;
    spin_unlock_irq(&pidmap_lock);
}

static pid **task_pid_ptr(task_struct *task, enum pid_type type)
{
    // FIXME: the group, process-group and session pids live in the signal
    // record once it exists; until then every type is the thread pid.
    return &task->thread_pid;
}

void attach_pid(task_struct *task, enum pid_type type)
{
    pid *p = *task_pid_ptr(task, type);
    hlist_add_head(&task->pid_links[type], &p->tasks[type]);
}

void detach_pid(task_struct *task, enum pid_type type)
{
    pid **pid_ptr = task_pid_ptr(task, type);
    pid *p = *pid_ptr;
    hlist_del_init(&task->pid_links[type]);
    for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
        if (!hlist_empty(&p->tasks[tmp]))
            return;
    *pid_ptr = nullptr;
    free_pid(p);
}

pid *find_pid_ns(int nr, pid_namespace *ns)
{
    unsigned long flags;
    spin_lock_irqsave(&pidmap_lock, flags);
    pid *p = (pid *)idr_find(&pid_idr, nr);
    spin_unlock_irqrestore(&pidmap_lock, flags);
    return p;
}

pid *find_vpid(int nr) { return find_pid_ns(nr, task_active_pid_ns(current)); }

pid *find_get_pid(int nr)
{
    rcu_read_lock();
    pid *p = get_pid(find_vpid(nr));
    rcu_read_unlock();
    return p;
}

task_struct *pid_task(pid *p, enum pid_type type)
{
    if (!p)
        return nullptr;
    hlist_node *first = READ_ONCE(p->tasks[type].first);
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
    pid *p = get_pid(READ_ONCE(*task_pid_ptr(task, type)));
    rcu_read_unlock();
    return p;
}

pid_namespace *task_active_pid_ns(task_struct *tsk)
{
    pid *p = tsk->thread_pid;
    return p ? p->numbers[p->level].ns : nullptr;
}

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
    nr = pid_nr_ns(READ_ONCE(*task_pid_ptr(task, type)), ns);
    rcu_read_unlock();
    return nr;
}

pid_t task_pid_vnr(task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_PID, nullptr); }
pid_t task_tgid_vnr(task_struct *tsk) { return __task_pid_nr_ns(tsk, PIDTYPE_TGID, nullptr); }
