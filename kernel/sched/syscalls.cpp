// Policy and priority changes: the one path every change of a task's
// policy goes through (__sched_setscheduler), its kernel shortcuts, nice
// changes, and priority inheritance for the real-time mutexes.
// The system-call entries are in syscall_entries.cpp.
// FIXME: the security hooks (security framework) and the cpuset lock
// (control groups).
#include "sched.h"
#include <ovrel/sched/prio.h>
#include <ovrel/sched/rt.h>
#include <ovrel/sched/deadline.h>
#include <ovrel/bug.h>
#include <ovrel/capability.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/preempt.h>
#include <ovrel/printk.h>
#include <ovrel/pid.h>
#include <ovrel/rcupdate.h>
#include <ovrel/jiffies.h>
#include <ovrel/sched/task.h>
#include <ovrel/sched/signal.h>
#include <ovrel/cred.h>
#include <ovrel/resource.h>

static unsigned long task_rlimit_nice(const task_struct *p) { return task_rlimit(p, RLIMIT_NICE); }
static unsigned long task_rlimit_rtprio(const task_struct *p) { return task_rlimit(p, RLIMIT_RTPRIO); }

// Whether the caller's effective uid is p's effective or real uid.
bool check_same_owner(task_struct *p)
{
    rcu_read_lock();
    const cred *pcred = __task_cred(p);
    kuid_t euid = current_euid();
    bool match = uid_eq(euid, pcred->euid) || uid_eq(euid, pcred->uid);
    rcu_read_unlock();
    return match;
}

static int task_normal_prio(const task_struct *p)
{
    return sched_normal_prio((int)p->policy, p->rt_priority, p->static_prio);
}

void set_load_weight(task_struct *p, bool update_load)
{
    // Callers that change a queued task have dequeued it first, so the
    // weight can be stored directly.
    sched_load_weight w = sched_prio_load_weight((int)p->policy, p->static_prio);
    p->se.load.weight = w.weight;
    p->se.load.inverse_weight = w.inv_weight;
}

bool can_nice(const task_struct *p, const int nice)
{
    return nice_within_rlimit(nice, task_rlimit_nice(p)) || capable(CAP_SYS_NICE);
}

int task_prio(const task_struct *p) { return p->prio - MAX_RT_PRIO; }

// The class a priority belongs to.
static const sched_class *class_of_prio(int prio)
{
    if (dl_prio(prio))
        return &dl_sched_class;
    if (rt_prio(prio))
        return &rt_sched_class;
    return &fair_sched_class;
}

// Tells the classes about a class or priority change of p.
static void policy_class_changed(rq *rq, task_struct *p, const sched_class *prev_class, int oldprio)
{
    if (prev_class != p->sched_class) {
        if (prev_class->switched_from)
            prev_class->switched_from(rq, p);
        if (p->sched_class->switched_to)
            p->sched_class->switched_to(rq, p);
    } else if (oldprio != p->prio || dl_task(p)) {
        if (p->sched_class->prio_changed)
            p->sched_class->prio_changed(rq, p, oldprio);
    }
}

// Takes the queued balance callbacks off rq (not the hotplug push sentinel).
static balance_callback *policy_take_callbacks(rq *rq)
{
    balance_callback *head = rq->balance_callback;
    if (!head || head == &balance_push_callback)
        return nullptr;
    rq->balance_callback = nullptr;
    return head;
}

static void policy_run_callbacks(rq *rq, balance_callback *head)
{
    if (!head)
        return;
    rq_flags rf;
    rq_lock_irqsave(rq, &rf);
    while (head) {
        balance_callback *next = head->next;
        void (*func)(struct rq *) = head->func;
        head->next = nullptr;
        func(rq);
        head = next;
    }
    rq_unlock_irqrestore(rq, &rf);
}

void set_user_nice(task_struct *p, long nice)
{
    if (task_nice(p) == nice || nice < MIN_NICE || nice > MAX_NICE)
        return;
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    update_rq_clock(rq);
    // Real-time and deadline tasks keep the value for a later return to a
    // fair policy.
    if (task_has_dl_policy(p) || task_has_rt_policy(p)) {
        p->static_prio = NICE_TO_PRIO(nice);
        task_rq_unlock(rq, p, &rf);
        return;
    }
    bool queued = task_on_rq_queued(p), running = task_current(rq, p);
    if (queued)
        dequeue_task(rq, p, DEQUEUE_SAVE | DEQUEUE_NOCLOCK);
    if (running)
        put_prev_task(rq, p);
    p->static_prio = NICE_TO_PRIO(nice);
    set_load_weight(p, true);
    int old_prio = p->prio;
    p->normal_prio = task_normal_prio(p);
    // a boosted task keeps its boost
    if (!rt_prio(p->prio))
        p->prio = p->normal_prio;
    if (queued)
        enqueue_task(rq, p, ENQUEUE_RESTORE | ENQUEUE_NOCLOCK);
    if (running)
        set_next_task(rq, p);
    if (p->sched_class->prio_changed)
        p->sched_class->prio_changed(rq, p, old_prio);
    task_rq_unlock(rq, p, &rf);
}

static void __setscheduler_params(task_struct *p, const sched_attr *attr)
{
    int policy = (int)attr->sched_policy;
    if (policy == SETPARAM_POLICY)
        policy = (int)p->policy;
    p->policy = (unsigned int)policy;
    if (dl_policy(policy))
        __setparam_dl(p, attr);
    else if (fair_policy(policy))
        p->static_prio = NICE_TO_PRIO(attr->sched_nice);
    if (task_is_realtime(p))
        p->timer_slack_ns = 0;
    else if (!p->timer_slack_ns)
        p->timer_slack_ns = p->default_timer_slack_ns;
    p->rt_priority = attr->sched_priority;
    p->normal_prio = task_normal_prio(p);
    set_load_weight(p, true);
}

// The priority p runs at with pi_task (or none) as its top waiter.
static int rt_effective_prio_of(task_struct *p, task_struct *pi_task)
{
    int prio = p->normal_prio;
    if (pi_task && pi_task->prio < prio)
        prio = pi_task->prio;
    return prio;
}

// The effective priority of a task whose own priority would be prio.
static int rt_effective_prio(task_struct *p, int prio)
{
    task_struct *pi_task = p->pi_top_task;
    if (pi_task)
        prio = min(prio, pi_task->prio);
    return prio;
}

static int __sched_setscheduler(task_struct *p, const sched_attr *attr, bool user, bool pi)
{
    int oldpolicy = -1, policy = (int)attr->sched_policy;
    int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
    bool reset_on_fork;
    int retval;
    rq_flags rf;
    rq *rq;

    // priority inheritance may sleep on the mutex chain
    BUG_ON(pi && in_interrupt());
recheck:
    if (policy < 0) {
        reset_on_fork = p->sched_reset_on_fork;
        policy = oldpolicy = (int)p->policy;
    } else {
        reset_on_fork = !!(attr->sched_flags & SCHED_FLAG_RESET_ON_FORK);
    }
    retval = sched_attr_validate(attr, policy);
    if (retval)
        return retval;

    if (user) {
        sched_change_subject s = {
            .policy = (int)p->policy,
            .nice = task_nice(p),
            .rt_priority = p->rt_priority,
            .reset_on_fork = !!p->sched_reset_on_fork,
            .rlim_nice = task_rlimit_nice(p),
            .rlim_rtprio = task_rlimit_rtprio(p),
            .same_owner = check_same_owner(p),
        };
        if (sched_change_needs_privilege(&s, attr, policy, reset_on_fork) && !capable(CAP_SYS_NICE))
            return -EPERM;
        if (attr->sched_flags & SCHED_FLAG_SUGOV)
            return -EINVAL;
        // FIXME: security_task_setscheduler (security framework).
    }
    if (attr->sched_flags & SCHED_FLAG_UTIL_CLAMP)
        return -EOPNOTSUPP;
    // FIXME: the cpuset lock around deadline changes (control groups).

    rq = task_rq_lock(p, &rf);
    update_rq_clock(rq);
    if (p == rq->stop) {
        retval = -EINVAL;
        goto unlock;
    }
    if (policy == (int)p->policy) {
        bool changes = (fair_policy(policy) && attr->sched_nice != task_nice(p)) ||
                       (rt_policy(policy) && attr->sched_priority != p->rt_priority) ||
                       (dl_policy(policy) && dl_param_changed(p, attr));
        if (!changes) {
            p->sched_reset_on_fork = reset_on_fork;
            retval = 0;
            goto unlock;
        }
    }
    if (user && dl_policy(policy) && sysctl_sched_rt_runtime >= 0 &&
        !(attr->sched_flags & SCHED_FLAG_SUGOV)) {
        // a reservation is admitted per root domain: the task must be
        // allowed on all of its CPUs
        cpumask outside;
        if (!rq->rd || cpumask_andnot(&outside, &rq->rd->span, &p->cpus_mask)) {
            retval = -EPERM;
            goto unlock;
        }
    }
    if (oldpolicy != -1 && oldpolicy != (int)p->policy) {
        // the policy changed while we were not looking
        policy = oldpolicy = -1;
        task_rq_unlock(rq, p, &rf);
        goto recheck;
    }
    if ((dl_policy(policy) || dl_task(p)) && sched_dl_overflow(p, policy, attr)) {
        retval = -EBUSY;
        goto unlock;
    }

    {
        p->sched_reset_on_fork = reset_on_fork;
        int oldprio = p->prio;
        int newprio = sched_normal_prio(policy, attr->sched_priority, NICE_TO_PRIO(attr->sched_nice));
        if (pi) {
            newprio = rt_effective_prio(p, newprio);
            if (newprio == oldprio)
                queue_flags &= ~DEQUEUE_MOVE;
        }
        bool queued = task_on_rq_queued(p), running = task_current(rq, p);
        if (queued)
            dequeue_task(rq, p, queue_flags);
        if (running)
            put_prev_task(rq, p);
        const sched_class *prev_class = p->sched_class;
        if (!(attr->sched_flags & SCHED_FLAG_KEEP_PARAMS)) {
            __setscheduler_params(p, attr);
            p->sched_class = class_of_prio(newprio);
            p->prio = newprio;
        }
        if (queued) {
            // a task whose priority dropped goes first in its new list
            if (oldprio < p->prio)
                queue_flags |= ENQUEUE_HEAD;
            enqueue_task(rq, p, queue_flags);
        }
        if (running)
            set_next_task(rq, p);
        policy_class_changed(rq, p, prev_class, oldprio);
        balance_callback *head = policy_take_callbacks(rq);
        task_rq_unlock(rq, p, &rf);
        // FIXME: rt_mutex_adjust_pi (p) once real-time mutexes exist.
        policy_run_callbacks(rq, head);
        return 0;
    }

unlock:
    task_rq_unlock(rq, p, &rf);
    return retval;
}

static int _sched_setscheduler(task_struct *p, int policy, const sched_param *param, bool check)
{
    sched_attr attr = {};
    attr.sched_policy = (u32)policy;
    attr.sched_priority = (u32)param->sched_priority;
    attr.sched_nice = PRIO_TO_NICE(p->static_prio);
    if (policy >= 0 && (policy & SCHED_RESET_ON_FORK)) {
        attr.sched_flags |= SCHED_FLAG_RESET_ON_FORK;
        attr.sched_policy = (u32)(policy & ~SCHED_RESET_ON_FORK);
    }
    return __sched_setscheduler(p, &attr, check, true);
}

int sched_setscheduler(task_struct *p, int policy, const sched_param *param)
{
    return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param *param)
{
    return _sched_setscheduler(p, policy, param, false);
}

int sched_setattr(task_struct *p, const sched_attr *attr) { return __sched_setscheduler(p, attr, true, true); }

int sched_setattr_nocheck(task_struct *p, const sched_attr *attr)
{
    return __sched_setscheduler(p, attr, false, true);
}

// Kernel threads choose one of three settings and get no error back.
void sched_set_fifo(task_struct *p)
{
    sched_param sp = {.sched_priority = MAX_RT_PRIO / 2};
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_fifo_low(task_struct *p)
{
    sched_param sp = {.sched_priority = 1};
    WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_normal(task_struct *p, int nice)
{
    sched_attr attr = {};
    attr.sched_policy = SCHED_NORMAL;
    attr.sched_nice = nice;
    WARN_ON_ONCE(sched_setattr_nocheck(p, &attr) != 0);
}

// Fills attr's parameters from p (the keep-params flag and sched_getattr).
void sched_get_params(task_struct *p, sched_attr *attr)
{
    if (task_has_dl_policy(p))
        __getparam_dl(p, attr);
    else if (task_has_rt_policy(p))
        attr->sched_priority = p->rt_priority;
    else
        attr->sched_nice = task_nice(p);
}

void rt_mutex_setprio(task_struct *p, task_struct *pi_task)
{
    int prio = rt_effective_prio_of(p, pi_task);
    // nothing to do when neither the donor nor the priority changes
    if (p->pi_top_task == pi_task && prio == p->prio && !dl_prio(prio))
        return;

    rq_flags rf;
    rq *rq = __task_rq_lock(p, &rf);
    update_rq_clock(rq);
    p->pi_top_task = pi_task;
    if (prio == p->prio && !dl_prio(prio))
        goto out_unlock;
    if (p == rq->idle) {
        WARN_ON(p != rq->curr);
        goto out_unlock;
    }
    {
        int oldprio = p->prio;
        int queue_flag = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
        if (oldprio == prio)
            queue_flag &= ~DEQUEUE_MOVE;
        const sched_class *prev_class = p->sched_class;
        bool queued = task_on_rq_queued(p), running = task_current(rq, p);
        if (queued)
            dequeue_task(rq, p, queue_flag);
        if (running)
            put_prev_task(rq, p);

        if (dl_prio(prio)) {
            if (!dl_prio(p->normal_prio) ||
                (pi_task && dl_prio(pi_task->prio) &&
                 ((pi_task->dl.dl_flags & SCHED_FLAG_SUGOV) ||
                  dl_time_before(pi_task->dl.deadline, p->dl.deadline)))) {
                p->dl.pi_entity = pi_task->dl.pi_entity;
                queue_flag |= ENQUEUE_REPLENISH;
            } else {
                p->dl.pi_entity = &p->dl;
            }
            p->sched_class = &dl_sched_class;
        } else if (rt_prio(prio)) {
            if (dl_prio(oldprio))
                p->dl.pi_entity = &p->dl;
            if (oldprio < prio)
                queue_flag |= ENQUEUE_HEAD;
            p->sched_class = &rt_sched_class;
        } else {
            if (dl_prio(oldprio))
                p->dl.pi_entity = &p->dl;
            if (rt_prio(oldprio))
                p->rt.timeout = 0;
            p->sched_class = &fair_sched_class;
        }
        p->prio = prio;
        if (queued)
            enqueue_task(rq, p, queue_flag);
        if (running)
            set_next_task(rq, p);
        policy_class_changed(rq, p, prev_class, oldprio);
    }
out_unlock:
    {
        balance_callback *head = policy_take_callbacks(rq);
        __task_rq_unlock(rq, &rf);
        policy_run_callbacks(rq, head);
    }
}

// Turns every user task back into a normal task (the magic SysRq request).
void normalize_rt_tasks(void)
{
    task_struct *g, *p;
    read_lock(&task_list_lock);
    for_each_process_thread(g, p) {
        // kernel threads keep the policies they chose
        if (p->flags & PF_KTHREAD)
            continue;
        p->se.exec_start = 0;
        if (!rt_prio(p->prio)) {
            // a normal task keeps its nice value unless it is negative
            if (task_nice(p) < 0)
                set_user_nice(p, 0);
            continue;
        }
        sched_attr attr = {};
        attr.sched_policy = SCHED_NORMAL;
        (void)__sched_setscheduler(p, &attr, false, false); // cannot fail: valid, unchecked, no deadline
    }
    read_unlock(&task_list_lock);
}

int sched_rr_get_interval(pid_t pid, timespec64 *t)
{
    if (pid < 0)
        return -EINVAL;
    rcu_read_lock();
    task_struct *p = pid ? find_task_by_vpid(pid) : current;
    if (!p) {
        rcu_read_unlock();
        return -ESRCH;
    }
    // FIXME: security_task_getscheduler (security framework).
    rq_flags rf;
    rq *rq = task_rq_lock(p, &rf);
    unsigned int time_slice = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
    task_rq_unlock(rq, p, &rf);
    rcu_read_unlock();
    jiffies_to_timespec64(time_slice, t);
    return 0;
}
