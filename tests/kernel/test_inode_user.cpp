// Attribute-change system calls from a user program (chmod, chown,
// utimensat as root and as an unprivileged user, set-id stripping on write).
#include <ovrel/errno.h>
#include <ovrel/ktest.h>
#include "ktest_user.h"

KTEST(inode_user_attr_calls)
{
    int status = 0;
    int ret = ktest_user_run_named("inode_attr", &status);
    if (ret == -ENOENT)
        KSKIP("no user programs in this image");
    if (ret)
        pr_err("ktest: inode_attr could not run: %d\n", ret);
    KASSERT(ret == 0);
    if (!ktest_wifexited(status) || ktest_wexitstatus(status) != 0)
        pr_err("ktest: inode_attr ended with status %#x (check %d)\n", status, ktest_wexitstatus(status));
    KEXPECT(ktest_wifexited(status) && ktest_wexitstatus(status) == 0);
}
