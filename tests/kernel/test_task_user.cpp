// Process creation, exit and waiting seen from user programs: fork, vfork,
// wait4 and threads.
#include <ovrel/ktest.h>
#include <ovrel/printk.h>
#include "ktest_user.h"

static void task_user_expect_pass(ktest_state *__kt, const char *name)
{
    int status = -1;
    KASSERT(ktest_user_run_named(name, &status) == 0);
    if (status != 0)
        pr_err("ktest: user program %s: status %#x (check %d)\n", name, status, ktest_wexitstatus(status));
    KEXPECT(status == 0);
}

KTEST(task_user_fork_wait) { task_user_expect_pass(__kt, "task_fork_wait"); }

KTEST(task_user_threads) { task_user_expect_pass(__kt, "task_threads"); }
