// Process creation, exit and waiting in the image: processes and threads
// made by kernel_clone, exit statuses through kernel_wait, orphans adopted
// by the reaper (the tests run in the first process, pid 1), zombies
// reaped, records released after an RCU grace period, and no task or pid
// left behind.
#include <ovrel/completion.h>
#include <ovrel/errno.h>
#include <ovrel/ktest.h>
#include <ovrel/pid.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/sched/task.h>
#include <ovrel/signal.h>
#include <ovrel/delay.h>

#include "../../kernel/exit_internal.h"

namespace {

// What a test child does: run `body`, then exit with `code`.
struct task_child {
    int (*body)(task_child *c);
    completion started;  // the child runs
    completion go;       // the test lets it go on
    int code;            // exit() argument
    pid_t seen_pid, seen_tgid;
    int seen_exit_signal;
    void *data;
};

int task_child_fn(void *arg)
{
    task_child *c = (task_child *)arg;
    c->seen_pid = current->pid;
    c->seen_tgid = current->tgid;
    c->seen_exit_signal = current->exit_signal;
    int code = c->body ? c->body(c) : c->code;
    do_exit(exit_status_from_code(code));
}

int wait_for_go(task_child *c)
{
    complete(&c->started);
    wait_for_completion(&c->go);
    return c->code;
}

void task_child_init(task_child *c, int (*body)(task_child *), int code)
{
    *c = task_child{};
    c->body = body;
    c->code = code;
    init_completion(&c->started);
    init_completion(&c->go);
}

pid_t spawn(task_child *c, u64 flags, int exit_signal)
{
    kernel_clone_args args = {};
    args.flags = flags;
    args.exit_signal = exit_signal;
    args.thread_fn = task_child_fn;
    args.thread_arg = c;
    args.kthread = 1;
    return kernel_clone(&args);
}

// Waits (at most about a second) until cond holds.
template <typename F> bool eventually(F cond)
{
    for (int i = 0; i < 1000; i++) {
        if (cond())
            return true;
        msleep(1);
    }
    return cond();
}

int count_tasks(void)
{
    read_lock_irq(&task_list_lock);
    int n = nr_tasks;
    read_unlock_irq(&task_list_lock);
    return n;
}

} // namespace

KTEST(task_exit_status_through_kernel_wait)
{
    struct {
        int code, status;
    } cases[] = {{42, 42 << 8}, {0, 0}, {256, 0}, {255, 0xff00}};
    for (auto &c : cases) {
        task_child child;
        task_child_init(&child, nullptr, c.code);
        pid_t pid = spawn(&child, 0, SIGCHLD);
        KASSERT(pid > 0);
        int status = -1;
        KEXPECT(kernel_wait(pid, &status) == pid);
        // a zero status is not written
        KEXPECT(status == (c.status ? c.status : -1));
        KEXPECT(child.seen_pid == pid && child.seen_tgid == pid);
        KEXPECT(child.seen_exit_signal == SIGCHLD);
        // reaped: the pid is gone
        rcu_read_lock();
        KEXPECT(!find_vpid(pid));
        rcu_read_unlock();
    }
}

KTEST(task_wait_nohang_and_no_child)
{
    task_child child;
    task_child_init(&child, wait_for_go, 3);
    pid_t pid = spawn(&child, 0, SIGCHLD);
    KASSERT(pid > 0);
    wait_for_completion(&child.started);
    // a live child: WNOHANG answers 0 at once
    KEXPECT(kernel_wait4(pid, nullptr, WNOHANG, nullptr) == 0);
    // not our child, no such pid, options wait4 refuses
    KEXPECT(kernel_wait4(0x3ffffff, nullptr, WNOHANG, nullptr) == -ECHILD);
    KEXPECT(kernel_wait4(pid, nullptr, WNOWAIT, nullptr) == -EINVAL);
    KEXPECT(kernel_wait4((pid_t)0x80000000, nullptr, 0, nullptr) == -ESRCH);
    complete(&child.go);
    int status = 0;
    KEXPECT(kernel_wait(pid, &status) == pid);
    KEXPECT(status == 3 << 8);
    KEXPECT(kernel_wait(pid, &status) == -ECHILD);
}

KTEST(task_clone_exit_signal_rules)
{
    task_child child;
    task_child_init(&child, wait_for_go, 5);
    pid_t pid = spawn(&child, 0, 0); // no exit signal: a "clone" child
    KASSERT(pid > 0);
    wait_for_completion(&child.started);
    KEXPECT(kernel_wait4(pid, nullptr, WNOHANG, nullptr) == -ECHILD);
    KEXPECT(kernel_wait4(pid, nullptr, WNOHANG | (int)__WCLONE, nullptr) == 0);
    complete(&child.go);
    waitid_info info = {};
    KEXPECT(kernel_waitid(P_PID, pid, &info, WEXITED | (int)__WALL, nullptr) == pid);
    KEXPECT(info.pid == pid && info.cause == CLD_EXITED && info.status == 5);
}

KTEST(task_clone_flag_errors_leave_nothing)
{
    int before = count_tasks();
    u64 bad[] = {
        CLONE_SAME_GROUP,                              // a thread needs shared handlers
        CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND,        // ... and a shared address space
        CLONE_SHARE_SIGHAND,
        CLONE_NEW_MOUNT | CLONE_SHARE_FS,
        CLONE_RETURN_PIDFD | CLONE_RESERVED_DETACHED,
    };
    for (u64 flags : bad) {
        task_child child;
        task_child_init(&child, nullptr, 0);
        KEXPECT(spawn(&child, flags, SIGCHLD) == -EINVAL);
    }
    KEXPECT(count_tasks() == before);
}

namespace {

// A thread of the child's own process: shares the group, never a zombie.
int make_thread(task_child *c)
{
    task_child *t = (task_child *)c->data;
    pid_t tid = spawn(t, CLONE_SAME_GROUP | CLONE_SHARE_SIGHAND | CLONE_SHARE_VM, SIGCHLD);
    if (tid <= 0)
        return 10;
    wait_for_completion(&t->started);
    int ret = 0;
    if (t->seen_tgid != current->tgid || t->seen_exit_signal != -1)
        ret = 11;
    else if (get_nr_threads(current) != 2)
        ret = 12;
    complete(&t->go);
    // the thread releases itself: the count drops back
    if (!eventually([] { return get_nr_threads(current) == 1; }))
        ret = 13;
    return ret;
}

} // namespace

KTEST(task_thread_joins_group_and_goes)
{
    task_child proc, thread;
    task_child_init(&proc, make_thread, 0);
    task_child_init(&thread, wait_for_go, 99);
    proc.data = &thread;
    pid_t pid = spawn(&proc, 0, SIGCHLD);
    KASSERT(pid > 0);
    int status = -1;
    KEXPECT(kernel_wait(pid, &status) == pid);
    KEXPECT(status == -1); // the process exited with 0: every check held
    KEXPECT(thread.seen_pid != pid);
}

namespace {

// Creates a grandchild and exits at once, orphaning it.
int orphan_a_child(task_child *c)
{
    task_child *g = (task_child *)c->data;
    if (spawn(g, 0, SIGUSR1) <= 0)
        return 10;
    wait_for_completion(&g->started);
    return 0;
}

} // namespace

KTEST(task_orphan_adopted_by_reaper)
{
    task_child parent, grandchild;
    task_child_init(&parent, orphan_a_child, 0);
    task_child_init(&grandchild, wait_for_go, 7);
    parent.data = &grandchild;
    pid_t ppid = spawn(&parent, 0, SIGCHLD);
    KASSERT(ppid > 0);
    int status = -1;
    KEXPECT(kernel_wait(ppid, &status) == ppid);
    KEXPECT(status == -1);

    // the grandchild now belongs to the reaper (the first process, which
    // runs these tests), with SIGCHLD as its exit signal
    pid_t gpid = grandchild.seen_pid;
    task_struct *g = find_get_task_by_vpid(gpid);
    KASSERT(g);
    KEXPECT(g->real_parent->tgid == 1);
    KEXPECT(same_thread_group(g->real_parent, current));
    KEXPECT(g->exit_signal == SIGCHLD);
    put_task_struct(g);
    complete(&grandchild.go);
    KEXPECT(kernel_wait(gpid, &status) == gpid);
    KEXPECT(status == 7 << 8);
}

KTEST(task_zombie_then_released_after_rcu)
{
    int tasks_before = count_tasks();
    task_child child;
    task_child_init(&child, nullptr, 9);
    pid_t pid = spawn(&child, 0, SIGCHLD);
    KASSERT(pid > 0);
    task_struct *t = find_get_task_by_vpid(pid);
    KASSERT(t);
    // dead but not reaped: a zombie that keeps its pid
    KEXPECT(eventually([t] { return READ_ONCE(t->exit_state) == EXIT_ZOMBIE; }));
    rcu_read_lock();
    KEXPECT(find_vpid(pid) != nullptr);
    rcu_read_unlock();
    int status = 0;
    KEXPECT(kernel_wait(pid, &status) == pid);
    KEXPECT(status == 9 << 8);
    KEXPECT(t->exit_state == EXIT_DEAD);
    // the record outlives the reap by a grace period only for our reference
    rcu_barrier();
    KEXPECT(refcount_read(&t->rcu_users) == 0);
    KEXPECT(refcount_read(&t->usage) == 1);
    put_task_struct(t);
    KEXPECT(count_tasks() == tasks_before);
}

KTEST(task_autoreap_when_sigchld_ignored)
{
    // a parent that ignores SIGCHLD keeps no zombies: wait finds nothing
    task_child proc;
    auto body = [](task_child *c) -> int {
        kernel_sigaction(SIGCHLD, SIG_IGN);
        task_child *kid = (task_child *)c->data;
        pid_t pid = spawn(kid, 0, SIGCHLD);
        if (pid <= 0)
            return 10;
        if (kernel_wait(pid, nullptr) != -ECHILD)
            return 11;
        return 0;
    };
    task_child kid;
    task_child_init(&proc, body, 0);
    task_child_init(&kid, nullptr, 1);
    proc.data = &kid;
    pid_t pid = spawn(&proc, 0, SIGCHLD);
    KASSERT(pid > 0);
    int status = -1;
    KEXPECT(kernel_wait(pid, &status) == pid);
    KEXPECT(status == -1);
}

KTEST(task_vfork_parent_waits)
{
    static int order;
    order = 0;
    task_child child;
    auto body = [](task_child *c) -> int {
        msleep(20);
        order = 1; // before the parent may go on
        return 4;
    };
    task_child_init(&child, body, 0);
    pid_t pid = spawn(&child, CLONE_VFORK_WAIT | CLONE_SHARE_VM, SIGCHLD);
    KASSERT(pid > 0);
    KEXPECT(order == 1);
    int status = 0;
    KEXPECT(kernel_wait(pid, &status) == pid);
    KEXPECT(status == 4 << 8);
}

KTEST(task_no_leaks_after_many_forks)
{
    int tasks_before = count_tasks();
    int procs_before = nr_processes();
    unsigned int pids_before = init_pid_ns.pid_allocated;
    for (int i = 0; i < 50; i++) {
        task_child child;
        task_child_init(&child, nullptr, i);
        pid_t pid = spawn(&child, 0, SIGCHLD);
        KASSERT(pid > 0);
        int status = 0;
        KEXPECT(kernel_wait(pid, &status) == pid);
        KEXPECT(status == (i & 0xff) << 8);
    }
    rcu_barrier();
    KEXPECT(count_tasks() == tasks_before);
    KEXPECT(nr_processes() == procs_before);
    KEXPECT(init_pid_ns.pid_allocated == pids_before);
}
