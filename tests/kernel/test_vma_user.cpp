// Memory areas driven from a user program: mmap, munmap and brk with page
// faults on the way, and a copy-on-write fork.
#include <ovrel/ktest.h>
#include <ovrel/errno.h>
#include <ovrel/printk.h>
#include "ktest_user.h"

KTEST(vma_user_calls)
{
    int status = -1;
    int err = ktest_user_run_named("vma_calls", &status);
    if (err == -ENOENT)
        KSKIP("the test image has no vma_calls program");
    if (err == -ECHILD)
        KSKIP("processes cannot be waited for yet");
    KASSERT(err == 0);
    if (!ktest_wifexited(status) || ktest_wexitstatus(status) != 0)
        pr_err("vma_user_calls: wait status %#x\n", status);
    KEXPECT(ktest_wifexited(status) && ktest_wexitstatus(status) == 0);
}
