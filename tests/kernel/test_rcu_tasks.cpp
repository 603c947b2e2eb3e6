// Tasks RCU and rcu_sync in the image: barriers without callbacks, grace
// periods run by the caller before the threads exist, Trace readers'
// reports, and rcu_sync switching readers.
#include <ovrel/ktest.h>
#include <ovrel/rcu_sync.h>
#include <ovrel/rcupdate.h>
#include <ovrel/rcupdate_trace.h>
#include <ovrel/sched.h>
#include <ovrel/rcutree.h>
#include "../../kernel/rcu/tasks.h"

KTEST(rcu_tasks_rude_barrier_without_callbacks_returns)
{
    rcu_barrier_tasks_rude();
    rcu_barrier_tasks_trace();
}

struct tasks_cb_probe {
    rcu_head head;
    int runs;
};
static void tasks_cb_count(rcu_head *rhp) { container_of(rhp, tasks_cb_probe, head)->runs++; }

extern rcu_tasks rcu_tasks_rude, rcu_tasks_trace;

// Before its thread exists a flavour's synchronous wait runs the grace
// period in the caller; once it runs, callbacks are invoked after theirs.
KTEST(rcu_tasks_grace_periods_and_callbacks)
{
    unsigned long rude_seq = rcu_seq_current(&rcu_tasks_rude.tasks_gp_seq);
    unsigned long trace_seq = rcu_seq_current(&rcu_tasks_trace.tasks_gp_seq);
    bool threads = READ_ONCE(rcu_tasks_rude.kthread_ptr) && READ_ONCE(rcu_tasks_trace.kthread_ptr);
    synchronize_rcu_tasks_rude();
    synchronize_rcu_tasks_trace();
    KEXPECT(rcu_seq_done(&rcu_tasks_rude.tasks_gp_seq, rcu_seq_snap_of(rude_seq)));
    KEXPECT(rcu_seq_done(&rcu_tasks_trace.tasks_gp_seq, rcu_seq_snap_of(trace_seq)));
    KEXPECT(rcu_seq_state(rcu_tasks_trace.tasks_gp_seq) == 0);
    if (!threads)
        return; // callbacks wait for the threads
    tasks_cb_probe rude = {}, trace = {};
    call_rcu_tasks_rude(&rude.head, tasks_cb_count);
    call_rcu_tasks_trace(&trace.head, tasks_cb_count);
    rcu_barrier_tasks_rude();
    rcu_barrier_tasks_trace();
    KEXPECT(rude.runs == 1);
    KEXPECT(trace.runs == 1);
}

KTEST(rcu_tasks_trace_unlock_reports_and_unblocks)
{
    task_struct *t = current;
    rcu_read_lock_trace();
    rcu_read_lock_trace();
    KEXPECT(t->trc_reader_nesting == 2);
    // the grace period found this task inside its section and asks for a report
    t->trc_reader_special.b.need_qs = TRC_NEED_QS | TRC_NEED_QS_CHECKED;
    // a context switch inside the section puts it on its CPU's blocked list
    rcu_tasks_trace_qs(t);
    KEXPECT(t->trc_reader_special.b.blocked);
    rcu_read_unlock_trace();
    KEXPECT(t->trc_reader_special.b.need_qs == (TRC_NEED_QS | TRC_NEED_QS_CHECKED)); // not yet outermost
    rcu_read_unlock_trace();
    KEXPECT(t->trc_reader_nesting == 0);
    KEXPECT(t->trc_reader_special.b.need_qs == TRC_NEED_QS_CHECKED);
    KEXPECT(!t->trc_reader_special.b.blocked);
    KEXPECT(list_empty(&t->trc_blkd_node));
    t->trc_reader_special.s = 0;
}

KTEST(rcu_sync_enter_exit_switch_readers)
{
    rcu_sync rs;
    rcu_sync_init(&rs);
    KEXPECT(rcu_sync_is_idle(&rs));
    rcu_sync_enter(&rs);
    KEXPECT(!rcu_sync_is_idle(&rs));
    rcu_sync_exit(&rs);
    KEXPECT(!rcu_sync_is_idle(&rs)); // one grace period after the exit
    rcu_barrier();
    KEXPECT(rcu_sync_is_idle(&rs));
    rcu_sync_dtor(&rs);
}
