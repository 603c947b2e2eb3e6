// Fault figures in the image: guest nanoseconds per first-touch anonymous
// fault (write, and read of the zero page) and per copy-on-write fault
// after a page-table copy, each less the cost of the same user access to a
// page already mapped. Run under -icount shift=0 (tools/bench-guest.sh with
// BENCH=bench_fault), where one guest nanosecond is one instruction. A
// figure, not a test: it runs only when named exactly and never fails on
// speed.
#include <ovrel/ktest.h>
#include <ovrel/string.h>
#include <ovrel/sched/clock.h>
#include <ovrel/rmap.h>
#include "ktest_mm.h"

#define BENCH_PAGES 1024UL
#define BENCH_BASE 0x20000000UL
#define BENCH_BASE2 0x30000000UL

// Nanoseconds to touch every page of the range once.
static u64 bench_touch(unsigned long base, bool write)
{
    unsigned long v;
    u64 start = local_clock();
    for (unsigned long i = 0; i < BENCH_PAGES; i++) {
        unsigned long addr = base + i * PAGE_SIZE;
        if (write)
            (void)ft_write(addr, i);
        else
            (void)ft_read(addr, &v);
    }
    return local_clock() - start;
}

KTEST(bench_fault)
{
    if (strcmp(ktest_filter(), "bench_fault"))
        return;
    const unsigned long flags = VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE;
    mm_struct *parent = ft_mm_new();
    mm_struct *child = ft_mm_new();
    KASSERT(parent && child);
    KASSERT(ft_area(parent, BENCH_BASE, BENCH_PAGES, flags));
    vm_area_struct *pv = ft_area(parent, BENCH_BASE2, BENCH_PAGES, flags);
    vm_area_struct *cv = ft_area(child, BENCH_BASE2, BENCH_PAGES, flags);
    KASSERT(pv && cv);

    ft_use(parent);
    u64 zero_read = bench_touch(BENCH_BASE, false);
    u64 mapped_read = bench_touch(BENCH_BASE, false);
    u64 upgrade = bench_touch(BENCH_BASE, true); // zero page -> private page
    u64 mapped_write = bench_touch(BENCH_BASE, true);
    u64 first_write = bench_touch(BENCH_BASE2, true);
    ft_unuse(parent);

    KASSERT(anon_vma_fork(cv, pv) == 0);
    mmap_write_lock(parent);
    mmap_write_lock_nested(child, 1);
    KEXPECT(copy_page_range(cv, pv) == 0);
    flush_tlb_mm(parent);
    mmap_write_unlock(child);
    mmap_write_unlock(parent);
    ft_use(parent);
    u64 cow = bench_touch(BENCH_BASE2, true);
    ft_unuse(parent);
    ft_use(child);
    u64 reuse = bench_touch(BENCH_BASE2, true);
    ft_unuse(child);

    pr_info("bench: user write to a mapped page: %lu ns each\n", (unsigned long)(mapped_write / BENCH_PAGES));
    pr_info("bench: first-touch anonymous write fault: %lu ns each\n",
            (unsigned long)((first_write - mapped_write) / BENCH_PAGES));
    pr_info("bench: first-touch anonymous read fault (zero page): %lu ns each\n",
            (unsigned long)((zero_read - mapped_read) / BENCH_PAGES));
    pr_info("bench: write fault on the zero page: %lu ns each\n",
            (unsigned long)((upgrade - mapped_write) / BENCH_PAGES));
    pr_info("bench: copy-on-write fault after a page-table copy: %lu ns each\n",
            (unsigned long)((cow - mapped_write) / BENCH_PAGES));
    pr_info("bench: write fault reusing the last mapping: %lu ns each\n",
            (unsigned long)((reuse - mapped_write) / BENCH_PAGES));

    KEXPECT(ft_teardown(child) == 0);
    KEXPECT(ft_teardown(parent) == 0);
    ft_mm_free(child);
    ft_mm_free(parent);
}
