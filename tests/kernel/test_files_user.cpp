// User programs over the whole file layer: reads, writes, seeks, directory
// listing and copies between ramfs files.
#include <ovrel/ktest.h>
#include "ktest_user.h"

namespace {
void files_user_expect_pass(ktest_state *__kt, const char *name)
{
    int status = -1;
    KASSERT(ktest_user_run_named(name, &status) == 0);
    if (status != 0)
        pr_err("ktest: user program %s: status %#x (check %d)\n", name, status, ktest_wexitstatus(status));
    KEXPECT(status == 0);
}
} // namespace

KTEST(files_user_rw) { files_user_expect_pass(__kt, "files_rw"); }
KTEST(files_user_dir) { files_user_expect_pass(__kt, "files_dir"); }
KTEST(files_user_copy) { files_user_expect_pass(__kt, "files_copy"); }
