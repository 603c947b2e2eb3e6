#pragma once
// The TLB gather: pages and page-table pages that an unmap frees are
// collected with the virtual range and the table levels it touched; the TLB
// is flushed once for that range and only then are the pages freed (page
// tables after an RCU grace period, for lockless walkers).
//
// A gather lives on the stack of one unmap: tlb_gather_mmu*, any number of
// tlb_flush_mmu, one tlb_finish_mmu. The caller holds the mmap lock; PTEs
// are cleared under their table's lock before the pages are queued here.
#include <ovrel/types.h>
#include <ovrel/mm.h>
#include <ovrel/rcupdate.h>

// A batch of pages waiting for the flush.
struct tlb_page_batch {
    tlb_page_batch *next;
    unsigned int nr;
    unsigned int max;
    page *pages[];
};
// The local batch inside the record, and the extra batches (one page each).
#define TLB_LOCAL_BATCH 8U
#define TLB_BATCH_MAX ((unsigned int)((PAGE_SIZE - sizeof(tlb_page_batch)) / sizeof(page *)))
#define TLB_MAX_BATCHES 19U
static_assert(TLB_BATCH_MAX == 510);

// Page-table pages waiting for the RCU-delayed free (one page).
struct tlb_table_batch {
    rcu_head rcu;
    unsigned int nr;
    page *tables[];
};
#define TLB_TABLE_BATCH_MAX \
    ((unsigned int)((PAGE_SIZE - sizeof(tlb_table_batch)) / sizeof(page *)))
static_assert(TLB_TABLE_BATCH_MAX == 509);

// The local batch's page array follows it directly (__pages), as an extra
// batch's follows its header in its page.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wgnu-variable-sized-type-not-at-end"
struct mmu_gather {
    mm_struct *mm;
    tlb_table_batch *table_batch;
    // range to flush: empty is start = task size, end = 0
    unsigned long start, end;
    unsigned int fullmm : 1;          // the whole address space goes (exit)
    unsigned int need_flush_all : 1;
    unsigned int freed_tables : 1;    // walk caches must be invalidated too
    unsigned int cleared_ptes : 1;
    unsigned int cleared_pmds : 1;
    unsigned int cleared_puds : 1;
    unsigned int cleared_p4ds : 1;
    unsigned int vma_exec : 1;
    unsigned int vma_huge : 1;
    unsigned int vma_pfn : 1;
    unsigned int unshared_tables : 1;
    unsigned int fully_unshared_tables : 1;
    unsigned int batch_count;
    tlb_page_batch *active;
    tlb_page_batch local;
    page *__pages[TLB_LOCAL_BATCH];
};
#pragma clang diagnostic pop
static_assert(__builtin_offsetof(mmu_gather, __pages) ==
              __builtin_offsetof(mmu_gather, local) + sizeof(tlb_page_batch));

void tlb_gather_mmu(mmu_gather *tlb, mm_struct *mm);
void tlb_gather_mmu_fullmm(mmu_gather *tlb, mm_struct *mm);
void tlb_gather_mmu_vma(mmu_gather *tlb, vm_area_struct *vma);
// Queues a page (with its reference); true when the gather is full and the
// caller must tlb_flush_mmu before queueing more.
[[nodiscard]] bool __tlb_remove_page_size(mmu_gather *tlb, page *page, int page_size);
// Queues a page-table page for the RCU-delayed free.
void tlb_remove_table(mmu_gather *tlb, page *table);
void tlb_flush_mmu(mmu_gather *tlb);
// The TLB part of tlb_flush_mmu: flush the gathered range, reset it.
void tlb_flush_mmu_tlbonly(mmu_gather *tlb);
void tlb_finish_mmu(mmu_gather *tlb);
// Waits until no CPU is inside a lockless page-table walk.
void tlb_remove_table_sync_one(void);

// The task size that marks an empty range.
unsigned long tlb_task_size(void);

static inline void __tlb_reset_range(mmu_gather *tlb)
{
    if (tlb->fullmm) {
        tlb->start = tlb->end = ~0UL;
    } else {
        tlb->start = tlb_task_size();
        tlb->end = 0;
    }
    tlb->freed_tables = 0;
    tlb->cleared_ptes = 0;
    tlb->cleared_pmds = 0;
    tlb->cleared_puds = 0;
    tlb->cleared_p4ds = 0;
    tlb->unshared_tables = 0;
}

// Range accounting of the zap and free steps.
static inline void __tlb_adjust_range(mmu_gather *tlb, unsigned long address,
                                      unsigned long range_size)
{
    if (address < tlb->start)
        tlb->start = address;
    if (address + range_size > tlb->end)
        tlb->end = address + range_size;
}
static inline void tlb_remove_tlb_entry(mmu_gather *tlb, unsigned long address)
{
    __tlb_adjust_range(tlb, address, PAGE_SIZE);
    tlb->cleared_ptes = 1;
}
static inline void tlb_flush_pmd_range(mmu_gather *tlb, unsigned long address, unsigned long size)
{
    __tlb_adjust_range(tlb, address, size);
    tlb->cleared_pmds = 1;
}
// Freeing a PTE table (the middle entry that pointed to it was cleared).
static inline void pte_free_tlb(mmu_gather *tlb, page *table, unsigned long address)
{
    __tlb_adjust_range(tlb, address, PAGE_SIZE);
    tlb->freed_tables = 1;
    tlb->cleared_pmds = 1;
    tlb_remove_table(tlb, table);
}
static inline void pmd_free_tlb(mmu_gather *tlb, page *table, unsigned long address)
{
    __tlb_adjust_range(tlb, address, PAGE_SIZE);
    tlb->freed_tables = 1;
    tlb->cleared_puds = 1;
    tlb_remove_table(tlb, table);
}
static inline void pud_free_tlb(mmu_gather *tlb, page *table, unsigned long address)
{
    __tlb_adjust_range(tlb, address, PAGE_SIZE);
    tlb->freed_tables = 1;
    tlb->cleared_p4ds = 1;
    tlb_remove_table(tlb, table);
}
// Records the area's executable, hugetlb and raw-mapping bits for the flush.
void tlb_start_vma(mmu_gather *tlb, vm_area_struct *vma);
static inline void tlb_end_vma(mmu_gather *tlb, vm_area_struct *vma)
{
    if (tlb->fullmm)
        return;
    // one flush per area, so that the next area's flags and range start fresh
    tlb_flush_mmu_tlbonly(tlb);
}

// Arm64 range flush of a gather (stride and level hint from what was
// cleared); exposed for host tests of the arithmetic.
struct tlb_flush_plan {
    unsigned long stride;
    int level;       // 0: no hint
    bool last_level; // leaf entries only
    bool whole_asid; // invalidate the whole address-space id instead
    unsigned long start, end;
};
tlb_flush_plan tlb_plan_flush(const mmu_gather *tlb, bool has_range_tlbi);
