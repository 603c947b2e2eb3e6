#pragma once
// Scheduling policies, the priority scale and the rules that derive
// priorities and load weights from a task's policy and parameters. The
// functions here work on plain values, so that the system calls, the
// kernel-thread setters and the tests share one copy of each rule.
#include <ovrel/types.h>
#include <ovrel/compiler.h>
#include <ovrel/sched.h> // the priority scale (MAX_RT_PRIO, NICE_TO_PRIO, ...)
#include <uapi/ovrel/sched.h>

#define MAX_RT_PRIORITY 99 // highest sched_priority of a real-time policy

// Policy argument that keeps the present policy (sched_setparam and the
// keep-policy flag).
#define SETPARAM_POLICY (-1)
// Reserved for the frequency governor's kernel threads; refused from users.
#define SCHED_FLAG_SUGOV 0x10000000
// The deadline flags a reservation keeps (reclaim, overrun, governor).
#define SCHED_DL_FLAGS (SCHED_FLAG_RECLAIM | SCHED_FLAG_DL_OVERRUN | SCHED_FLAG_SUGOV)

// A nice-0 task's load weight: 1024 in units of 1/1024.
#define SCHED_FIXEDPOINT_SHIFT 10
#define NICE_0_LOAD_SHIFT (2 * SCHED_FIXEDPOINT_SHIFT)
#define WEIGHT_IDLEPRIO 3
#define WMULT_IDLEPRIO 1431655765U

// Weight of each nice level (index nice + 20) and 2^32 / weight.
extern const int sched_prio_to_weight[NICE_WIDTH];
extern const u32 sched_prio_to_wmult[NICE_WIDTH];

static inline bool idle_policy(int policy) { return policy == SCHED_IDLE; }
static inline bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
static inline bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
static inline bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
static inline bool valid_policy(int policy)
{
    return idle_policy(policy) || fair_policy(policy) || rt_policy(policy) || dl_policy(policy);
}
static inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
static inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }

// Priority from the policy and parameters alone (the task's normal_prio).
static inline int sched_normal_prio(int policy, unsigned int rt_priority, int static_prio)
{
    if (dl_policy(policy))
        return MAX_DL_PRIO - 1;
    if (rt_policy(policy))
        return MAX_RT_PRIO - 1 - (int)rt_priority;
    return static_prio;
}

// The load weight of a policy and static priority (weight in 1/1024 units).
struct sched_load_weight {
    unsigned long weight;
    u32 inv_weight;
};
sched_load_weight sched_prio_load_weight(int policy, int static_prio);

// Reads a user's sched_attr by the size rules: a short record is padded
// with zeros, a longer one must have a zero tail. Answers 0, -14 (fault),
// -7 (size refused; 56 has been written into the caller's size field) or
// -22 (clamp flags in a record too short to hold clamp values). The nice
// value comes back clamped to -20..19.
[[nodiscard]] int sched_copy_attr(const sched_attr __user *uattr, sched_attr *attr);

// Limits of a valid deadline period, from the system controls (us).
extern unsigned int sysctl_sched_dl_period_max;
extern unsigned int sysctl_sched_dl_period_min;
// Whether attr holds a valid deadline reservation.
bool __checkparam_dl(const sched_attr *attr);

// Checks of a policy change that need no task: the policy (after keep-policy
// resolution; -1 = the task's present one, already resolved by the caller),
// the flags, the priority range and its fit to the policy, and the deadline
// parameters. 0 or -22.
[[nodiscard]] int sched_attr_validate(const sched_attr *attr, int policy);

// What a user-space policy change is measured against: the target task's
// present state, its resource limits and the caller's relation to it.
struct sched_change_subject {
    int policy;           // present policy
    int nice;             // present nice
    unsigned int rt_priority;
    bool reset_on_fork;
    unsigned long rlim_nice;   // RLIMIT_NICE soft limit
    unsigned long rlim_rtprio; // RLIMIT_RTPRIO soft limit
    bool same_owner;           // caller's euid is the task's euid or uid
};
// Whether the change asks for CAP_SYS_NICE (step 7 of a policy change).
bool sched_change_needs_privilege(const sched_change_subject *s, const sched_attr *attr, int policy,
                                  bool reset_on_fork);

// Whether lowering the nice value to `nice` stays within the RLIMIT_NICE
// soft limit (the capability test is the caller's).
static inline bool nice_within_rlimit(int nice, unsigned long rlim_nice)
{
    return (unsigned long)(20 - nice) <= rlim_nice;
}

// sched_get_priority_max/min: the range of sched_priority of a policy.
int sched_priority_max(int policy);
int sched_priority_min(int policy);
