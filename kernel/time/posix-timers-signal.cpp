// The signals of POSIX timers: each timer owns a preallocated queue record,
// expiry queues it with send_sigqueue, and taking it off the queue re-arms a
// periodic timer.
#include <ovrel/pid.h>
#include <ovrel/posix-timers.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/signal.h>
#include "../signal_internal.h"

int posix_timer_alloc_signal(k_itimer *tmr)
{
    tmr->kq = sigqueue_alloc();
    if (!tmr->kq)
        return -EAGAIN;
    // The process that creates the timer receives its signals.
    tmr->owner_pid = get_pid(task_tgid(current));
    return 0;
}

int posix_timer_set_target(k_itimer *tmr, pid_t tid)
{
    // Held by pid, not number: a number reused after the thread is gone
    // must not carry the timer's signals to somebody else.
    rcu_read_lock();
    task_struct *t = find_task_by_vpid(tid);
    if (!t || !same_thread_group(t, current)) {
        rcu_read_unlock();
        return -EINVAL;
    }
    tmr->target_pid = get_pid(task_pid(t));
    rcu_read_unlock();
    return 0;
}

void posix_timer_free_signal(k_itimer *tmr)
{
    if (tmr->kq)
        sigqueue_free(tmr->kq);
    tmr->kq = nullptr;
    put_pid(tmr->owner_pid);
    tmr->owner_pid = nullptr;
    put_pid(tmr->target_pid);
    tmr->target_pid = nullptr;
}

bool posix_timer_queue_signal(k_itimer *timr)
{
    sigqueue *q = timr->kq;
    k_itimer_sigq *s = timr->sigq;
    // Due from here on: a timer without a queue record (made by the kernel
    // itself) stays off as if its signal waited to be taken.
    s->queued = true;
    if (!q)
        return false;
    q->info.si_signo = s->signo;
    q->info.si_errno = 0;
    q->info.si_code = SI_TIMER;
    q->info.si_tid = s->timer_id;
    q->info.si_value = s->value;
    q->info.si_sys_private = s->sys_private;

    int ret;
    if (timr->target_pid) {
        // SIGEV_THREAD_ID: that one thread.
        ret = send_sigqueue(q, timr->target_pid, PIDTYPE_PID);
    } else {
        ret = send_sigqueue(q, timr->owner_pid, PIDTYPE_TGID);
    }
    // Not queued (ignored, or nobody to take it): the timer re-arms itself.
    return ret > 0;
}

void posixtimer_rearm_siginfo(kernel_siginfo *info)
{
    k_itimer_sigq s = {};
    s.signo = info->si_signo;
    s.code = info->si_code;
    s.timer_id = info->si_tid;
    s.overrun = info->si_overrun;
    s.sys_private = info->si_sys_private;
    posixtimer_rearm(&s);
    info->si_overrun = s.overrun;
}
