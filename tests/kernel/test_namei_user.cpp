// User programs exercising the name-taking system calls.
#include <ovrel/ktest.h>
#include <ovrel/printk.h>
#include <ovrel/fs_struct.h>
#include <ovrel/sched.h>
#include "ktest_user.h"

// Runs one user program by name and expects a wait status of zero. On failure the log shows the
// raw status and the exit code taken from it, which serves as the number of the check.
static void namei_user_expect_pass(ktest_state *__kt, const char *name)
{
    if (!current->fs || !current->fs->root.dentry)
        KSKIP("no root file system");
    int status = -1;
    // The return value tells whether the program could be run, status how it ended.
    KASSERT(ktest_user_run_named(name, &status) == 0);
    if (status != 0)
        pr_err("ktest: user program %s: status %#x (check %d)\n", name, status,
               ktest_wexitstatus(status));
    KEXPECT(status == 0);
}

KTEST(namei_user_open) { namei_user_expect_pass(__kt, "namei_open"); }
KTEST(namei_user_dir) { namei_user_expect_pass(__kt, "namei_dir"); }
KTEST(namei_user_cwd) { namei_user_expect_pass(__kt, "namei_cwd"); }
KTEST(namei_user_bad) { namei_user_expect_pass(__kt, "namei_bad"); }
