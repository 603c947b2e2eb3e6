// What signals need of credentials, per-user counts and pid namespaces: the
// sender's identities as the receiver sees them, the kill permission by
// user ids, and the per-user pending-signal count.
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/rcupdate.h>
#include <ovrel/uidgid.h>
#include <ovrel/user_namespace.h>
#include "signal_internal.h"

long sig_ucounts_charge(task_struct *t, bool override_rlimit, ucounts **uc)
{
    // The real user of the target pays for what is queued to it.
    rcu_read_lock();
    ucounts *u = __task_cred(t)->ucounts;
    long count = inc_rlimit_get_ucounts(u, UCOUNT_RLIMIT_SIGPENDING, override_rlimit);
    rcu_read_unlock();
    *uc = count > 0 ? u : nullptr;
    return count;
}

void sig_ucounts_uncharge(ucounts *uc)
{
    if (uc)
        dec_rlimit_put_ucounts(uc, UCOUNT_RLIMIT_SIGPENDING);
}

// The sender's process id as the target's pid namespace sees it; 0 from an
// ancestor namespace.
pid_t sig_sender_tgid_in(task_struct *target) { return task_tgid_nr_ns(current, task_active_pid_ns(target)); }

static user_namespace *task_user_ns(task_struct *t)
{
    rcu_read_lock();
    user_namespace *ns = __task_cred(t)->user_ns;
    rcu_read_unlock();
    return ns;
}

uid_t sig_sender_uid_in(task_struct *target)
{
    return from_kuid_munged(task_user_ns(target), current_uid());
}

uid_t sig_task_uid_in(task_struct *task, task_struct *receiver)
{
    return from_kuid_munged(task_user_ns(receiver), task_uid(task));
}

uid_t sig_map_uid(uid_t uid, task_struct *target)
{
    user_namespace *from = current_user_ns(), *to = task_user_ns(target);
    if (from == to)
        return uid;
    return from_kuid_munged(to, make_kuid(from, uid));
}

bool sig_kill_ok_by_cred(task_struct *t)
{
    const cred *c = current_cred();
    rcu_read_lock();
    const cred *tcred = __task_cred(t);
    bool ok = uid_eq(c->euid, tcred->suid) || uid_eq(c->euid, tcred->uid) || uid_eq(c->uid, tcred->suid) ||
              uid_eq(c->uid, tcred->uid);
    user_namespace *ns = tcred->user_ns;
    rcu_read_unlock();
    return ok || ns_capable(ns, CAP_KILL);
}
