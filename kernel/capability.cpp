// Capabilities: the in-kernel "may this task do that" questions, the
// capability module's defaults behind them, and the capget/capset calls.
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/user_namespace.h>
#include <ovrel/security.h>
#include <ovrel/syscalls.h>
#include <ovrel/uaccess.h>
#include <ovrel/pid.h>
#include <ovrel/printk.h>
#include <ovrel/panic.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>

// ---- the capability module's defaults ----

int cap_capable(const cred *c, user_namespace *targ_ns, int cap, unsigned int opts)
{
    // Each turn either decides or climbs one parent, and the level test stops the climb at the
    // depth of the credentials' own namespace. With credentials at level 1 and a target at level
    // 3, levels 3 and 2 are passed unless the owner test grants at level 2. At level 1 the walk
    // meets the same namespace and tests the effective set, or meets a sibling and refuses.
    user_namespace *ns = targ_ns;
    // walk from the target namespace towards the credentials' own
    for (;;) {
        if (ns == c->user_ns)
            return cap_raised(c->cap_effective, cap) ? 0 : -EPERM;
        // a namespace not below the credentials' own grants nothing
        if (ns->level <= c->user_ns->level)
            return -EPERM;
        // the owner of a child namespace holds every capability in it
        if (ns->parent == c->user_ns && uid_eq(ns->owner, c->euid))
            return 0;
        // A capability held in a parent namespace also counts in its children, so the same
        // question is put one level up.
        ns = ns->parent;
    }
}

int cap_capget(const task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted)
{
    rcu_read_lock();
    // The pointer is fetched once, so the three sets come from the same credentials even if the
    // target commits new ones meanwhile. The read lock keeps that structure alive while it is
    // copied.
    const cred *c = __task_cred(target);
    *effective = c->cap_effective;
    *inheritable = c->cap_inheritable;
    *permitted = c->cap_permitted;
    rcu_read_unlock();
    return 0;
}

// Tests the requested sets against the old credentials and writes to n only after every test has
// passed, so a refusal leaves n as it was.
int cap_capset(cred *n, const cred *old, const kernel_cap_t *effective, const kernel_cap_t *inheritable,
               const kernel_cap_t *permitted)
{
    // inheritable capabilities come from what the caller holds, unless it
    // may set any capability
    if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)) &&
        !ns_capable(current_user_ns(), CAP_SETPCAP))
        return -EPERM;
    // This limit binds even a caller with CAP_SETPCAP: bits new to the inheritable set must be in
    // the bounding set. Bits that were already inheritable may stay.
    if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
        return -EPERM;
    // The permitted set can only shrink here; a capability given up cannot be asked for again by a
    // later call.
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    // The comparison is with the requested permitted set, not the old one. Going from permitted
    // {A, B} to {A} while still asking for effective {A, B} is refused.
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;
    n->cap_effective = *effective;
    n->cap_inheritable = *inheritable;
    n->cap_permitted = *permitted;
    // ambient capabilities stay within the new permitted and inheritable sets
    n->cap_ambient = cap_intersect(n->cap_ambient, cap_intersect(*permitted, *inheritable));
    return 0;
}

// Capabilities follow a change of the real/effective/saved user ids.
static void cap_emulate_setxuid(cred *n, const cred *old)
{
    // Root means user id 0 of the old credentials' namespace, so root inside a child namespace
    // gets the same treatment.
    kuid_t root_uid = make_kuid(old->user_ns, 0);
    // The permitted set is at risk only when the last of the three ids leaves root. A change from
    // 0/0/0 to 1000/1000/0 skips this block, keeps the permitted set and loses just the effective
    // one further down.
    if ((uid_eq(old->uid, root_uid) || uid_eq(old->euid, root_uid) || uid_eq(old->suid, root_uid)) &&
        (!uid_eq(n->uid, root_uid) && !uid_eq(n->euid, root_uid) && !uid_eq(n->suid, root_uid))) {
        // SECURE_KEEP_CAPS spares the permitted set but not the ambient one. The effective set is
        // still emptied below if the effective id was root until now.
        if (!issecure(old, SECURE_KEEP_CAPS)) {
            n->cap_permitted = CAP_EMPTY_SET;
            n->cap_effective = CAP_EMPTY_SET;
        }
        n->cap_ambient = CAP_EMPTY_SET;
    }
    if (uid_eq(old->euid, root_uid) && !uid_eq(n->euid, root_uid))
        n->cap_effective = CAP_EMPTY_SET;
    // With a root effective id in n the first block cannot have run, so the permitted set copied
    // here has not been emptied by it.
    if (!uid_eq(old->euid, root_uid) && uid_eq(n->euid, root_uid))
        n->cap_effective = n->cap_permitted;
}

// Adjusts the new credentials in place before they are committed; flags tells which kind of id
// change was made. An unknown kind gives -EINVAL and changes nothing.
int cap_task_fix_setuid(cred *n, const cred *old, int flags)
{
    switch (flags) {
    case LSM_SETID_RE:
    case LSM_SETID_ID:
    case LSM_SETID_RES:
        if (!issecure(n, SECURE_NO_SETUID_FIXUP))
            cap_emulate_setxuid(n, old);
        break;
    case LSM_SETID_FS:
        // Only the effective set is rewritten in this case. The permitted set stays whole, which
        // is what lets a later return to root raise the capabilities again.
        if (!issecure(n, SECURE_NO_SETUID_FIXUP)) {
            kuid_t root_uid = make_kuid(old->user_ns, 0);
            // the file-system capabilities follow the file-system user id
            if (uid_eq(old->fsuid, root_uid) && !uid_eq(n->fsuid, root_uid))
                n->cap_effective = cap_drop_fs_set(n->cap_effective);
            if (!uid_eq(old->fsuid, root_uid) && uid_eq(n->fsuid, root_uid))
                n->cap_effective = cap_raise_fs_set(n->cap_effective, n->cap_permitted);
        }
        break;
    default:
        return -EINVAL;
    }
    return 0;
}

// ---- the questions ----

static bool ns_capable_common(user_namespace *ns, int cap, unsigned int opts)
{
    // The number comes from kernel code, so one out of range is a programming error and ends in
    // BUG() instead of a plain refusal.
    if (unlikely(!cap_valid(cap))) {
        pr_crit("capability: capable() called with invalid cap=%u\n", cap);
        BUG();
    }
    if (security_capable(current_cred(), ns, cap, opts) == 0) {
        // A granted question leaves a mark on the task, so callers should ask only when the
        // privilege is needed. cap_capset follows this by testing the subset first and calling
        // ns_capable only if that fails.
        current->flags |= PF_USED_SUPERPRIV;
        return true;
    }
    return false;
}

bool ns_capable(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NONE); }
bool ns_capable_noaudit(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT); }
bool ns_capable_setid(user_namespace *ns, int cap) { return ns_capable_common(ns, cap, CAP_OPT_INSETID); }
// The target is the initial namespace, so under cap_capable credentials from a child namespace
// fail at once: level 0 is not above their level 1.
bool capable(int cap) { return ns_capable(&init_user_ns, cap); }

// FIXME: file_ns_capable asks with the credentials the file was opened
// with (file records come with the file layer); map writes take those
// credentials directly meanwhile.

bool has_ns_capability(task_struct *t, user_namespace *ns, int cap)
{
    // Another task may replace its credentials at any moment; the read lock keeps the fetched ones
    // valid until the check returns. Unlike ns_capable, this does not set PF_USED_SUPERPRIV.
    rcu_read_lock();
    int ret = security_capable(__task_cred(t), ns, cap, CAP_OPT_NONE);
    rcu_read_unlock();
    return ret == 0;
}
bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap)
{
    rcu_read_lock();
    int ret = security_capable(__task_cred(t), ns, cap, CAP_OPT_NOAUDIT);
    rcu_read_unlock();
    return ret == 0;
}
bool has_capability(task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }
bool has_capability_noaudit(task_struct *t, int cap) { return has_ns_capability_noaudit(t, &init_user_ns, cap); }

bool ptracer_capable(task_struct *tsk, user_namespace *ns)
{
    int ret = 0; // an unrecorded tracer: allowed
    rcu_read_lock();
    // The recorded credentials decide, not those the tracer has now. One load serves both the null
    // test and the check.
    const cred *c = rcu_dereference(tsk->ptracer_cred);
    if (c)
        ret = security_capable(c, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT);
    rcu_read_unlock();
    return ret == 0;
}

// ---- capget and capset ----

// The record count of the header's version, or -EINVAL after writing the
// preferred version back.
static int cap_validate_magic(__user_cap_header_struct __user *header, unsigned int *tocopy)
{
    u32 version;
    if (get_user(version, &header->version))
        return -EFAULT;
    switch (version) {
    case OVREL_CAPABILITY_VERSION_1:
        pr_info_once("capability: warning: `%s' uses 32-bit capabilities (legacy support in use)\n",
                     current->comm);
        *tocopy = OVREL_CAPABILITY_U32S_1;
        break;
    case OVREL_CAPABILITY_VERSION_2:
        pr_info_once("capability: warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
                     current->comm);
        *tocopy = OVREL_CAPABILITY_U32S_2;
        break;
    case OVREL_CAPABILITY_VERSION_3:
        *tocopy = OVREL_CAPABILITY_U32S_3;
        break;
    default:
        // A failed write must give -EFAULT, because capget takes -EINVAL with a null data pointer
        // as a successful probe. On either error tocopy is left unset and must not be used.
        if (put_user((u32)OVREL_CAPABILITY_VERSION_3, &header->version))
            return -EFAULT;
        return -EINVAL;
    }
    return 0;
}

static int cap_get_target_pid(pid_t pid, kernel_cap_t *pE, kernel_cap_t *pI, kernel_cap_t *pP)
{
    if (pid && pid != task_pid_vnr(current)) {
        // No reference is taken on the task found, so the lock has to span both the lookup and the
        // use of it.
        rcu_read_lock();
        task_struct *target = find_task_by_vpid(pid);
        int ret = target ? security_capget(target, pE, pI, pP) : -ESRCH;
        rcu_read_unlock();
        return ret;
    }
    return security_capget(current, pE, pI, pP);
}

SYSCALL_DEFINE2(capget, __user_cap_header_struct __user *, header, __user_cap_data_struct __user *, dataptr)
{
    unsigned int tocopy;
    kernel_cap_t pE, pI, pP;
    pid_t pid;
    int ret = cap_validate_magic(header, &tocopy);
    if (ret) {
        // probing the preferred version: no data wanted
        if (!dataptr && ret == -EINVAL)
            return 0;
        return ret;
    }
    if (get_user(pid, &header->pid))
        return -EFAULT;
    if (pid < 0)
        return -EINVAL;
    ret = cap_get_target_pid(pid, &pE, &pI, &pP);
    if (ret)
        return ret;
    // version 1 silently leaves out capabilities 32 and up
    __user_cap_data_struct kdata[2] = {
        {.effective = pE.cap[0], .permitted = pP.cap[0], .inheritable = pI.cap[0]},
        {.effective = pE.cap[1], .permitted = pP.cap[1], .inheritable = pI.cap[1]},
    };
    // Capability 33 travels as bit 1 of the second record, so it reaches the caller only when
    // tocopy is 2.
    if (copy_to_user(dataptr, kdata, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    return 0;
}

SYSCALL_DEFINE2(capset, __user_cap_header_struct __user *, header, const __user_cap_data_struct __user *, data)
{
    // The zeroes matter for version 1, which fills just the first record: capabilities 32 and up
    // then count as not requested and are dropped.
    __user_cap_data_struct kdata[2] = {};
    unsigned int tocopy;
    pid_t pid;
    int ret = cap_validate_magic(header, &tocopy);
    if (ret)
        return ret;
    if (get_user(pid, &header->pid))
        return -EFAULT;
    // only the caller's own sets may change
    if (pid != 0 && pid != task_pid_vnr(current))
        return -EPERM;
    if (copy_from_user(kdata, data, tocopy * sizeof(kdata[0])))
        return -EFAULT;
    // The cast comes before the shift because shifting a 32-bit value by 32 is undefined. Bits
    // outside the valid mask are discarded quietly, not refused.
    kernel_cap_t effective = cap_from_u64(((u64)kdata[1].effective << 32 | kdata[0].effective) & CAP_VALID_MASK);
    kernel_cap_t permitted = cap_from_u64(((u64)kdata[1].permitted << 32 | kdata[0].permitted) & CAP_VALID_MASK);
    kernel_cap_t inheritable =
        cap_from_u64(((u64)kdata[1].inheritable << 32 | kdata[0].inheritable) & CAP_VALID_MASK);

    // Changes go to a private copy, and from here each path must end in abort_creds or
    // commit_creds.
    cred *n = prepare_creds();
    if (!n)
        return -ENOMEM;
    ret = security_capset(n, current_cred(), &effective, &inheritable, &permitted);
    if (ret < 0) {
        abort_creds(n);
        return ret;
    }
    // The audit record has to precede the commit, while current_cred() still gives the old
    // credentials to compare with.
    if (!audit_dummy_context())
        __audit_log_capset(n, current_cred());
    return commit_creds(n);
}
