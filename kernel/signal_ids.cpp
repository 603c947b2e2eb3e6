// What signals need of credentials, per-user counts and pid namespaces: the
// sender's identities as the receiver sees them, the kill permission by
// user ids, and the per-user pending-signal count.
#include <ovrel/atomic.h>
#include "signal_internal.h"

// FIXME: charged to the target's user record (its pending-signals count in
// the user counts) once credentials exist; one count for everybody until then.
static atomic_long_t sig_pending_count;

long sig_ucounts_charge(task_struct *t, bool override_rlimit, ucounts **uc)
{
    *uc = (ucounts *)&sig_pending_count;
    return atomic_long_inc_return(&sig_pending_count);
}

void sig_ucounts_uncharge(ucounts *uc)
{
    if (uc)
        atomic_long_dec(&sig_pending_count);
}

// FIXME: pid namespaces: one namespace, so the sender is always visible.
pid_t sig_sender_tgid_in(task_struct *target) { return current->tgid; }

// FIXME: user ids come with credentials; everybody is user 0 until then.
uid_t sig_sender_uid_in(task_struct *target) { return 0; }
uid_t sig_task_uid_in(task_struct *task, task_struct *receiver) { return 0; }
uid_t sig_map_uid(uid_t uid, task_struct *target) { return uid; }
bool sig_kill_ok_by_cred(task_struct *t) { return true; }
