// The access check between tasks: whether the caller may inspect (read) or
// control (attach) another task. Proc files, cross-process memory access
// and descriptor copies all ask it before touching a task not their own.
#include <ovrel/ptrace.h>

#include <ovrel/atomic.h>
#include <ovrel/binfmts.h>
#include <ovrel/bug.h>
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/errno.h>
#include <ovrel/mm.h>
#include <ovrel/printk.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/security.h>
#include <ovrel/user_namespace.h>

// The trace capability of the caller in ns, audited unless the mode says not.
static bool ptrace_has_cap(user_namespace *ns, unsigned int mode)
{
    if (mode & PTRACE_MODE_NOAUDIT)
        return ns_capable_noaudit(ns, CAP_SYS_PTRACE);
    return ns_capable(ns, CAP_SYS_PTRACE);
}

int __ptrace_may_access(task_struct *task, unsigned int mode)
{
    // Which of the caller's ids count must be said: guessing either one
    // would open the check to the wrong credentials.
    if (!(mode & PTRACE_MODE_FSCREDS) == !(mode & PTRACE_MODE_REALCREDS)) {
        WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
        return -EPERM;
    }
    if (same_thread_group(task, current))
        return 0;

    rcu_read_lock();
    const cred *c = current_cred();
    kuid_t caller_uid;
    kgid_t caller_gid;
    if (mode & PTRACE_MODE_FSCREDS) {
        caller_uid = c->fsuid;
        caller_gid = c->fsgid;
    } else {
        caller_uid = c->uid;
        caller_gid = c->gid;
    }
    const cred *tcred = __task_cred(task);
    bool same_ids = uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) &&
                    uid_eq(caller_uid, tcred->uid) && gid_eq(caller_gid, tcred->egid) &&
                    gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid);
    if (!same_ids && !ptrace_has_cap(tcred->user_ns, mode)) {
        rcu_read_unlock();
        return -EPERM;
    }
    rcu_read_unlock();

    // Pairs with exec publishing the new address space and its dumpability.
    smp_rmb();
    mm_struct *mm = task->mm;
    if (mm) {
        if (get_dumpable(mm) != SUID_DUMP_USER && !ptrace_has_cap(mm->user_ns, mode))
            return -EPERM;
    } else if (!task->user_dumpable && !ptrace_has_cap(&init_user_ns, mode)) {
        return -EPERM;
    }
    return security_ptrace_access_check(task, mode);
}

bool ptrace_may_access(task_struct *task, unsigned int mode)
{
    task_lock(task);
    int err = __ptrace_may_access(task, mode);
    task_unlock(task);
    return !err;
}
