// PID namespaces: nested numbering levels, each with its own init that
// adopts the orphans of the namespace and whose end ends the namespace;
// the reboot call inside one ends its init instead of the machine.
#include <ovrel/pid_namespace.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/mutex.h>
#include <ovrel/nsproxy.h>
#include <ovrel/proc_fs.h>
#include <ovrel/proc_ns.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/signal.h>
#include <ovrel/slab.h>
#include <ovrel/sprintf.h>
#include <ovrel/user_namespace.h>
#include <uapi/ovrel/signal.h>

static DEFINE_MUTEX(pid_caches_mutex);
// The pid records of each depth: a header plus depth + 1 numbers.
static kmem_cache *pid_cache[MAX_PID_NS_LEVEL];
static char pid_cache_names[MAX_PID_NS_LEVEL][16];

static kmem_cache *create_pid_cachep(unsigned int level)
{
    kmem_cache **pkc = &pid_cache[level - 1];
    kmem_cache *kc = READ_ONCE(*pkc);
    if (kc)
        return kc;
    mutex_lock(&pid_caches_mutex);
    if (!*pkc) {
        snprintf(pid_cache_names[level - 1], sizeof(pid_cache_names[0]), "pid_%u", level + 1);
        unsigned int len = sizeof(pid) + level * sizeof(upid);
        kc = kmem_cache_create(pid_cache_names[level - 1], len, 0, SLAB_HWCACHE_ALIGN, nullptr);
        WRITE_ONCE(*pkc, kc);
    }
    mutex_unlock(&pid_caches_mutex);
    return READ_ONCE(*pkc);
}

bool pidns_is_ancestor(pid_namespace *ns, pid_namespace *ancestor)
{
    if (!ns || !ancestor || ns->level < ancestor->level)
        return false;
    while (ns->level > ancestor->level)
        ns = ns->parent;
    return ns == ancestor;
}

static inline pid_namespace *to_pid_ns(ns_common *ns) { return container_of(ns, pid_namespace, ns); }

static pid_namespace *create_pid_namespace(user_namespace *user_ns, pid_namespace *parent_pid_ns)
{
    unsigned int level = parent_pid_ns->level + 1;
    user_namespace *parent_user = parent_pid_ns->user_ns ? parent_pid_ns->user_ns : &init_user_ns;
    if (!in_userns(parent_user, user_ns))
        return (pid_namespace *)ERR_PTR(-EINVAL);
    if (level > MAX_PID_NS_LEVEL)
        return (pid_namespace *)ERR_PTR(-ENOSPC);
    ucounts *uc = inc_ucount(user_ns, current_euid(), UCOUNT_PID_NAMESPACES);
    if (!uc)
        return (pid_namespace *)ERR_PTR(-ENOSPC);
    int err = -ENOMEM;
    pid_namespace *ns = (pid_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
    if (!ns)
        goto out_dec;
    idr_init(&ns->idr);
    ns->pid_cachep = create_pid_cachep(level);
    if (!ns->pid_cachep)
        goto out_free;
    err = proc_alloc_inum(&ns->ns.inum);
    if (err)
        goto out_free;
    ns->ns.ops = &pidns_operations;
    refcount_set(&ns->ns_count, 1);
    ns->level = level;
    ns->parent = get_pid_ns(parent_pid_ns);
    ns->user_ns = get_user_ns(user_ns);
    ns->ucounts = uc;
    ns->pid_allocated = PIDNS_ADDING;
    return ns;

out_free:
    idr_destroy(&ns->idr);
    kfree(ns);
out_dec:
    dec_ucount(uc, UCOUNT_PID_NAMESPACES);
    return (pid_namespace *)ERR_PTR(err);
}

static void delayed_free_pidns(rcu_head *p)
{
    pid_namespace *ns = container_of(p, pid_namespace, rcu);
    dec_ucount(ns->ucounts, UCOUNT_PID_NAMESPACES);
    put_user_ns(ns->user_ns);
    kfree(ns);
}

static void destroy_pid_namespace(pid_namespace *ns)
{
    proc_free_inum(ns->ns.inum);
    idr_destroy(&ns->idr);
    call_rcu(&ns->rcu, delayed_free_pidns);
}

pid_namespace *copy_pid_ns(unsigned long flags, user_namespace *user_ns, pid_namespace *old_ns)
{
    if (!(flags & CLONE_NEW_PID))
        return get_pid_ns(old_ns);
    // a new namespace for children already asked for and not yet used
    if (task_active_pid_ns(current) != old_ns)
        return (pid_namespace *)ERR_PTR(-EINVAL);
    return create_pid_namespace(user_ns, old_ns);
}

void put_pid_ns(pid_namespace *ns)
{
    while (ns && ns != &init_pid_ns) {
        pid_namespace *parent = ns->parent;
        if (!refcount_dec_and_test(&ns->ns_count))
            break;
        destroy_pid_namespace(ns);
        ns = parent;
    }
}

void zap_pid_ns_processes(pid_namespace *pid_ns) __no_thread_safety_analysis // siglock, task_list_lock
{
    task_struct *me = current;
    // the leader of a multi-threaded init, already dead, still holds its pid
    unsigned int init_pids = thread_group_leader(me) ? 1 : 2;

    disable_pid_allocation(pid_ns);

    // children that die from now on are reaped at once
    spin_lock_irq(&me->sighand->siglock);
    me->sighand->action[SIGCHLD - 1].sa_handler = SIG_IGN;
    spin_unlock_irq(&me->sighand->siglock);

    // everybody else in the namespace gets SIGKILL
    rcu_read_lock();
    read_lock(&task_list_lock);
    int nr = 2;
    for (pid *p = find_ge_pid(nr, pid_ns); p; p = find_ge_pid(nr, pid_ns)) {
        nr = pid_nr_ns(p, pid_ns) + 1;
        task_struct *task = pid_task(p, PIDTYPE_PID);
        if (task && !__fatal_signal_pending(task))
            (void)group_send_sig_info(SIGKILL, SEND_SIG_PRIV, task, PIDTYPE_TGID);
    }
    read_unlock(&task_list_lock);
    rcu_read_unlock();

    // reap the children of this init until none is left
    long rc;
    do {
        clear_tsk_thread_flag(me, TIF_SIGPENDING);
        clear_tsk_thread_flag(me, TIF_NOTIFY_SIGNAL);
        rc = kernel_wait4(-1, nullptr, __WALL, nullptr);
    } while (rc != -ECHILD);

    // processes adopted from outside the namespace are reaped by their own
    // parents; wait until only the init's pids remain (free_pid wakes us)
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (READ_ONCE(pid_ns->pid_allocated) == init_pids)
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);

    if (pid_ns->reboot)
        me->signal->group_exit_code = pid_ns->reboot;
    // FIXME: the namespace's process accounting stops here once process
    // accounting exists.
}

int reboot_pid_ns(pid_namespace *pid_ns, int cmd)
{
    if (pid_ns == &init_pid_ns)
        return 0;
    // the reboot commands' values (user ABI)
    switch ((unsigned int)cmd) {
    case 0xa1b2c3d4U: // restart with a command
    case 0x01234567U: // restart
        pid_ns->reboot = SIGHUP;
        break;
    case 0x4321fedcU: // power off
    case 0xcdef0123U: // halt
        pid_ns->reboot = SIGINT;
        break;
    default:
        return -EINVAL;
    }
    read_lock(&task_list_lock);
    (void)send_sig(SIGKILL, pid_ns->child_reaper, 1);
    read_unlock(&task_list_lock);
    do_exit(0);
}

// ---- the namespace operations ------------------------------------------------------------

static ns_common *pidns_get(task_struct *task)
{
    rcu_read_lock();
    pid_namespace *ns = task_active_pid_ns(task);
    if (ns)
        (void)get_pid_ns(ns);
    rcu_read_unlock();
    return ns ? &ns->ns : nullptr;
}

static ns_common *pidns_for_children_get(task_struct *task)
{
    pid_namespace *ns = nullptr;
    task_lock(task);
    if (task->nsproxy) {
        ns = task->nsproxy->pid_ns_for_children;
        (void)get_pid_ns(ns);
    }
    task_unlock(task);
    if (ns) {
        // a namespace whose init does not exist yet cannot be entered
        read_lock(&task_list_lock);
        if (!ns->child_reaper) {
            put_pid_ns(ns);
            ns = nullptr;
        }
        read_unlock(&task_list_lock);
    }
    return ns ? &ns->ns : nullptr;
}

static void pidns_put(ns_common *ns) { put_pid_ns(to_pid_ns(ns)); }

static int pidns_install(nsset *nsset, ns_common *ns)
{
    nsproxy *nsproxy = nsset->nsproxy;
    pid_namespace *new_ns = to_pid_ns(ns);
    pid_namespace *active = task_active_pid_ns(current);
    user_namespace *owner = new_ns->user_ns ? new_ns->user_ns : &init_user_ns;
    if (!ns_capable(owner, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    // only the caller's own namespace or one below it
    if (!pidns_is_ancestor(new_ns, active))
        return -EINVAL;
    put_pid_ns(nsproxy->pid_ns_for_children);
    nsproxy->pid_ns_for_children = get_pid_ns(new_ns);
    return 0;
}

static ns_common *pidns_get_parent(ns_common *ns)
{
    pid_namespace *active = task_active_pid_ns(current);
    pid_namespace *pid_ns = to_pid_ns(ns)->parent;
    // the caller may see only its own namespace and those below
    for (pid_namespace *p = pid_ns; p != active; p = p->parent)
        if (!p)
            return (ns_common *)ERR_PTR(-EPERM);
    return &get_pid_ns(pid_ns)->ns;
}

static user_namespace *pidns_owner(ns_common *ns)
{
    pid_namespace *p = to_pid_ns(ns);
    return p->user_ns ? p->user_ns : &init_user_ns;
}

const proc_ns_operations pidns_operations = {
    .name = "pid",
    .real_ns_name = nullptr,
    .type = CLONE_NEW_PID,
    .get = pidns_get,
    .put = pidns_put,
    .install = pidns_install,
    .owner = pidns_owner,
    .get_parent = pidns_get_parent,
};

const proc_ns_operations pidns_for_children_operations = {
    .name = "pid_for_children",
    .real_ns_name = "pid",
    .type = CLONE_NEW_PID,
    .get = pidns_for_children_get,
    .put = pidns_put,
    .install = pidns_install,
    .owner = pidns_owner,
    .get_parent = pidns_get_parent,
};
