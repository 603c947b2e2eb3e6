// The small process calls from a user program (ids, groups and sessions,
// nice values, identification, statistics, the current CPU).
#include <ovrel/ktest.h>
#include <ovrel/printk.h>
#include "ktest_user.h"

KTEST(user_misc_calls)
{
    int status = -1;
    KASSERT(ktest_user_run_named("misc_calls", &status) == 0);
    if (status != 0)
        pr_err("ktest: user program misc_calls: status %#x (failing check %d)\n", status,
               ktest_wexitstatus(status));
    KEXPECT(status == 0);
}

// The scheduler's policy, parameter and affinity calls.
KTEST(user_sched_calls)
{
    int status = -1;
    KASSERT(ktest_user_run_named("sched_calls", &status) == 0);
    if (status != 0)
        pr_err("ktest: user program sched_calls: status %#x (failing check %d)\n", status,
               ktest_wexitstatus(status));
    KEXPECT(status == 0);
}
