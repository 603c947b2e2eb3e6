// Range arithmetic of page-table walks, kept apart so that it can be
// checked on the host: the TLB flush plan of a gather, the bounds of the
// tables that freeing a range may release, and the fault-around window.
#include <ovrel/tlb.h>
#include <ovrel/errno.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

// ---- the gather's flush ----
tlb_flush_plan tlb_plan_flush(const mmu_gather *tlb, bool has_range_tlbi)
{
    tlb_flush_plan plan = {};
    if (tlb->cleared_ptes)
        plan.stride = PAGE_SIZE;
    else if (tlb->cleared_pmds)
        plan.stride = PMD_SIZE;
    else if (tlb->cleared_puds)
        plan.stride = PUD_SIZE;
    else if (tlb->cleared_p4ds)
        plan.stride = PGDIR_SIZE;
    else
        plan.stride = PAGE_SIZE;
    plan.last_level = !tlb->freed_tables && !tlb->unshared_tables;
    if (!tlb->freed_tables) {
        int levels = tlb->cleared_ptes + tlb->cleared_pmds + tlb->cleared_puds;
        if (levels == 1 && !tlb->cleared_p4ds)
            plan.level = tlb->cleared_ptes ? 3 : tlb->cleared_pmds ? 2 : 1;
    }
    if (tlb->fullmm) {
        plan.whole_asid = !plan.last_level;
        plan.start = plan.end = 0;
        return plan;
    }
    plan.start = tlb->start & ~(plan.stride - 1);
    plan.end = (tlb->end + plan.stride - 1) & ~(plan.stride - 1);
    unsigned long pages = (plan.end - plan.start) >> PAGE_SHIFT;
    unsigned long strides = (plan.end - plan.start) / plan.stride;
    if ((!has_range_tlbi && strides >= MAX_DVM_OPS) || pages >= (1UL << 21))
        plan.whole_asid = true;
    return plan;
}

// ---- freeing tables ----
bool pgtable_free_bounds(unsigned long *addr, unsigned long *end, unsigned long floor,
                         unsigned long ceiling)
{
    unsigned long start = *addr & PMD_MASK;
    if (start < floor) {
        start += PMD_SIZE;
        if (!start)
            return false;
    }
    if (ceiling) {
        ceiling &= PMD_MASK;
        if (!ceiling)
            return false;
    }
    unsigned long stop = *end;
    if (stop - 1 > ceiling - 1)
        stop -= PMD_SIZE;
    if (start > stop - 1)
        return false;
    *addr = start;
    *end = stop;
    return true;
}

bool pgtable_span_is_free(unsigned long start, unsigned long end, unsigned long mask,
                          unsigned long floor, unsigned long ceiling)
{
    start &= mask;
    if (start < floor)
        return false;
    if (ceiling) {
        ceiling &= mask;
        if (!ceiling)
            return false;
    }
    return end - 1 <= ceiling - 1;
}

// ---- fault-around ----
unsigned long fault_around_bytes = 65536;

int fault_around_bytes_set(unsigned long val)
{
    if (val / PAGE_SIZE > 512)
        return -EINVAL;
    // a power of two, at least one page (which turns fault-around off)
    if (val > PAGE_SIZE)
        fault_around_bytes = 1UL << (63 - __builtin_clzl(val));
    else
        fault_around_bytes = PAGE_SIZE;
    return 0;
}

void fault_around_window(unsigned long address, unsigned long pgoff, unsigned long vm_start,
                         unsigned long vm_pgoff, unsigned long vm_pages, unsigned long nr_pages,
                         unsigned long *start_addr, unsigned long *first, unsigned long *last)
{
    unsigned long mask = ~(nr_pages * PAGE_SIZE - 1) & PAGE_MASK;
    unsigned long start = address & mask;
    if (start < vm_start)
        start = vm_start;
    *start_addr = start;
    unsigned long off = ((address - start) >> PAGE_SHIFT) & 511;
    *first = pgoff - off;
    unsigned long stop = *first + nr_pages - 1;
    // the end of the PTE table of the window's start, and of the area
    unsigned long table_end = *first + (511 - ((start >> PAGE_SHIFT) & 511));
    if (table_end < stop)
        stop = table_end;
    unsigned long area_last = vm_pgoff + vm_pages - 1;
    if (area_last < stop)
        stop = area_last;
    *last = stop;
}
