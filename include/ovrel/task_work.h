#pragma once
// Task work: any context asks a task to run a callback in its own context,
// on its next return to user space (or at its next signal check) and at the
// latest when it exits. The final release of a file dropped from user
// context runs this way.
#include <ovrel/rcupdate.h>
#include <ovrel/compiler.h>

struct task_struct;

// A work item is the two-word callback record RCU uses; its memory is the
// caller's until the function has run or the item was cancelled.
typedef rcu_head callback_head;
typedef void (*task_work_func_t)(callback_head *);

static inline void init_task_work(callback_head *twork, task_work_func_t func) { twork->func = func; }

// How the target learns of new work.
enum task_work_notify_mode {
    TWA_NONE = 0,         // no notification: it runs at the next natural chance
    TWA_RESUME = 1,       // on the way back to user space
    TWA_SIGNAL = 2,       // like a pending signal: interrupts interruptible sleeps
    TWA_SIGNAL_NO_IPI = 3, // like TWA_SIGNAL without kicking a running task
};

// The marker a task's list holds once it passed its final run.
extern callback_head task_work_exited;

// Queues work on task: 0, or -ESRCH when the task accepts no more work.
[[nodiscard]] int task_work_add(task_struct *task, callback_head *twork, enum task_work_notify_mode mode);
// Removes and answers the first queued item match accepts, or null.
callback_head *task_work_cancel_match(task_struct *task, bool (*match)(callback_head *, void *), void *data);
// Removes and answers the first queued item with function func, or null.
callback_head *task_work_cancel_func(task_struct *task, task_work_func_t func);
// Removes that very item: true when it was still queued.
bool task_work_cancel(task_struct *task, callback_head *cb);
// Runs the current task's pending work, newest first, until none is left.
void task_work_run(void);

bool task_work_pending(const task_struct *task);

// The final run at exit: afterwards the task accepts no more work.
static inline void exit_task_work(task_struct *task) { task_work_run(); }
