// File locks and leases driven by user programs (tests/kernel/user/locks_*.c):
// two processes contending for record locks, flock locks and leases, with
// /proc/locks read as they go.
#include <ovrel/ktest.h>
#include "ktest_user.h"

namespace {
int locks_user_run(ktest_state *__kt, const char *name)
{
    int status = -1;
    if (ktest_user_run_named(name, &status) != 0) {
        KEXPECT(false);
        return -1;
    }
    if (status != 0)
        pr_err("ktest: %s: exit code %d, signal %d\n", name, ktest_wexitstatus(status), ktest_wtermsig(status));
    return status;
}
} // namespace

KTEST(locks_user_posix) { KEXPECT(locks_user_run(__kt, "locks_posix") == 0); }
KTEST(locks_user_lease) { KEXPECT(locks_user_run(__kt, "locks_lease") == 0); }
KTEST(locks_user_close_race) { KEXPECT(locks_user_run(__kt, "locks_race") == 0); }
