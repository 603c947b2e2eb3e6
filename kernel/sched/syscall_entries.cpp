// The table entries of the scheduler's calls: each converts the registers,
// finds the task a pid names (0 = the caller) and runs the scheduler's own
// routine.
#include "sched.h"
#include <ovrel/capability.h>
#include <ovrel/cred.h>
#include <ovrel/errno.h>
#include <ovrel/pid.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/prio.h>
#include <ovrel/sched/task.h>
#include <ovrel/syscalls.h>
#include <ovrel/time.h>
#include <ovrel/uaccess.h>
#include <uapi/ovrel/sched.h>

// The task a pid names in the caller's namespace, with a reference; null
// when there is none.
static task_struct *find_process_by_pid_get(pid_t pid)
{
    // Pid 0 takes a reference on current as well, so task_ref can drop one without knowing how the
    // task was found.
    if (!pid)
        return get_task_struct(current);
    return find_get_task_by_vpid(pid);
}

// RAII holder of a task reference taken by a pid lookup.
struct task_ref {
    task_struct *p;
    explicit task_ref(pid_t pid) : p(find_process_by_pid_get(pid)) {}
    // Runs on every return path, after the return expression has been evaluated, so the task stays
    // referenced during a call such as sched_setscheduler(t.p, ...).
    ~task_ref()
    {
        if (p)
            put_task_struct(p);
    }
    // A copy would drop the same reference a second time.
    task_ref(const task_ref &) = delete;
    task_ref &operator=(const task_ref &) = delete;
};

static long do_sched_setscheduler(pid_t pid, int policy, const sched_param __user *param)
{
    if (!param || pid < 0)
        return -EINVAL;
    sched_param lparam;
    if (copy_from_user(&lparam, param, sizeof(lparam)))
        return -EFAULT;
    task_ref t(pid);
    if (!t.p)
        return -ESRCH;
    return sched_setscheduler(t.p, policy, &lparam);
}

SYSCALL_DEFINE3(sched_setscheduler, pid_t, pid, int, policy, const sched_param __user *, param)
{
    // A negative policy means "keep the current one" to __sched_setscheduler, so it is refused
    // here; sched_setparam is the call that asks for it.
    if (policy < 0)
        return -EINVAL;
    return do_sched_setscheduler(pid, policy, param);
}

SYSCALL_DEFINE2(sched_setparam, pid_t, pid, const sched_param __user *, param)
{
    return do_sched_setscheduler(pid, SETPARAM_POLICY, param);
}

SYSCALL_DEFINE3(sched_setattr, pid_t, pid, sched_attr __user *, uattr, unsigned int, flags)
{
    if (!uattr || pid < 0 || flags)
        return -EINVAL;
    sched_attr attr;
    int ret = sched_copy_attr(uattr, &attr);
    if (ret)
        return ret;
    // Tested before the flag below is applied, so that only SCHED_FLAG_KEEP_POLICY can request the
    // current policy. The field is unsigned: 0xffffffff becomes -1 here and is refused.
    if ((int)attr.sched_policy < 0)
        return -EINVAL;
    if (attr.sched_flags & SCHED_FLAG_KEEP_POLICY)
        attr.sched_policy = (u32)SETPARAM_POLICY;
    task_ref t(pid);
    if (!t.p)
        return -ESRCH;
    // Overwrites the caller's parameters with the task's present ones, so the later validation and
    // comparison work on those values.
    if (attr.sched_flags & SCHED_FLAG_KEEP_PARAMS)
        sched_get_params(t.p, &attr);
    return sched_setattr(t.p, &attr);
}

SYSCALL_DEFINE1(sched_getscheduler, pid_t, pid)
{
    if (pid < 0)
        return -EINVAL;
    task_ref t(pid);
    if (!t.p)
        return -ESRCH;
    // FIXME: security_task_getscheduler (security framework).
    long policy = t.p->policy;
    // The flag shares the returned value with the policy, in the same form that
    // _sched_setscheduler accepts and splits apart again.
    if (t.p->sched_reset_on_fork)
        policy |= SCHED_RESET_ON_FORK;
    return policy;
}

SYSCALL_DEFINE2(sched_getparam, pid_t, pid, sched_param __user *, param)
{
    if (!param || pid < 0)
        return -EINVAL;
    task_ref t(pid);
    if (!t.p)
        return -ESRCH;
    // Zeroed first, so a task without a real-time policy reports priority 0.
    sched_param lp = {};
    if (task_has_rt_policy(t.p))
        lp.sched_priority = (int)t.p->rt_priority;
    return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

SYSCALL_DEFINE4(sched_getattr, pid_t, pid, sched_attr __user *, uattr, unsigned int, usize,
                unsigned int, flags)
{
    if (!uattr || pid < 0 || usize < SCHED_ATTR_SIZE_VER0 || usize > 4096 || flags)
        return -EINVAL;
    task_ref t(pid);
    if (!t.p)
        return -ESRCH;
    sched_attr kattr = {};
    kattr.sched_policy = t.p->policy;
    if (t.p->sched_reset_on_fork)
        kattr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
    sched_get_params(t.p, &kattr);
    kattr.sched_flags &= SCHED_FLAG_ALL;
    // The smaller of the two sizes is both reported and copied: a caller with a shorter structure
    // gets a leading part, and one with a longer buffer keeps its bytes past size untouched.
    kattr.size = usize < sizeof(kattr) ? usize : (u32)sizeof(kattr);
    return copy_to_user(uattr, &kattr, kattr.size) ? -EFAULT : 0;
}

SYSCALL_DEFINE1(sched_get_priority_max, int, policy)
{
    return sched_priority_max(policy);
}

SYSCALL_DEFINE1(sched_get_priority_min, int, policy)
{
    return sched_priority_min(policy);
}

SYSCALL_DEFINE0(sched_yield)
{
    do_sched_yield();
    return 0;
}

SYSCALL_DEFINE2(sched_rr_get_interval, pid_t, pid, __kernel_timespec __user *, interval)
{
    timespec64 t;
    int ret = sched_rr_get_interval(pid, &t);
    // t is filled only on success, so it must not be copied out after an error.
    if (ret == 0 && put_timespec64(&t, interval))
        ret = -EFAULT;
    return ret;
}

long sched_setaffinity(pid_t pid, const cpumask *in_mask)
{
    task_ref t(pid);
    if (!t.p)
        return -ESRCH;
    if (t.p->flags & PF_NO_SETAFFINITY)
        return -EINVAL;
    // Without matching ownership the caller needs CAP_SYS_NICE in the target's own user namespace.
    // The RCU read lock keeps the target's credentials alive while user_ns is read from them.
    if (!check_same_owner(t.p)) {
        rcu_read_lock();
        bool ok = ns_capable(__task_cred(t.p)->user_ns, CAP_SYS_NICE);
        rcu_read_unlock();
        if (!ok)
            return -EPERM;
    }
    // FIXME: security_task_setscheduler (security framework); the cpuset
    // mask narrows the request (control groups): every possible CPU now.
    cpumask new_mask;
    cpumask_copy(&new_mask, in_mask);
    // The deadline check comes before the mask is applied, so a refusal leaves the task's affinity
    // unchanged.
    int ret = dl_task_check_affinity(t.p, &new_mask);
    if (ret)
        return ret;
    return __set_cpus_allowed_ptr(t.p, &new_mask, SCA_CHECK | SCA_USER);
}

long sched_getaffinity(pid_t pid, cpumask *mask)
{
    task_ref t(pid);
    if (!t.p)
        return -ESRCH;
    // FIXME: security_task_getscheduler (security framework).
    unsigned long flags;
    spin_lock_irqsave(&t.p->pi_lock, flags);
    // Only active CPUs are reported, so the result can be narrower than the mask that was set.
    // Holding pi_lock keeps cpus_mask steady during the read.
    cpumask_and(mask, &t.p->cpus_mask, cpu_active_mask);
    spin_unlock_irqrestore(&t.p->pi_lock, flags);
    return 0;
}

SYSCALL_DEFINE3(sched_setaffinity, pid_t, pid, unsigned int, len, unsigned long __user *, user_mask_ptr)
{
    cpumask new_mask;
    cpumask_clear(&new_mask);
    // A short mask is extended with zeros, because new_mask was cleared: with len 2, only the
    // first two bytes come from the caller. Bytes beyond sizeof(new_mask) are ignored.
    unsigned int n = len < sizeof(new_mask) ? len : (unsigned int)sizeof(new_mask);
    if (copy_from_user(&new_mask, user_mask_ptr, n))
        return -EFAULT;
    return sched_setaffinity(pid, &new_mask);
}

SYSCALL_DEFINE3(sched_getaffinity, pid_t, pid, unsigned int, len, unsigned long __user *, user_mask_ptr)
{
    // The buffer must have a bit for each possible CPU id and be a whole number of longs. With
    // nr_cpu_ids 100 and 8-byte longs, len 8 gives 64 bits and fails, while 16 gives 128 and
    // passes. The u64 cast matters for large values: 0x20000000 * 8 would wrap to 0 in 32 bits.
    if ((u64)len * BITS_PER_BYTE < nr_cpu_ids || (len & (sizeof(unsigned long) - 1)))
        return -EINVAL;
    cpumask mask;
    long ret = sched_getaffinity(pid, &mask);
    if (ret)
        return ret;
    unsigned int n = len < sizeof(mask) ? len : (unsigned int)sizeof(mask);
    // Success returns the number of bytes written, not 0, so the caller knows how much of its
    // buffer was filled.
    return copy_to_user(user_mask_ptr, &mask, n) ? -EFAULT : n;
}
