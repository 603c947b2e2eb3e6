// The per-process proc files as a user program sees them.
#include <ovrel/errno.h>
#include <ovrel/init_syscalls.h>
#include <ovrel/ktest.h>
#include <ovrel/printk.h>

#include "ktest_user.h"

// Ensures /proc exists, then passes only if the procfs_files user program exits normally with code
// 0.
KTEST(procfs_user_files)
{
    int err = init_mkdir("/proc", 0555);
    // A /proc left by earlier setup is as good as a new one.
    KASSERT(err == 0 || err == -EEXIST);
    int status = -1;
    KEXPECT(ktest_user_run_named("procfs_files", &status) == 0);
    KEXPECT(ktest_wifexited(status) && ktest_wexitstatus(status) == 0);
    if (ktest_wexitstatus(status))
        pr_err("procfs_files: check %d failed\n", ktest_wexitstatus(status));
}
