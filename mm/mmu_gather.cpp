// The TLB gather and the freeing of page tables between areas.
//
// Pages an unmap frees stay referenced in the gather until the TLB has been
// flushed for the gathered range; page-table pages additionally wait for an
// RCU grace period (lockless walkers read tables with interrupts off), or,
// without memory for a batch, for every CPU to answer an empty cross-CPU
// call.
//
// Locking: the gather belongs to one unmap on one stack; the address space's
// tlb_flush_pending counts the gathers in progress on it.
#include <ovrel/tlb.h>
#include <ovrel/pgtable.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/maple_tree.h>
#include <ovrel/rcupdate.h>
#include <ovrel/sched.h>
#include <ovrel/smp.h>
#include <asm/cpufeature.h>
#include "memory_internal.h"

// A batch allocation neither waits nor warns. Failure is an expected outcome: the page side asks
// for a flush and the table side frees the table directly.
#define GFP_BATCH (__GFP_NOWARN | GFP_NOWAIT)

unsigned long tlb_task_size(void)
{
    return (current->thread_info.flags & (1UL << 22)) ? 0xfffff000UL : (1UL << 48);
}

static void __tlb_gather_mmu(mmu_gather *tlb, mm_struct *mm, bool fullmm)
{
    tlb->mm = mm;
    tlb->fullmm = fullmm;
    tlb->table_batch = nullptr;
    tlb->need_flush_all = 0;
    tlb->fully_unshared_tables = 0;
    tlb->batch_count = 0;
    tlb->vma_exec = tlb->vma_huge = tlb->vma_pfn = 0;
    tlb->local.next = nullptr;
    tlb->local.nr = 0;
    // The first batch is part of the gather itself, so collecting pages can begin without
    // allocating memory.
    tlb->local.max = TLB_LOCAL_BATCH;
    tlb->active = &tlb->local;
    __tlb_reset_range(tlb);
    // Announces this gather to others on the same address space. tlb_finish_mmu both tests and
    // drops the count, so each initialisation needs one matching finish.
    atomic_inc(&mm->tlb_flush_pending);
}

void tlb_gather_mmu(mmu_gather *tlb, mm_struct *mm) { __tlb_gather_mmu(tlb, mm, false); }
void tlb_gather_mmu_fullmm(mmu_gather *tlb, mm_struct *mm) { __tlb_gather_mmu(tlb, mm, true); }
void tlb_gather_mmu_vma(mmu_gather *tlb, vm_area_struct *vma)
{
    __tlb_gather_mmu(tlb, vma->vm_mm, false);
    tlb_start_vma(tlb, vma);
}

void tlb_start_vma(mmu_gather *tlb, vm_area_struct *vma)
{
    // A gather for the whole address space is not split by area, so the per-area flags keep their
    // initial zeros.
    if (tlb->fullmm)
        return;
    tlb->vma_exec = !!(vma->vm_flags & VM_EXEC);
    tlb->vma_huge = !!(vma->vm_flags & VM_HUGETLB);
    tlb->vma_pfn = !!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP));
}

// ---- pages ----
static bool tlb_next_batch(mmu_gather *tlb)
{
    // Flushing empties batches but keeps them linked, so a gather that goes on after a flush
    // reuses them before allocating more.
    if (tlb->active->next) {
        tlb->active = tlb->active->next;
        return true;
    }
    // The limit caps how many pages wait for one flush. The built-in batch is not counted in it.
    if (tlb->batch_count == TLB_MAX_BATCHES)
        return false;
    auto *batch = (tlb_page_batch *)__get_free_page(GFP_BATCH);
    if (!batch)
        return false;
    tlb->batch_count++;
    batch->next = nullptr;
    batch->nr = 0;
    batch->max = TLB_BATCH_MAX;
    tlb->active->next = batch;
    tlb->active = batch;
    return true;
}

// Takes over the caller's page reference. True means this page was stored but no slot remains, so
// the caller must run tlb_flush_mmu before adding another; false guarantees a free slot.
bool __tlb_remove_page_size(mmu_gather *tlb, page *pg, int page_size)
{
    tlb_page_batch *batch = tlb->active;
    batch->pages[batch->nr++] = pg;
    if (batch->nr == batch->max) {
        if (!tlb_next_batch(tlb))
            return true;
    }
    return false;
}

static void tlb_batch_pages_flush(mmu_gather *tlb)
{
    // Batches fill in list order, so the first empty one marks the end of the stored pages. This
    // may run only after the TLB flush, as put_page can release the memory for reuse.
    for (tlb_page_batch *batch = &tlb->local; batch && batch->nr; batch = batch->next) {
        unsigned int done = 0;
        while (done < batch->nr) {
            // chunks of 512, giving way between them
            unsigned int n = min(batch->nr - done, 512U);
            // FIXME: swap-cache copies are freed here once swap exists
            for (unsigned int i = 0; i < n; i++)
                put_page(batch->pages[done + i]);
            done += n;
            (void)__cond_resched();
        }
        batch->nr = 0;
    }
    tlb->active = &tlb->local;
}

static void tlb_batch_list_free(mmu_gather *tlb)
{
    tlb_page_batch *next;
    for (tlb_page_batch *batch = tlb->local.next; batch; batch = next) {
        // The link lives in the page about to be freed, so it is read first.
        next = batch->next;
        free_page((unsigned long)batch);
    }
    tlb->local.next = nullptr;
    tlb->batch_count = 0;
}

// ---- the TLB ----
tlb_flush_plan tlb_plan_flush(const mmu_gather *tlb, bool has_range_tlbi)
{
    // The stride is that of the lowest level cleared, since a larger step would miss entries. If
    // both single pages and 2 MB blocks were cleared, the step is one page.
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
    // Invalidating leaf entries alone is enough as long as no table was freed or unshared;
    // otherwise cached links to tables must go too.
    plan.last_level = !tlb->freed_tables && !tlb->unshared_tables;
    if (!tlb->freed_tables) {
        // A level hint is given when exactly one level was cleared: 3 for pages, 2 for PMD
        // entries, 1 for PUD entries. With mixed levels the hint stays 0.
        int levels = tlb->cleared_ptes + tlb->cleared_pmds + tlb->cleared_puds;
        if (levels == 1 && !tlb->cleared_p4ds)
            plan.level = tlb->cleared_ptes ? 3 : tlb->cleared_pmds ? 2 : 1;
    }
    if (tlb->fullmm) {
        // Without freed or unshared tables this leaves an empty plan, and tlb_flush_mmu_tlbonly
        // then issues no flush for a full teardown.
        plan.whole_asid = !plan.last_level;
        plan.start = plan.end = 0;
        return plan;
    }
    // The range is widened to whole strides. With a 2 MB stride, 0x300000 to 0x500000 becomes
    // 0x200000 to 0x600000, two strides.
    plan.start = tlb->start & ~(plan.stride - 1);
    plan.end = (tlb->end + plan.stride - 1) & ~(plan.stride - 1);
    unsigned long pages = (plan.end - plan.start) >> PAGE_SHIFT;
    unsigned long strides = (plan.end - plan.start) / plan.stride;
    // Very large ranges are replaced by one flush of the address space. The page bound of 1 << 21
    // equals 8 GiB with 4 KiB pages; the stride bound applies when range instructions are lacking.
    if ((!has_range_tlbi && strides >= MAX_DVM_OPS) || pages >= (1UL << 21))
        plan.whole_asid = true;
    return plan;
}

void tlb_flush_mmu_tlbonly(mmu_gather *tlb)
{
    // With nothing recorded there is nothing to flush, which lets the table and page paths call
    // this freely.
    if (!(tlb->freed_tables || tlb->cleared_ptes || tlb->cleared_pmds || tlb->cleared_puds ||
          tlb->cleared_p4ds || tlb->unshared_tables))
        return;
    tlb_flush_plan plan = tlb_plan_flush(tlb, system_has_cap(ARM64_HAS_TLB_RANGE));
    if (tlb->fullmm) {
        if (plan.whole_asid)
            flush_tlb_mm(tlb->mm);
    } else if (plan.whole_asid) {
        flush_tlb_mm(tlb->mm);
    } else if (plan.end > plan.start) {
        __flush_tlb_range(tlb->mm, plan.start, plan.end, plan.stride, plan.last_level,
                          plan.level);
    }
    // FIXME: memory notifiers hear of the invalidated range once they exist
    __tlb_reset_range(tlb);
}

// ---- page tables ----
static void tlb_remove_table_free_batch(rcu_head *head)
{
    // Runs after the grace period, when lockless walkers can no longer hold these tables. The
    // batch occupies a page of its own, which is freed last.
    auto *batch = container_of(head, tlb_table_batch, rcu);
    for (unsigned int i = 0; i < batch->nr; i++) {
        pgtable_page_dtor(batch->tables[i]);
        __free_page(batch->tables[i]);
    }
    free_page((unsigned long)batch);
}

static void tlb_table_flush(mmu_gather *tlb)
{
    if (!tlb->table_batch)
        return;
    // the walk caches must forget the tables before they can be reused
    tlb_flush_mmu_tlbonly(tlb);
    call_rcu(&tlb->table_batch->rcu, tlb_remove_table_free_batch);
    // The callback now owns the batch, so the gather must forget it; the next table starts a new
    // one.
    tlb->table_batch = nullptr;
}

static void tlb_remove_table_smp_sync(void *arg) {}

// Waits until the other CPUs have run an empty handler. A CPU walking tables with interrupts off
// cannot answer before it finishes, so on return such earlier walks are over.
void tlb_remove_table_sync_one(void) { smp_call_function(tlb_remove_table_smp_sync, nullptr, 1); }

void tlb_remove_table(mmu_gather *tlb, page *table)
{
    if (!tlb->table_batch) {
        tlb->table_batch = (tlb_table_batch *)__get_free_page(GFP_BATCH);
        // Without a batch there is no RCU head to queue. The table is freed at once, after the
        // flush and the cross-CPU wait have taken the place of the grace period.
        if (!tlb->table_batch) {
            tlb_flush_mmu_tlbonly(tlb);
            tlb_remove_table_sync_one();
            pgtable_page_dtor(table);
            __free_page(table);
            return;
        }
        tlb->table_batch->nr = 0;
    }
    tlb->table_batch->tables[tlb->table_batch->nr++] = table;
    // Flushing as soon as the batch is full keeps a free slot ready for the next call.
    if (tlb->table_batch->nr == TLB_TABLE_BATCH_MAX)
        tlb_table_flush(tlb);
}

void tlb_flush_mmu(mmu_gather *tlb)
{
    // The order matters: pages go back last, because a CPU with a stale translation could
    // otherwise still write to memory that has a new owner.
    tlb_flush_mmu_tlbonly(tlb);
    tlb_table_flush(tlb);
    tlb_batch_pages_flush(tlb);
}

void tlb_finish_mmu(mmu_gather *tlb)
{
    // another gather on this address space may have cleared entries this
    // one relies on: flush everything
    if (atomic_read(&tlb->mm->tlb_flush_pending) > 1) {
        // Forces the strongest plan: fullmm makes the range irrelevant, and freed_tables clears
        // last_level, so tlb_plan_flush selects the whole address space.
        tlb->fullmm = 1;
        tlb->start = tlb->end = ~0UL;
        tlb->freed_tables = 1;
    }
    tlb_flush_mmu(tlb);
    tlb_batch_list_free(tlb);
    // Dropped after the flush, so a gather finishing at the same time still sees this one and
    // flushes everything itself.
    atomic_dec(&tlb->mm->tlb_flush_pending);
}

// ---- freeing page tables of a range ----
static void free_pte_range(mmu_gather *tlb, pmd_t *pmd, unsigned long addr)
{
    page *table = table_page(READ_ONCE(*pmd));
    // The entry is cleared before the table is queued, so new walks cannot reach it; walks already
    // under way are covered by the delayed freeing.
    WRITE_ONCE(*pmd, 0UL);
    pte_free_tlb(tlb, table, addr);
    atomic_long_sub(PAGE_SIZE, &tlb->mm->pgtables_bytes);
}

// Whether the span [start & mask, + size) lies between floor and ceiling.
static bool span_is_free(unsigned long start, unsigned long end, unsigned long mask,
                         unsigned long floor, unsigned long ceiling)
{
    // Tests the whole span of the upper table, not just the part unmapped. With a 1 GiB span,
    // start 0x40200000 becomes 0x40000000, and a floor of 0x40100000 refuses because a neighbour
    // may use the table.
    start &= mask;
    if (start < floor)
        return false;
    // A ceiling of 0 means no upper limit, and ceiling - 1 below then wraps to the highest
    // address. A nonzero ceiling that rounds to 0 must therefore be rejected here.
    if (ceiling) {
        ceiling &= mask;
        if (!ceiling)
            return false;
    }
    return end - 1 <= ceiling - 1;
}

static void free_pmd_range(mmu_gather *tlb, pud_t *pud, unsigned long addr, unsigned long end,
                           unsigned long floor, unsigned long ceiling)
{
    // The loop advances addr, but the later test needs the original start.
    unsigned long start = addr;
    pmd_t *pmd = pmd_offset(pud, addr);
    do {
        unsigned long next = pmd_addr_end(addr, end);
        if (!pmd_none_or_clear_bad(pmd))
            free_pte_range(tlb, pmd, addr);
        addr = next;
    } while (pmd++, addr != end);

    // The PTE tables below are gone by now, but the PMD table itself stays if areas outside the
    // limits could share its span.
    if (!span_is_free(start, end, PUD_MASK, floor, ceiling))
        return;
    page *table = table_page(READ_ONCE(*pud));
    WRITE_ONCE(*pud, 0UL);
    pmd_free_tlb(tlb, table, start);
    atomic_long_sub(PAGE_SIZE, &tlb->mm->pgtables_bytes);
}

static void free_pud_range(mmu_gather *tlb, pgd_t *pgd, unsigned long addr, unsigned long end,
                           unsigned long floor, unsigned long ceiling)
{
    unsigned long start = addr;
    pud_t *pud = pud_offset(pgd, addr);
    do {
        unsigned long next = pud_addr_end(addr, end);
        if (!pud_none_or_clear_bad(pud))
            free_pmd_range(tlb, pud, addr, next, floor, ceiling);
        addr = next;
    } while (pud++, addr != end);

    // The same rule one level up: the PUD table is freed when its whole span lies within the
    // limits.
    if (!span_is_free(start, end, PGDIR_MASK, floor, ceiling))
        return;
    page *table = table_page(READ_ONCE(*pgd));
    WRITE_ONCE(*pgd, 0UL);
    pud_free_tlb(tlb, table, start);
    atomic_long_sub(PAGE_SIZE, &tlb->mm->pgtables_bytes);
}

void free_pgd_range(mmu_gather *tlb, unsigned long addr, unsigned long end, unsigned long floor,
                    unsigned long ceiling)
{
    // A PTE table maps a full PMD span, so the start is rounded down to one. If that reaches below
    // floor, the first table is shared and skipped; a result of 0 means the step wrapped.
    addr &= PMD_MASK;
    if (addr < floor) {
        addr += PMD_SIZE;
        if (!addr)
            return;
    }
    if (ceiling) {
        ceiling &= PMD_MASK;
        if (!ceiling)
            return;
    }
    // Drops the last table when the next area shares it. With end 0x480000 and ceiling 0x500000,
    // the ceiling rounds to 0x400000 and end becomes 0x280000, so the table at 0x400000 stays.
    if (end - 1 > ceiling - 1)
        end -= PMD_SIZE;
    if (addr > end - 1)
        return;

    pgd_t *pgd = pgd_offset(tlb->mm, addr);
    do {
        unsigned long next = pgd_addr_end(addr, end);
        if (!pgd_none_or_clear_bad(pgd))
            free_pud_range(tlb, pgd, addr, next, floor, ceiling);
        addr = next;
    } while (pgd++, addr != end);
}

// Expects mas to be positioned after vma, so that mas_find yields the following areas. Each area
// is unlinked from its reverse maps before the tables under it are freed.
void free_pgtables(mmu_gather *tlb, ma_state *mas, vm_area_struct *vma, unsigned long floor,
                   unsigned long ceiling)
{
    while (vma) {
        unsigned long addr = vma->vm_start;
        // the next area bounds what this one's tables may free
        vm_area_struct *next = (vm_area_struct *)mas_find(mas, ceiling ? ceiling - 1 : ~0UL);
        unlink_anon_vmas(vma);
        unlink_file_vma(vma);

        if (vma->vm_flags & VM_HUGETLB) {
            // FIXME: hugetlb areas free their own tables once huge pages exist
            free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
        } else {
            // merge with following areas that start within 2 MB
            while (next && next->vm_start <= vma->vm_end + PMD_SIZE &&
                   !(next->vm_flags & VM_HUGETLB)) {
                // addr keeps the first area's start while vma moves on, so one call frees the
                // tables of the whole run.
                vma = next;
                next = (vm_area_struct *)mas_find(mas, ceiling ? ceiling - 1 : ~0UL);
                unlink_anon_vmas(vma);
                unlink_file_vma(vma);
            }
            // A table shared with the next area is left for that area's turn. Since floor stays at
            // its original value, the later call can round down over this area and free it.
            free_pgd_range(tlb, addr, vma->vm_end, floor, next ? next->vm_start : ceiling);
        }
        vma = next;
    }
}
