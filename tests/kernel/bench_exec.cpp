// The cost of one exec, from the execve system call to the new program's
// first instruction, in guest nanoseconds: a program executes itself N
// times (the run with N = 0 subtracted). Two forms of the same program: a
// static ELF file (the ELF loader maps it from the file) and the test
// format's flat image (the exec core plus a copy of the image). A figure,
// not a test: it runs only when named exactly ("ktest=bench_exec") and never
// fails on speed.
#include <ovrel/ktest.h>
#include <ovrel/sched/clock.h>
#include <ovrel/string.h>
#include "ktest_exec.h"

#define BENCH_EXEC_ROUNDS 2000UL

static u64 bench_exec_run(ktest_state *__kt, const char *path, const char *rounds)
{
    const char *argv[] = {path, rounds, nullptr};
    const char *envp[] = {nullptr};
    int err = -1;
    u64 start = local_clock();
    int status = ktest_exec_run(path, argv, envp, &err);
    u64 total = local_clock() - start;
    KEXPECT(err == 0 && status == 0);
    return total;
}

KTEST(bench_exec)
{
    if (strcmp(ktest_filter(), "bench_exec"))
        return;
    KASSERT(ktest_exec_tree());
    static const struct {
        const char *path, *what;
    } forms[] = {{"/exec_t/bench.elf", "a static ELF program"}, {"/exec_t/bench", "a flat test program"}};
    for (auto &f : forms) {
        u64 empty = bench_exec_run(__kt, f.path, "0");
        u64 full = bench_exec_run(__kt, f.path, "2000");
        u64 each = full > empty ? (full - empty) / BENCH_EXEC_ROUNDS : 0;
        pr_info("bench: exec of %s to its first instruction: %llu ns each (%lu execs)\n", f.what,
                (unsigned long long)each, BENCH_EXEC_ROUNDS);
    }
}
