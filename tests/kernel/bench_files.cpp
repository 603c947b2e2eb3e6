// The cost of everyday file operations from a user program on ramfs:
// open+close, a 4 KB cached read, stat of a 5-component path and
// create+unlink, in guest nanoseconds per operation (the same program
// without operations subtracted). A figure, not a test: it runs only when
// named exactly ("ktest=bench_files") and never fails on speed.
#include <ovrel/ktest.h>
#include <ovrel/sched/clock.h>
#include <ovrel/string.h>
#include "ktest_user.h"

#define BENCH_FILES_OPS 20000UL

static u64 bench_files_run(ktest_state *__kt, unsigned long op, unsigned long count)
{
    int status = -1;
    u64 start = local_clock();
    int ret = ktest_user_run_named_arg("files_bench", (long)((op << 32) | count), &status);
    u64 total = local_clock() - start;
    KEXPECT(ret == 0 && status == 0);
    return total;
}

KTEST(bench_files)
{
    static const char *const what[] = {"open+close", "4 KB cached read", "stat of a 5-component path",
                                       "create+unlink"};
    if (strcmp(ktest_filter(), "bench_files"))
        return;
    for (unsigned long op = 0; op < 4; op++) {
        u64 empty = bench_files_run(__kt, op, 0);
        u64 full = bench_files_run(__kt, op, BENCH_FILES_OPS);
        u64 each = full > empty ? (full - empty) / BENCH_FILES_OPS : 0;
        pr_info("bench: %s on ramfs from a user program: %llu ns each (%lu operations)\n", what[op],
                (unsigned long long)each, BENCH_FILES_OPS);
    }
}
