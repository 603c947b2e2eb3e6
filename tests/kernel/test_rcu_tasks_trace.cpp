// Tasks Trace RCU's inspection of a task that is not running, on a task
// record of the test's own: outside a section it is quiescent at once;
// inside one it becomes a holdout that its outermost unlock releases; with
// an unlock under way it stays undecided.
#include <ovrel/ktest.h>
#include <ovrel/list.h>
#include <ovrel/rcupdate_trace.h>
#include <ovrel/sched.h>

#include <ovrel/refcount.h>
#include "../../kernel/rcu/tasks.h"

static int inspect(task_struct *t, list_head *holdouts) { return task_call_func(t, trc_inspect_reader, holdouts); }

static task_struct trc_ktest_task;

KTEST(rcu_tasks_trace_inspection_of_a_sleeping_task)
{
    task_struct *t = &trc_ktest_task;
    LIST_HEAD(holdouts);
    refcount_set(&t->usage, 1); // the holdout list takes and drops its own reference
    INIT_LIST_HEAD(&t->trc_holdout_list);
    t->trc_reader_nesting = 0;
    t->trc_reader_special.s = 0;
    KEXPECT(inspect(t, &holdouts) == 0);
    KEXPECT(t->trc_reader_special.b.need_qs == TRC_NEED_QS_CHECKED);
    KEXPECT(list_empty(&holdouts));

    t->trc_reader_special.s = 0;
    t->trc_reader_nesting = 1;
    KEXPECT(inspect(t, &holdouts) == 0);
    KEXPECT(t->trc_reader_special.b.need_qs == (TRC_NEED_QS | TRC_NEED_QS_CHECKED));
    KEXPECT(!list_empty(&holdouts));
    KEXPECT(refcount_read(&t->usage) == 2);
    list_del_init(&t->trc_holdout_list);
    put_task_struct(t);

    t->trc_reader_special.s = 0;
    t->trc_reader_nesting = INT_MIN;
    KEXPECT(inspect(t, &holdouts) != 0);
    KEXPECT(t->trc_reader_special.b.need_qs == 0);
    t->trc_reader_nesting = 0;
}
