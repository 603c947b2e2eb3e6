// Pseudo terminals and devpts, driven by user programs
// (tests/kernel/user/pty_*.c).
#include <ovrel/ktest.h>
#include "ktest_user.h"

namespace {
int pty_user_run(const char *name)
{
    int status = -1;
    if (ktest_user_run_named(name, &status) != 0)
        return -1;
    if (status != 0)
        pr_err("ktest: %s: status %#x (check %d)\n", name, status, ktest_wexitstatus(status));
    return status;
}
} // namespace

KTEST(pty_pair) { KEXPECT(pty_user_run("pty_pair") == 0); }
KTEST(pty_devpts) { KEXPECT(pty_user_run("pty_devpts") == 0); }
