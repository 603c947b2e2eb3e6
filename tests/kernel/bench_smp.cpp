// Cross-CPU call figures in the image: guest nanoseconds (instructions,
// under -icount shift=0, see tools/bench-guest.sh with SMP=4) for a
// synchronous call to one other CPU and back, an asynchronous record sent
// and seen run, a call to every other CPU, and a stop-machine round. A
// figure, not a test: it runs only when named exactly ("ktest=bench_smp")
// and never fails on speed.
#include <ovrel/ktest.h>
#include <ovrel/smp.h>
#include <ovrel/stop_machine.h>
#include <ovrel/string.h>
#include <ovrel/sched/clock.h>
#include <asm/barrier.h>

#define BENCH_ROUNDS 2000

static volatile int async_runs;
static void nop_fn(void *unused) {}
static void count_fn(void *unused) { async_runs = async_runs + 1; }
static int stop_nop(void *unused) { return 0; }

KTEST(bench_smp)
{
    if (strcmp(ktest_filter(), "bench_smp"))
        return;
    if (num_online_cpus() < 2)
        KSKIP("needs a second online CPU");
    int target = cpumask_any_but(cpu_online_mask, smp_processor_id());
    u64 t0 = local_clock();
    for (int i = 0; i < BENCH_ROUNDS; i++)
        KASSERT(smp_call_function_single(target, nop_fn, nullptr, 1) == 0);
    u64 single = local_clock() - t0;

    static call_single_data_t csd;
    INIT_CSD(&csd, count_fn, nullptr);
    async_runs = 0;
    t0 = local_clock();
    for (int i = 0; i < BENCH_ROUNDS; i++) {
        KASSERT(smp_call_function_single_async(target, &csd) == 0);
        while (async_runs != i + 1)
            cpu_relax();
    }
    u64 async = local_clock() - t0;

    t0 = local_clock();
    for (int i = 0; i < BENCH_ROUNDS; i++)
        smp_call_function(nop_fn, nullptr, 1);
    u64 all = local_clock() - t0;

    t0 = local_clock();
    for (int i = 0; i < BENCH_ROUNDS / 10; i++)
        KASSERT(stop_machine(stop_nop, nullptr, nullptr) == 0);
    u64 stop = local_clock() - t0;

    pr_info("bench: cross-CPU call round trip (CPU%d to CPU%d, waiting): %llu ns each\n", smp_processor_id(),
            target, (unsigned long long)(single / BENCH_ROUNDS));
    pr_info("bench: asynchronous record sent and run: %llu ns each\n", (unsigned long long)(async / BENCH_ROUNDS));
    pr_info("bench: call to the %u other CPUs, waiting: %llu ns each\n", num_online_cpus() - 1,
            (unsigned long long)(all / BENCH_ROUNDS));
    pr_info("bench: stop-machine round on %u CPUs: %llu ns each\n", num_online_cpus(),
            (unsigned long long)(stop / (BENCH_ROUNDS / 10)));
    KEXPECT(true);
}
