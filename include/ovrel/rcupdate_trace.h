#pragma once
// Tasks Trace RCU readers: explicitly marked sections that may sleep and
// run in any context. A reader changes only the nesting count of its own
// task; the grace period inspects tasks and asks those inside a section to
// report when they leave (the special word sends the outermost unlock to
// the slow path then).
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>

#define TRC_NEED_QS 0x1         // the task must report when it leaves its section
#define TRC_NEED_QS_CHECKED 0x2 // the task has been checked in this grace period

void rcu_read_unlock_trace_special(task_struct *t);
void rcu_tasks_trace_qs_blkd(task_struct *t);
// Changes need_qs from old to new_; answers the need_qs found.
u8 rcu_trc_cmpxchg_need_qs(task_struct *t, u8 old, u8 new_);

static inline void rcu_read_lock_trace(void)
{
    task_struct *t = current;
    WRITE_ONCE(t->trc_reader_nesting, READ_ONCE(t->trc_reader_nesting) + 1);
    barrier();
}

static inline void rcu_read_unlock_trace(void)
{
    task_struct *t = current;
    int nesting = READ_ONCE(t->trc_reader_nesting) - 1;
    barrier();
    // an inspection that sees INT_MIN + n knows an unlock is under way
    WRITE_ONCE(t->trc_reader_nesting, INT_MIN + nesting);
    if (likely(!READ_ONCE(t->trc_reader_special.s)) || nesting) {
        WRITE_ONCE(t->trc_reader_nesting, nesting);
        return;
    }
    rcu_read_unlock_trace_special(t);
}

// Quiescent-state report, from context switches and the RCU core.
static inline void rcu_tasks_trace_qs(task_struct *t)
{
    int nesting = READ_ONCE(t->trc_reader_nesting);
    if (!nesting && READ_ONCE(t->trc_reader_special.b.need_qs) == TRC_NEED_QS)
        (void)rcu_trc_cmpxchg_need_qs(t, TRC_NEED_QS, TRC_NEED_QS_CHECKED);
    else if (nesting && nesting != INT_MIN && !READ_ONCE(t->trc_reader_special.b.blocked))
        rcu_tasks_trace_qs_blkd(t); // blocks inside a section: found later on its CPU's list
}

void call_rcu_tasks_trace(rcu_head *rhp, rcu_callback_t func);
void synchronize_rcu_tasks_trace(void);
void rcu_barrier_tasks_trace(void);
void exit_tasks_rcu_start(void);
void exit_tasks_rcu_stop(void);
void exit_tasks_rcu_finish(void);
