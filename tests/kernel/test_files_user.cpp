// User programs over the whole file layer: reads, writes, seeks, directory
// listing, descriptor numbers and copies between ramfs files.
#include <ovrel/ktest.h>
#include "ktest_user.h"

namespace {
// The copy program's answer when the kernel has no splice engine.
constexpr int FILES_NO_SPLICE = 200;

int files_user_run(ktest_state *__kt, const char *name)
{
    int status = -1;
    if (ktest_user_run_named(name, &status) != 0) {
        KEXPECT(false);
        return -1;
    }
    if (status != 0 && ktest_wexitstatus(status) != FILES_NO_SPLICE)
        pr_err("ktest: user program %s: status %#x (check %d)\n", name, status, ktest_wexitstatus(status));
    return status;
}
} // namespace

KTEST(files_user_rw) { KEXPECT(files_user_run(__kt, "files_rw") == 0); }
KTEST(files_user_dir) { KEXPECT(files_user_run(__kt, "files_dir") == 0); }
KTEST(files_user_fds) { KEXPECT(files_user_run(__kt, "files_fds") == 0); }

KTEST(files_user_copy)
{
    int status = files_user_run(__kt, "files_copy");
    if (status > 0 && ktest_wexitstatus(status) == FILES_NO_SPLICE)
        KSKIP("sendfile and copy_file_range need the splice engine");
    KEXPECT(status == 0);
}
