// Namespace sets: made at fork (shared unless a new namespace is asked
// for), switched and dropped at exit.
#include <ovrel/nsproxy.h>
#include <ovrel/mnt_namespace.h>
#include <ovrel/utsname.h>
#include <ovrel/pid.h>
#include <ovrel/pid_namespace.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/cred.h>
#include <ovrel/capability.h>
#include <ovrel/slab.h>
#include <ovrel/err.h>
#include <ovrel/init.h>

static_assert(CLONE_NEW_NAMESPACES_MASK ==
              (CLONE_NEW_MOUNT | CLONE_NEW_UTS | CLONE_NEW_IPC | CLONE_NEW_PID | CLONE_NEW_NET |
               CLONE_NEW_CGROUP | CLONE_NEW_TIME));

static kmem_cache *nsproxy_cachep;

// The mount namespace is filled in by the boot-time mount set-up.
struct nsproxy init_nsproxy = {
    .count = {1},
    .uts_ns = &init_uts_ns,
    .ipc_ns = nullptr,
    .mnt_ns = nullptr,
    .pid_ns_for_children = &init_pid_ns,
    .net_ns = nullptr,
    .time_ns = nullptr,
    .time_ns_for_children = nullptr,
    .cgroup_ns = nullptr,
};

static nsproxy *create_nsproxy(void)
{
    nsproxy *p = (nsproxy *)kmem_cache_alloc(nsproxy_cachep, GFP_KERNEL);
    if (p)
        atomic_set(&p->count, 1);
    return p;
}

nsproxy *create_new_namespaces(unsigned long flags, task_struct *tsk, user_namespace *user_ns,
                               fs_struct *new_fs)
{
    nsproxy *old = tsk->nsproxy;
    nsproxy *n = create_nsproxy();
    if (!n)
        return (nsproxy *)ERR_PTR(-ENOMEM);
    *n = *old;
    atomic_set(&n->count, 1);

    n->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs);
    if (IS_ERR(n->mnt_ns)) {
        long err = PTR_ERR(n->mnt_ns);
        kmem_cache_free(nsproxy_cachep, n);
        return (nsproxy *)ERR_PTR(err);
    }
    n->uts_ns = copy_utsname(flags, user_ns, old->uts_ns);
    if (IS_ERR(n->uts_ns)) {
        long err = PTR_ERR(n->uts_ns);
        put_mnt_ns(n->mnt_ns);
        kmem_cache_free(nsproxy_cachep, n);
        return (nsproxy *)ERR_PTR(err);
    }
    // FIXME: the IPC, cgroup, network and time namespaces are copied with
    // their subsystems; until then the new set shares the old ones.
    n->pid_ns_for_children = copy_pid_ns(flags, user_ns, old->pid_ns_for_children);
    if (IS_ERR(n->pid_ns_for_children)) {
        long err = PTR_ERR(n->pid_ns_for_children);
        put_uts_ns(n->uts_ns);
        put_mnt_ns(n->mnt_ns);
        kmem_cache_free(nsproxy_cachep, n);
        return (nsproxy *)ERR_PTR(err);
    }
    return n;
}

int copy_namespaces(unsigned long flags, task_struct *tsk)
{
    nsproxy *old = tsk->nsproxy;
    if (!(flags & CLONE_NEW_NAMESPACES_MASK)) {
        // FIXME: a time namespace for children that differs from the
        // caller's own asks for a new set once time namespaces exist.
        get_nsproxy(old);
        return 0;
    }
    user_namespace *user_ns = task_cred_xxx(tsk, user_ns);
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    if ((flags & (CLONE_NEW_IPC | CLONE_SHARE_SEMUNDO)) == (CLONE_NEW_IPC | CLONE_SHARE_SEMUNDO))
        return -EINVAL;
    // the child's root and working directory move to the copies of their mounts
    nsproxy *n = create_new_namespaces(flags, tsk, user_ns, tsk->fs);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    tsk->nsproxy = n;
    return 0;
}

void free_nsproxy(nsproxy *ns)
{
    if (ns->mnt_ns)
        put_mnt_ns(ns->mnt_ns);
    if (ns->uts_ns)
        put_uts_ns(ns->uts_ns);
    if (ns->pid_ns_for_children)
        put_pid_ns(ns->pid_ns_for_children);
    kmem_cache_free(nsproxy_cachep, ns);
}

int unshare_nsproxy_namespaces(unsigned long unshare_flags, nsproxy **new_nsp, cred *new_cred,
                               fs_struct *new_fs)
{
    if (!(unshare_flags & CLONE_NEW_NAMESPACES_MASK))
        return 0;
    user_namespace *user_ns = new_cred ? new_cred->user_ns : current_user_ns();
    if (!ns_capable(user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    nsproxy *n = create_new_namespaces(unshare_flags, current, user_ns,
                                       new_fs ? new_fs : current->fs);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    *new_nsp = n;
    return 0;
}

void switch_task_namespaces(task_struct *p, nsproxy *n)
{
    task_lock(p);
    nsproxy *ns = p->nsproxy;
    p->nsproxy = n;
    task_unlock(p);
    if (ns)
        put_nsproxy(ns);
}

void exit_task_namespaces(task_struct *p) { switch_task_namespaces(p, nullptr); }

void __init nsproxy_cache_init(void)
{
    nsproxy_cachep = kmem_cache_create("nsproxy", sizeof(nsproxy), alignof(nsproxy),
                                       SLAB_PANIC_ON_FAILURE, nullptr);
}
