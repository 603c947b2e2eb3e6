// The identity calls: reading and changing the real, effective, saved and
// file-system user and group ids, each change through the credential
// protocol (prepare, edit, security fix-up, commit).
#include "sys_id_rules.h"
#include <ovrel/user_namespace.h>
#include <ovrel/security.h>
#include <ovrel/resource.h>
#include <ovrel/sched/signal.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/errno.h>

// Privilege of the identity calls: the set-id capability in the caller's
// own namespace, asked as a set-id transition.
static bool ask_setid(const id_privilege *p)
{
    // ctx carries the capability number itself, not an address, so it is cast back through long
    // rather than dereferenced.
    return ns_capable_setid(current_cred()->user_ns, (int)(long)p->ctx);
}
// These two records differ just in the capability they carry. The setters pass one to the id
// rules, which can then ask for privilege without knowing whether users or groups are being
// changed.
static const id_privilege setuid_priv = {.ask = ask_setid, .ctx = (void *)(long)CAP_SETUID};
static const id_privilege setgid_priv = {.ask = ask_setid, .ctx = (void *)(long)CAP_SETGID};

// Translates an argument: INVALID for -1 (unchanged), false for an id
// without a mapping.
static bool arg_kuid(user_namespace *ns, uid_t id, kuid_t *out)
{
    *out = id == (uid_t)-1 ? INVALID_UID : make_kuid(ns, id);
    // The -1 test is repeated because INVALID_UID is itself not a valid id: without it, "leave
    // unchanged" would be reported as a failed mapping. Callers that need a real id add their own
    // uid_valid check.
    return id == (uid_t)-1 || uid_valid(*out);
}
static bool arg_kgid(user_namespace *ns, gid_t id, kgid_t *out)
{
    *out = id == (gid_t)-1 ? INVALID_GID : make_kgid(ns, id);
    return id == (gid_t)-1 || gid_valid(*out);
}

// The new real user's record.
static int set_user(cred *n)
{
    // The new record is obtained before the old one is released. If this fails, n->user still
    // holds its original reference, which the caller's abort_creds can drop normally.
    user_struct *new_user = alloc_uid(n->uid);
    if (!new_user)
        return -EAGAIN;
    free_uid(n->user);
    n->user = new_user;
    return 0;
}

// The process-limit mark: set when the new user is over its process limit
// (the next program execution then fails), cleared otherwise.
static void flag_nproc_exceeded(cred *n)
{
    // With the same count record the mark is left as it was, neither set nor cleared.
    if (n->ucounts == current_ucounts())
        return;
    if (is_rlimit_overlimit(n->ucounts, UCOUNT_RLIMIT_NPROC, rlimit(RLIMIT_NPROC)) && n->user != INIT_USER)
        current->flags |= PF_NPROC_OVER;
    else
        current->flags &= ~PF_NPROC_OVER;
}

// The common tail of the user-id setters: per-user record, security
// fix-up, user counts, commit.
static long finish_setuid(const cred *old, cred *n, int lsm_flags)
{
    long retval;
    // This function takes over n and either commits or aborts it, so callers must not touch n
    // afterwards. The per-user record follows the real uid, so a change of just the effective or
    // saved id keeps the existing one.
    if (!uid_eq(n->uid, old->uid)) {
        retval = set_user(n);
        if (retval < 0)
            goto error;
    }
    retval = security_task_fix_setuid(n, old, lsm_flags);
    if (retval < 0)
        goto error;
    // This has to come before flag_nproc_exceeded, which compares n->ucounts with the current
    // task's.
    retval = set_cred_ucounts(n);
    if (retval < 0)
        goto error;
    // The mark goes straight into current->flags, which abort_creds would not restore, so it is
    // set after the last step that can fail.
    flag_nproc_exceeded(n);
    return commit_creds(n);
error:
    abort_creds(n);
    return retval;
}

// Group counterpart of finish_setuid. It also consumes n, but has no per-user record or counts to
// update, so the security hook is the one step that can fail before the commit.
static long finish_setgid(const cred *old, cred *n, int lsm_flags)
{
    long retval = security_task_fix_setgid(n, old, lsm_flags);
    if (retval < 0) {
        abort_creds(n);
        return retval;
    }
    return commit_creds(n);
}

long __sys_setuid(uid_t uid)
{
    user_namespace *ns = current_user_ns();
    kuid_t kuid;
    // arg_kuid accepts -1 and yields INVALID_UID, so the second test is what turns setuid(-1) into
    // -EINVAL. This call has no "unchanged" argument.
    if (!arg_kuid(ns, uid, &kuid) || !uid_valid(kuid))
        return -EINVAL;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    // The rules write the permitted ids into n and leave old alone; a nonzero result means
    // refusal, and dropping n then leaves the task's identity untouched.
    if (id_rules_setuid(old, n, kuid, &setuid_priv)) {
        abort_creds(n);
        return -EPERM;
    }
    return finish_setuid(old, n, LSM_SETID_ID);
}

// Either argument may be -1 to keep that id: setreuid(-1, 1000) passes INVALID_UID as the real id
// and the mapping of 1000 as the effective one. Both are translated before anything is allocated,
// so a bad id needs no cleanup.
long __sys_setreuid(uid_t ruid, uid_t euid)
{
    user_namespace *ns = current_user_ns();
    kuid_t kruid, keuid;
    if (!arg_kuid(ns, ruid, &kruid) || !arg_kuid(ns, euid, &keuid))
        return -EINVAL;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    if (id_rules_setreuid(old, n, kruid, keuid, &setuid_priv)) {
        abort_creds(n);
        return -EPERM;
    }
    return finish_setuid(old, n, LSM_SETID_RE);
}

long __sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
    user_namespace *ns = current_user_ns();
    kuid_t kruid, keuid, ksuid;
    if (!arg_kuid(ns, ruid, &kruid) || !arg_kuid(ns, euid, &keuid) || !arg_kuid(ns, suid, &ksuid))
        return -EINVAL;
    const cred *old = current_cred();
    // A request that changes nothing succeeds here, before a credential copy is allocated and
    // before the privilege rules or the security hook are consulted.
    if (id_setresuid_is_noop(old, kruid, keuid, ksuid))
        return 0;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    if (id_rules_setresuid(old, n, kruid, keuid, ksuid, &setuid_priv)) {
        abort_creds(n);
        return -EPERM;
    }
    return finish_setuid(old, n, LSM_SETID_RES);
}

// Returns the previous file-system uid on success and on failure alike, so the result does not
// tell them apart. With fsuid 1000, a refused setfsuid(0) returns 1000; a following setfsuid(-1)
// fails the validity test, changes nothing and returns 1000 again, showing that the first call had
// no effect.
long __sys_setfsuid(uid_t uid)
{
    const cred *old = current_cred();
    uid_t old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
    kuid_t kuid;
    if (!arg_kuid(old->user_ns, uid, &kuid) || !uid_valid(kuid))
        return old_fsuid;
    cred *n = prepare_creds();
    if (!n)
        return old_fsuid;
    if (id_setfsuid_allowed(old, kuid, &setuid_priv)) {
        n->fsuid = kuid;
        // The hook is called directly instead of through finish_setuid, because the real uid stays
        // the same and the user record and counts need no update.
        if (security_task_fix_setuid(n, old, LSM_SETID_FS) == 0) {
            (void)commit_creds(n); // always 0
            return old_fsuid;
        }
    }
    // Reached both when the rules refuse and when the security hook does.
    abort_creds(n);
    return old_fsuid;
}

long __sys_setgid(gid_t gid)
{
    user_namespace *ns = current_user_ns();
    kgid_t kgid;
    if (!arg_kgid(ns, gid, &kgid) || !gid_valid(kgid))
        return -EINVAL;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    // Passing setgid_priv makes the privilege question about CAP_SETGID, so CAP_SETUID does not
    // help here.
    if (id_rules_setgid(old, n, kgid, &setgid_priv)) {
        abort_creds(n);
        return -EPERM;
    }
    return finish_setgid(old, n, LSM_SETID_ID);
}

long __sys_setregid(gid_t rgid, gid_t egid)
{
    user_namespace *ns = current_user_ns();
    kgid_t krgid, kegid;
    if (!arg_kgid(ns, rgid, &krgid) || !arg_kgid(ns, egid, &kegid))
        return -EINVAL;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    const cred *old = current_cred();
    if (id_rules_setregid(old, n, krgid, kegid, &setgid_priv)) {
        abort_creds(n);
        return -EPERM;
    }
    return finish_setgid(old, n, LSM_SETID_RE);
}

long __sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
    user_namespace *ns = current_user_ns();
    kgid_t krgid, kegid, ksgid;
    if (!arg_kgid(ns, rgid, &krgid) || !arg_kgid(ns, egid, &kegid) || !arg_kgid(ns, sgid, &ksgid))
        return -EINVAL;
    const cred *old = current_cred();
    // As in __sys_setresuid, an unchanged request returns before any allocation or privilege
    // check.
    if (id_setresgid_is_noop(old, krgid, kegid, ksgid))
        return 0;
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    if (id_rules_setresgid(old, n, krgid, kegid, ksgid, &setgid_priv)) {
        abort_creds(n);
        return -EPERM;
    }
    return finish_setgid(old, n, LSM_SETID_RES);
}

// Follows the __sys_setfsuid convention: the old file-system gid comes back whatever the outcome,
// even when the id is unmapped or memory runs out.
long __sys_setfsgid(gid_t gid)
{
    const cred *old = current_cred();
    gid_t old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
    kgid_t kgid;
    if (!arg_kgid(old->user_ns, gid, &kgid) || !gid_valid(kgid))
        return old_fsgid;
    cred *n = prepare_creds();
    if (!n)
        return old_fsgid;
    if (id_setfsgid_allowed(old, kgid, &setgid_priv)) {
        n->fsgid = kgid;
        if (security_task_fix_setgid(n, old, LSM_SETID_FS) == 0) {
            (void)commit_creds(n); // always 0
            return old_fsgid;
        }
    }
    abort_creds(n);
    return old_fsgid;
}

SYSCALL_DEFINE1(setuid, uid_t, uid) { return __sys_setuid(uid); }
SYSCALL_DEFINE2(setreuid, uid_t, ruid, uid_t, euid) { return __sys_setreuid(ruid, euid); }
SYSCALL_DEFINE3(setresuid, uid_t, ruid, uid_t, euid, uid_t, suid) { return __sys_setresuid(ruid, euid, suid); }
SYSCALL_DEFINE1(setfsuid, uid_t, uid) { return __sys_setfsuid(uid); }
SYSCALL_DEFINE1(setgid, gid_t, gid) { return __sys_setgid(gid); }
SYSCALL_DEFINE2(setregid, gid_t, rgid, gid_t, egid) { return __sys_setregid(rgid, egid); }
SYSCALL_DEFINE3(setresgid, gid_t, rgid, gid_t, egid, gid_t, sgid) { return __sys_setresgid(rgid, egid, sgid); }
SYSCALL_DEFINE1(setfsgid, gid_t, gid) { return __sys_setfsgid(gid); }

SYSCALL_DEFINE3(getresuid, uid_t __user *, ruidp, uid_t __user *, euidp, uid_t __user *, suidp)
{
    const cred *c = current_cred();
    uid_t ruid = from_kuid_munged(c->user_ns, c->uid);
    uid_t euid = from_kuid_munged(c->user_ns, c->euid);
    uid_t suid = from_kuid_munged(c->user_ns, c->suid);
    // The writes stop at the first fault, so a bad euidp gives -EFAULT with the real id already
    // stored through ruidp.
    if (put_user(ruid, ruidp) || put_user(euid, euidp) || put_user(suid, suidp))
        return -EFAULT;
    return 0;
}

SYSCALL_DEFINE3(getresgid, gid_t __user *, rgidp, gid_t __user *, egidp, gid_t __user *, sgidp)
{
    const cred *c = current_cred();
    gid_t rgid = from_kgid_munged(c->user_ns, c->gid);
    gid_t egid = from_kgid_munged(c->user_ns, c->egid);
    gid_t sgid = from_kgid_munged(c->user_ns, c->sgid);
    if (put_user(rgid, rgidp) || put_user(egid, egidp) || put_user(sgid, sgidp))
        return -EFAULT;
    return 0;
}

// The readers translate into the caller's namespace (overflow id when unmapped).
SYSCALL_DEFINE0(getuid) { return from_kuid_munged(current_user_ns(), current_uid()); }
// The id is the return value itself, so an unmapped one must still come out as an ordinary number;
// the munged translation avoids a -1 that would look like an error.
SYSCALL_DEFINE0(geteuid) { return from_kuid_munged(current_user_ns(), current_euid()); }
SYSCALL_DEFINE0(getgid) { return from_kgid_munged(current_user_ns(), current_gid()); }
SYSCALL_DEFINE0(getegid) { return from_kgid_munged(current_user_ns(), current_egid()); }
