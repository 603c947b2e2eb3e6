// Priority and policy rules: the nice-to-weight tables, reading a user's
// sched_attr, and the checks of a policy change that depend on values only.
#include <ovrel/sched/prio.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/uaccess.h>

// Each nice level is about 10% of CPU time apart from the next: the weight
// ratio of neighbouring levels is about 1.25.
const int sched_prio_to_weight[NICE_WIDTH] = {
    /* -20 */ 88761, 71755, 56483, 46273, 36291,
    /* -15 */ 29154, 23254, 18705, 14949, 11916,
    /* -10 */ 9548,  7620,  6100,  4904,  3906,
    /*  -5 */ 3121,  2501,  1991,  1586,  1277,
    /*   0 */ 1024,  820,   655,   526,   423,
    /*   5 */ 335,   272,   215,   172,   137,
    /*  10 */ 110,   87,    70,    56,    45,
    /*  15 */ 36,    29,    23,    18,    15,
};

// 2^32 / weight, so that divisions by a weight become multiplications.
const u32 sched_prio_to_wmult[NICE_WIDTH] = {
    /* -20 */ 48388,     59856,     76040,     92818,     118348,
    /* -15 */ 147320,    184698,    229616,    287308,    360437,
    /* -10 */ 449829,    563644,    704093,    875809,    1099582,
    /*  -5 */ 1376151,   1717300,   2157191,   2708050,   3363326,
    /*   0 */ 4194304,   5237765,   6557202,   8165337,   10153587,
    /*   5 */ 12820798,  15790321,  19976592,  24970740,  31350126,
    /*  10 */ 39045157,  49367440,  61356676,  76695844,  95443717,
    /*  15 */ 119304647, 148102320, 186737708, 238609294, 286331153,
};

sched_load_weight sched_prio_load_weight(int policy, int static_prio)
{
    if (idle_policy(policy))
        return {(unsigned long)WEIGHT_IDLEPRIO << SCHED_FIXEDPOINT_SHIFT, WMULT_IDLEPRIO};
    int idx = static_prio - MAX_RT_PRIO;
    return {(unsigned long)sched_prio_to_weight[idx] << SCHED_FIXEDPOINT_SHIFT, sched_prio_to_wmult[idx]};
}

// Largest sched_attr a caller may pass (the rest must be zero anyway).
#define SCHED_ATTR_SIZE_MAX 4096

// Whether the user bytes [from, from + len) are all zero: 1, 0, or -14.
static int user_bytes_zero(const char __user *from, size_t len)
{
    char buf[64];
    while (len) {
        size_t n = min<size_t>(len, sizeof(buf));
        if (copy_from_user(buf, from, n))
            return -EFAULT;
        for (size_t i = 0; i < n; i++)
            if (buf[i])
                return 0;
        from += n;
        len -= n;
    }
    return 1;
}

int sched_copy_attr(const sched_attr __user *uattr, sched_attr *attr)
{
    u32 size;
    *attr = {};
    if (get_user(size, &uattr->size))
        return -EFAULT;
    if (!size)
        size = SCHED_ATTR_SIZE_VER0;
    if (size < SCHED_ATTR_SIZE_VER0 || size > SCHED_ATTR_SIZE_MAX)
        goto too_big;
    if (size > sizeof(*attr)) {
        int zero = user_bytes_zero((const char __user *)uattr + sizeof(*attr), size - sizeof(*attr));
        if (zero < 0)
            return zero;
        if (!zero)
            goto too_big;
    }
    if (copy_from_user(attr, uattr, min<size_t>(size, sizeof(*attr))))
        return -EFAULT;
    if (size < SCHED_ATTR_SIZE_VER1 && (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP))
        return -EINVAL;
    attr->sched_nice = clamp<s32>(attr->sched_nice, MIN_NICE, MAX_NICE);
    return 0;

too_big:
    // tell the caller the size this kernel knows; a fault here changes nothing
    (void)put_user((u32)sizeof(*attr), (u32 __user *)&uattr->size);
    return -E2BIG;
}

// Microseconds; about 4.19 s and 100 us.
unsigned int sysctl_sched_dl_period_max = 1 << 22;
unsigned int sysctl_sched_dl_period_min = 100;

bool __checkparam_dl(const sched_attr *attr)
{
    if (attr->sched_flags & SCHED_FLAG_SUGOV)
        return true;
    // the overflow test works in units of 2^10 ns
    if (attr->sched_deadline == 0 || attr->sched_runtime < (1ULL << 10))
        return false;
    if ((attr->sched_deadline | attr->sched_period) & (1ULL << 63))
        return false;
    u64 period = attr->sched_period ? attr->sched_period : attr->sched_deadline;
    if (attr->sched_runtime > attr->sched_deadline || attr->sched_deadline > period)
        return false;
    u64 max = (u64)READ_ONCE(sysctl_sched_dl_period_max) * 1000;
    u64 min = (u64)READ_ONCE(sysctl_sched_dl_period_min) * 1000;
    return period >= min && period <= max;
}

int sched_attr_validate(const sched_attr *attr, int policy)
{
    if (!valid_policy(policy))
        return -EINVAL;
    if (attr->sched_flags & ~(u64)(SCHED_FLAG_ALL | SCHED_FLAG_SUGOV))
        return -EINVAL;
    if (attr->sched_priority > MAX_RT_PRIORITY)
        return -EINVAL;
    if (dl_policy(policy) && !__checkparam_dl(attr))
        return -EINVAL;
    if (rt_policy(policy) != (attr->sched_priority != 0))
        return -EINVAL;
    return 0;
}

bool sched_change_needs_privilege(const sched_change_subject *s, const sched_attr *attr, int policy,
                                  bool reset_on_fork)
{
    if (fair_policy(policy) && attr->sched_nice < s->nice && !nice_within_rlimit(attr->sched_nice, s->rlim_nice))
        return true;
    if (rt_policy(policy)) {
        if (policy != s->policy && !s->rlim_rtprio)
            return true;
        if (attr->sched_priority > s->rt_priority && attr->sched_priority > s->rlim_rtprio)
            return true;
    }
    if (dl_policy(policy))
        return true;
    // leaving SCHED_IDLE is as good as raising the nice value
    if (idle_policy(s->policy) && !idle_policy(policy) && !nice_within_rlimit(s->nice, s->rlim_nice))
        return true;
    if (!s->same_owner)
        return true;
    if (s->reset_on_fork && !reset_on_fork)
        return true;
    return false;
}

int sched_priority_max(int policy)
{
    if (rt_policy(policy))
        return MAX_RT_PRIORITY;
    if (fair_policy(policy) || idle_policy(policy) || dl_policy(policy))
        return 0;
    return -EINVAL;
}

int sched_priority_min(int policy)
{
    if (rt_policy(policy))
        return 1;
    if (fair_policy(policy) || idle_policy(policy) || dl_policy(policy))
        return 0;
    return -EINVAL;
}
