// Task work on the running task and on one that has exited: run order,
// work queued by work, cancellation, the exited marker.
#include <ovrel/errno.h>
#include <ovrel/kthread.h>
#include <ovrel/ktest.h>
#include <ovrel/sched.h>
#include <ovrel/task_work.h>
#include <ovrel/delay.h>

namespace {

struct tw_item {
    callback_head cb;
    int id;
};
int tw_log[8];
int tw_count;

void tw_record(callback_head *cb)
{
    tw_item *it = (tw_item *)cb;
    if (tw_count < 8)
        tw_log[tw_count++] = it->id;
}

tw_item tw_nested;
int tw_nested_err;
void tw_adds_more(callback_head *cb)
{
    tw_record(cb);
    init_task_work(&tw_nested.cb, tw_record);
    tw_nested.id = 9;
    tw_nested_err = task_work_add(current, &tw_nested.cb, TWA_NONE);
}

int tw_exit_fn(void *) { return 0; }

} // namespace

KTEST(task_work_order_and_cancel)
{
    tw_item a = {{}, 1}, b = {{}, 2}, c = {{}, 3};
    init_task_work(&a.cb, tw_record);
    init_task_work(&b.cb, tw_record);
    init_task_work(&c.cb, tw_record);
    tw_count = 0;
    KASSERT(task_work_add(current, &a.cb, TWA_NONE) == 0);
    KASSERT(task_work_add(current, &b.cb, TWA_NONE) == 0);
    KASSERT(task_work_add(current, &c.cb, TWA_NONE) == 0);
    KEXPECT(task_work_pending(current));
    // the middle item goes; newest first for the rest
    KEXPECT(task_work_cancel(current, &b.cb));
    task_work_run();
    KEXPECT(tw_count == 2 && tw_log[0] == 3 && tw_log[1] == 1);
    KEXPECT(!task_work_pending(current));
    // an item that already ran is not found again
    KEXPECT(!task_work_cancel(current, &a.cb));
    KEXPECT(task_work_cancel_func(current, tw_record) == nullptr);
}

KTEST(task_work_queued_by_work_runs_in_same_call)
{
    tw_item a = {{}, 1};
    init_task_work(&a.cb, tw_adds_more);
    tw_count = 0;
    KASSERT(task_work_add(current, &a.cb, TWA_NONE) == 0);
    task_work_run();
    KEXPECT(tw_nested_err == 0);
    KEXPECT(tw_count == 2 && tw_log[0] == 1 && tw_log[1] == 9);
    KEXPECT(!task_work_pending(current));
}

KTEST(task_work_cancel_by_function)
{
    tw_item a = {{}, 1}, b = {{}, 2};
    init_task_work(&a.cb, tw_record);
    init_task_work(&b.cb, tw_adds_more);
    KASSERT(task_work_add(current, &a.cb, TWA_NONE) == 0);
    KASSERT(task_work_add(current, &b.cb, TWA_RESUME) == 0);
    KEXPECT(task_work_cancel_func(current, tw_record) == &a.cb);
    KEXPECT(task_work_cancel_func(current, tw_adds_more) == &b.cb);
    KEXPECT(!task_work_pending(current));
}

KTEST(task_work_refused_after_exit)
{
    task_struct *t = kthread_create(tw_exit_fn, nullptr, "tw-exit");
    KASSERT(!IS_ERR(t));
    get_task_struct(t);
    // stopped before it ran, it still exits through do_exit; kthread_stop
    // returns once the thread released its address-space state, a little
    // before the final task-work run closes its list
    (void)kthread_stop(t);
    for (int i = 0; i < 2000 && READ_ONCE(t->task_work_list) != &task_work_exited; i++)
        msleep(1);
    KEXPECT(READ_ONCE(t->task_work_list) == &task_work_exited);
    // static: were the add to succeed, the item would outlive this case
    static tw_item a = {{}, 1};
    init_task_work(&a.cb, tw_record);
    KEXPECT(task_work_add(t, &a.cb, TWA_RESUME) == -ESRCH);
    put_task_struct(t);
}
