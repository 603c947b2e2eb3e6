// Files through the page cache from a user program: offsets, holes, the end
// of file, truncation, and a shared mapping written by a child process.
#include <ovrel/errno.h>
#include <ovrel/ktest.h>
#include "ktest_user.h"

KTEST(filemap_user_files)
{
    int status = 0;
    int ret = ktest_user_run_named("pagecache_files", &status);
    if (ret == -ENOENT)
        KSKIP("no user programs in this image");
    if (ret)
        pr_err("ktest: pagecache_files could not run: %d\n", ret);
    KASSERT(ret == 0);
    if (ktest_wifexited(status) && ktest_wexitstatus(status) == 100)
        KSKIP("no root file system in this kernel yet");
    if (!ktest_wifexited(status) || ktest_wexitstatus(status) != 0)
        pr_err("ktest: pagecache_files ended with status %#x (check %d)\n", status, ktest_wexitstatus(status));
    KEXPECT(ktest_wifexited(status) && ktest_wexitstatus(status) == 0);
}
