// Job control from user programs: stop and continue of a sleeping child,
// the parent's wait reports, and the sleep's restart afterwards.
#include <ovrel/ktest.h>
#include <ovrel/printk.h>
#include "ktest_user.h"

KTEST(jobctl_stop_continue_restart)
{
    int status = -1;
    KASSERT(ktest_user_run_named("jobctl_stop", &status) == 0);
    if (status != 0)
        pr_err("ktest: jobctl_stop: status %#x (check %d)\n", status, ktest_wexitstatus(status));
    KEXPECT(status == 0);
}
