// setns: moving the caller into the namespaces a namespace file or a pidfd
// names. Everything is built in a private work record (a copy of the
// caller's set, its credentials and root record) by the namespaces'
// install operations and committed only when all of them succeeded.
#include <ovrel/nsproxy.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/fs_struct.h>
#include <ovrel/mnt_namespace.h>
#include <ovrel/pid_namespace.h>
#include <ovrel/pidfd.h>
#include <ovrel/proc_ns.h>
#include <ovrel/ptrace.h>
#include <ovrel/sched.h>
#include <ovrel/sched/task.h>
#include <ovrel/syscalls.h>
#include <ovrel/user_namespace.h>
#include <ovrel/utsname.h>

// ---- the UTS kind ----

static inline uts_namespace *to_uts_ns(ns_common *ns) { return container_of(ns, uts_namespace, ns); }

static ns_common *utsns_get(task_struct *task)
{
    uts_namespace *ns = nullptr;
    task_lock(task);
    if (task->nsproxy) {
        ns = task->nsproxy->uts_ns;
        get_uts_ns(ns);
    }
    task_unlock(task);
    return ns ? &ns->ns : nullptr;
}

static void utsns_put(ns_common *ns) { put_uts_ns(to_uts_ns(ns)); }

static int utsns_install(nsset *nsset, ns_common *new_ns)
{
    uts_namespace *ns = to_uts_ns(new_ns);
    if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(nsset->cred->user_ns, CAP_SYS_ADMIN))
        return -EPERM;
    get_uts_ns(ns);
    put_uts_ns(nsset->nsproxy->uts_ns);
    nsset->nsproxy->uts_ns = ns;
    return 0;
}

static user_namespace *utsns_owner(ns_common *ns) { return to_uts_ns(ns)->user_ns; }

const proc_ns_operations utsns_operations = {
    .name = "uts",
    .real_ns_name = nullptr,
    .type = CLONE_NEW_UTS,
    .get = utsns_get,
    .put = utsns_put,
    .install = utsns_install,
    .owner = utsns_owner,
    .get_parent = nullptr,
};

// ---- the work record ----

// The namespace flags a pidfd may ask for.
#define SETNS_PIDFD_FLAGS                                                                              \
    (CLONE_NEW_MOUNT | CLONE_NEW_CGROUP | CLONE_NEW_UTS | CLONE_NEW_IPC | CLONE_NEW_USER | CLONE_NEW_PID | \
     CLONE_NEW_NET | CLONE_NEW_TIME)
static_assert((~SETNS_PIDFD_FLAGS & 0xffffffffULL) == 0x81fdff7fULL);

// The prepared credentials (a private copy with CLONE_NEW_USER).
static inline cred *nsset_cred(nsset *s) { return (cred *)s->cred; }

static void put_nsset(nsset *nsset)
{
    unsigned int flags = nsset->flags;
    if ((flags & CLONE_NEW_USER) && nsset->cred)
        put_cred(nsset_cred(nsset));
    // only a copy of the root record is ours to drop
    if (nsset->fs && (flags & CLONE_NEW_MOUNT) && (flags & ~CLONE_NEW_MOUNT))
        free_fs_struct(nsset->fs);
    if (nsset->nsproxy)
        free_nsproxy(nsset->nsproxy);
}

static int prepare_nsset(unsigned int flags, nsset *nsset)
{
    task_struct *me = current;
    nsset->nsproxy = create_new_namespaces(0, me, current_user_ns(), me->fs);
    if (IS_ERR(nsset->nsproxy)) {
        int err = (int)PTR_ERR(nsset->nsproxy);
        nsset->nsproxy = nullptr;
        return err;
    }
    if (flags & CLONE_NEW_USER)
        nsset->cred = prepare_creds();
    else
        nsset->cred = current_cred();
    if (!nsset->cred)
        goto out;
    // only the mount namespace: the caller's own root record; with others a
    // copy, so that a later failure leaves the caller's untouched
    if (flags == CLONE_NEW_MOUNT)
        nsset->fs = me->fs;
    else if (flags & CLONE_NEW_MOUNT)
        nsset->fs = copy_fs_struct(me->fs);
    if (!nsset->fs && (flags & CLONE_NEW_MOUNT))
        goto out;
    return 0;
out:
    put_nsset(nsset);
    nsset->nsproxy = nullptr;
    return -ENOMEM;
}

static inline int validate_ns(nsset *nsset, ns_common *ns)
{
    // FIXME: the mount, IPC, network, cgroup, time and user kinds install
    // with their namespace files once those have install operations.
    if (!ns->ops->install)
        return -EINVAL;
    return ns->ops->install(nsset, ns);
}

// Installs the namespaces of the pidfd's process, kind by kind in a fixed
// order, stopping at the first error.
static int validate_nsset(nsset *nsset, pid *p)
{
    unsigned int flags = nsset->flags;
    task_struct *tsk = get_pid_task(p, PIDTYPE_PID);
    if (!tsk)
        return -ESRCH;
    if (!ptrace_may_access(tsk, PTRACE_MODE_READ_REALCREDS)) {
        put_task_struct(tsk);
        return -EPERM;
    }
    task_lock(tsk);
    nsproxy *nsp = tsk->nsproxy;
    if (nsp)
        get_nsproxy(nsp);
    task_unlock(tsk);
    if (!nsp) {
        put_task_struct(tsk);
        return -ESRCH;
    }
    pid_namespace *pid_ns = nullptr;
    int ret = 0;
    if (flags & CLONE_NEW_PID) {
        pid_ns = task_active_pid_ns(tsk);
        if (unlikely(!pid_ns))
            ret = -ESRCH;
        else
            (void)get_pid_ns(pid_ns);
    }
    if (!ret && (flags & CLONE_NEW_USER)) {
        // FIXME: joining another user namespace comes with its install
        // operation; joining one's own never grants anything.
        ret = -EINVAL;
    }
    if (!ret && (flags & CLONE_NEW_MOUNT) && nsp->mnt_ns != current->nsproxy->mnt_ns) {
        // FIXME: entering another mount namespace comes with its install
        // operation.
        ret = -EINVAL;
    }
    if (!ret && (flags & CLONE_NEW_UTS))
        ret = validate_ns(nsset, &nsp->uts_ns->ns);
    // the IPC, cgroup, network and time kinds have a single instance
    // FIXME: installed here once they can be created.
    if (!ret && (flags & CLONE_NEW_PID))
        ret = pidns_operations.install(nsset, &pid_ns->ns);
    if (pid_ns)
        put_pid_ns(pid_ns);
    put_nsproxy(nsp);
    put_task_struct(tsk);
    return ret;
}

static void commit_nsset(nsset *nsset)
{
    unsigned int flags = nsset->flags;
    task_struct *me = current;
    if (flags & CLONE_NEW_USER) {
        (void)commit_creds(nsset_cred(nsset)); // the caller's own prepared copy
        nsset->cred = nullptr;
    }
    // a copied root record becomes the caller's root and working directory
    if ((flags & CLONE_NEW_MOUNT) && (flags & ~CLONE_NEW_MOUNT)) {
        set_fs_root(me->fs, &nsset->fs->root);
        set_fs_pwd(me->fs, &nsset->fs->pwd);
    }
    // FIXME: System V semaphore undo state is dropped (CLONE_NEW_IPC) and
    // the clocks switched (CLONE_NEW_TIME) once those exist.
    switch_task_namespaces(me, nsset->nsproxy);
    nsset->nsproxy = nullptr;
    // FIXME: performance events are told of the change here.
}

SYSCALL_DEFINE2(setns, int, fd, int, flags)
{
    ::fd f = fdget((unsigned int)fd);
    if (fd_empty(f))
        return -EBADF;
    file *file = fd_file(f);
    ns_common *ns = nullptr;
    pid *p = nullptr;
    nsset nsset = {};
    int err;
    if (proc_ns_file(file)) {
        // a namespace file's inode carries its namespace
        ns = (ns_common *)file_inode(file)->i_private;
        if (flags && ns->ops->type != flags) {
            err = -EINVAL;
            goto out;
        }
        flags = ns->ops->type;
    } else if (!IS_ERR(pidfd_pid(file))) {
        p = pidfd_pid(file);
        if (!flags || (flags & ~SETNS_PIDFD_FLAGS)) {
            err = -EINVAL;
            goto out;
        }
    } else {
        err = -EINVAL;
        goto out;
    }
    nsset.flags = (unsigned int)flags;
    err = prepare_nsset((unsigned int)flags, &nsset);
    if (err)
        goto out;
    err = ns ? validate_ns(&nsset, ns) : validate_nsset(&nsset, p);
    if (!err)
        commit_nsset(&nsset);
    put_nsset(&nsset);
out:
    fdput(f);
    return err;
}
