#pragma once
// Huge pages in user address spaces: 1 GB and 2 MB block entries and the
// 32 MB and 64 KB runs of 16 contiguous entries, and the TLB invalidation of
// a user address range that their updates need.
//
// Locking: callers hold the huge-page table lock of the address space; a run
// is rewritten by break-before-make (clear all, invalidate, write) so that no
// CPU sees old and new entries of one run together.
#include <asm/pgprot.h>
#include <asm/pgtable.h>

struct mm_struct;
struct vm_area_struct;

// Level-1 / level-2 entries that map memory themselves (not a table).
static inline bool pud_huge(u64 pud) { return pud && !(pud & PTE_TABLE_BIT); }
static inline bool pmd_huge(u64 pmd) { return pmd && !(pmd & PTE_TABLE_BIT); }
static inline bool pte_cont_val(u64 v) { return v & PTE_CONT; }
static inline bool pte_write_val(u64 v) { return v & PTE_WRITE; }
// Write-protected: not writable, read-only, a hardware-dirty state kept in
// the software dirty bit.
u64 pte_wrprotect_val(u64 v);

// Registers the four pool sizes with the huge-page pools, largest first.
void hugetlbpage_init(void);
// Reserves the contiguous area gigantic (1 GB) pages are taken from.
void arm64_hugetlb_cma_reserve(void);
// Whether a pool of this page size can migrate its pages (warns for a size
// the architecture does not know).
bool arch_hugetlb_migration_supported_size(unsigned long pagesize);
// The mask that skips to the last huge page of one table of a pool.
static inline unsigned long hugetlb_mask_last_page(unsigned long pagesize)
{
    return hugetlb_mask_last_page_size(pagesize);
}

// The entry (level 1, 2 or 3 by size) that maps a huge page of `sz` at
// addr, allocating the tables on the way; null when a table cannot be had
// or the size is unknown.
u64 *huge_pte_alloc(mm_struct *mm, vm_area_struct *vma, unsigned long addr, unsigned long sz);
// The same without allocating: null where a table on the way is missing.
// A block or non-present entry met on the way is the answer.
u64 *huge_pte_offset(mm_struct *mm, unsigned long addr, unsigned long sz);

// The entry with dirty and young folded in from every entry of its run.
u64 huge_ptep_get(const u64 *ptep);
// Writes a huge page's entry (all 16 of a run, frames advancing). A
// non-present entry (swap or migration) is written into the number of
// entries that the huge page's size `sz` calls for.
void set_huge_pte_at(mm_struct *mm, unsigned long addr, u64 *ptep, u64 pte, unsigned long sz);
void huge_pte_clear(mm_struct *mm, unsigned long addr, u64 *ptep, unsigned long sz);
u64 huge_ptep_get_and_clear(mm_struct *mm, unsigned long addr, u64 *ptep);
// Answers whether anything changed.
bool huge_ptep_set_access_flags(vm_area_struct *vma, unsigned long addr, u64 *ptep, u64 pte,
                                int dirty);
void huge_ptep_set_wrprotect(mm_struct *mm, unsigned long addr, u64 *ptep);
u64 huge_ptep_clear_flush(vm_area_struct *vma, unsigned long addr, u64 *ptep);

// Services the huge-page operations take from their environment (the kernel,
// or a simulated table arena in host tests).
// A zeroed user table for the level whose entries map 1 << shift bytes, or
// 0 when there is no memory.
phys_addr_t huge_pgtable_alloc(mm_struct *mm, int shift);
// Invalidates the last-level TLB entries of the address space over
// [start, end) (see flush_tlb_range_plan) and waits for completion.
void flush_tlb_user_range(mm_struct *mm, unsigned long start, unsigned long end);
// A single invalidated entry of a page or block that maps addr.
void flush_tlb_user_page(mm_struct *mm, unsigned long addr);

// The TLB instructions one range invalidation issues, in order.
enum tlbi_kind {
    TLBI_STORE_BARRIER, // dsb ishst
    TLBI_ASID,          // aside1is: every entry of the ASID
    TLBI_VALE1,         // vale1is: one page, last level
    TLBI_RVALE1,        // rvale1is: a range of pages, last level
    TLBI_COMPLETE,      // dsb ish
};
// Range-operand fields: base page, count field, scale, 4 KB granule, ASID.
static inline u64 tlbi_range_arg(u64 asid, unsigned long addr, int scale, int num)
{
    return ((addr >> 12) & ((1UL << 37) - 1)) | ((u64)num << 39) | ((u64)scale << 44) |
           (1UL << 46) | (asid << 48);
}
static inline u64 tlbi_page_arg(u64 asid, unsigned long addr)
{
    return ((addr >> 12) & ((1UL << 44) - 1)) | (asid << 48);
}
// Ranges at least this many pages long are too long for range operations.
#define MAX_TLBI_RANGE_PAGES (32UL << 16)
// Plans the invalidation of [start, end) for one ASID with a stride of one
// page: the whole ASID when the range is too long for the instructions the
// CPU has, else per page or in range chunks (scale rising from 0); each
// invalidation twice when `repeat`. Hands every instruction to emit.
void flush_tlb_range_plan(u64 asid, unsigned long start, unsigned long end, bool has_range,
                          bool repeat, void (*emit)(tlbi_kind kind, u64 arg, void *ctx),
                          void *ctx);
