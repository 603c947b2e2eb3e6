// Process calls seen from user programs: CPU-time clocks and interval
// timers, prctl, unshare, pidfds and pid namespaces.
#include <ovrel/ktest.h>
#include <ovrel/printk.h>
#include "ktest_user.h"

#define pcalls_run(name) pcalls_run_(__kt, name)
static void pcalls_run_(ktest_state *__kt, const char *name)
{
    int status = -1;
    KASSERT(ktest_user_run_named(name, &status) == 0);
    if (status != 0)
        pr_err("ktest: %s: exit code %d, signal %d\n", name, ktest_wexitstatus(status), ktest_wtermsig(status));
    KEXPECT(status == 0);
}

KTEST(pcalls_timers_user) { pcalls_run("pcalls_timers"); }
