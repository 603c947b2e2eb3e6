// Allocation figures in the image: guest nanoseconds per order-0 page
// allocation and free (through the per-CPU lists) and per kmalloc(64)/kfree.
// Run under -icount shift=0 (tools/bench-guest.sh), where one guest
// nanosecond is one instruction. A figure, not a test: it runs only when
// named exactly ("ktest=bench_alloc") and never fails on speed.
#include <ovrel/ktest.h>
#include <ovrel/gfp.h>
#include <ovrel/mm.h>
#include <ovrel/slab.h>
#include <ovrel/string.h>
#include <ovrel/sched/clock.h>

#define BENCH_ROUNDS 20000
#define BENCH_BATCH 64

template <typename F> static u64 bench_ns(F step)
{
    u64 start = local_clock();
    for (int i = 0; i < BENCH_ROUNDS; i++)
        step();
    return local_clock() - start;
}

KTEST(bench_alloc)
{
    if (strcmp(ktest_filter(), "bench_alloc"))
        return;
    static void *held[BENCH_BATCH];

    u64 ns = bench_ns([] {
        page *p = alloc_pages(GFP_KERNEL, 0);
        __free_pages(p, 0);
    });
    pr_info("bench: order-0 page alloc+free: %llu ns each\n", ns / BENCH_ROUNDS);

    ns = bench_ns([] {
        for (int j = 0; j < BENCH_BATCH; j++)
            held[j] = alloc_pages(GFP_KERNEL, 0);
        for (int j = 0; j < BENCH_BATCH; j++)
            __free_pages((page *)held[j], 0);
    });
    pr_info("bench: order-0 page alloc+free, %d at a time: %llu ns each\n", BENCH_BATCH,
            ns / (BENCH_ROUNDS * (u64)BENCH_BATCH));

    ns = bench_ns([] { kfree(kmalloc(64, GFP_KERNEL)); });
    pr_info("bench: kmalloc(64)+kfree: %llu ns each\n", ns / BENCH_ROUNDS);

    ns = bench_ns([] {
        for (int j = 0; j < BENCH_BATCH; j++)
            held[j] = kmalloc(64, GFP_KERNEL);
        for (int j = 0; j < BENCH_BATCH; j++)
            kfree(held[j]);
    });
    pr_info("bench: kmalloc(64)+kfree, %d at a time: %llu ns each\n", BENCH_BATCH,
            ns / (BENCH_ROUNDS * (u64)BENCH_BATCH));
    KEXPECT(true);
}
