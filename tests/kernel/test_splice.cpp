// splice, tee, vmsplice, sendfile and range cloning driven by user programs
// (tests/kernel/user/splice_*.c).
#include <ovrel/ktest.h>
#include "ktest_user.h"

static int splice_user_run(const char *name)
{
    int status = -1;
    if (ktest_user_run_named(name, &status) != 0)
        return -1;
    if (status != 0)
        pr_err("ktest: %s: exit code %d, signal %d\n", name, ktest_wexitstatus(status),
               ktest_wtermsig(status));
    return status;
}

KTEST(splice_user_ops) { KEXPECT(splice_user_run("splice_ops") == 0); }

KTEST(splice_user_clone) { KEXPECT(splice_user_run("splice_clone") == 0); }
