// Pipes and FIFOs, driven by a user program (tests/kernel/user/elf_pipe.c).
#include <ovrel/ktest.h>
#include "ktest_user.h"

KTEST(elf_pipe_user)
{
    int status = -1;
    KASSERT(ktest_user_run_named("elf_pipe", &status) == 0);
    if (status != 0)
        pr_err("ktest: elf_pipe: exit code %d, signal %d\n", ktest_wexitstatus(status), ktest_wtermsig(status));
    KEXPECT(status == 0);
}
