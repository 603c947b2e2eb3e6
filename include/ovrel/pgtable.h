#pragma once
// Walking and locking the page tables of an address space.
//
// Four levels of 512 entries (the fourth level is folded into the top one).
// Readers walk under the mmap lock: tables are never freed while it is held
// for reading. Upper and middle tables are installed under the address
// space's page_table_lock; a PTE table is installed under the split lock of
// the middle table page that points to it, and its entries change under its
// own split lock. The split lock and the deposit slot of huge mappings live
// in the table page's descriptor.
#include <ovrel/mm.h>
#include <ovrel/spinlock.h>
#include <asm/memory.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

// ---- the split page-table lock in the table page's descriptor ----
// A table page is on no list and holds no mapping: its private word holds
// the lock, its index word the last PTE table deposited for a huge entry.
static_assert(sizeof(spinlock_t) <= sizeof(((page *)nullptr)->private_));
static inline spinlock_t *ptlock_ptr(page *pg) { return reinterpret_cast<spinlock_t *>(&pg->private_); }
static inline page *&pmd_huge_pte_slot(page *pmd_table_page)
{
    return *reinterpret_cast<page **>(&pmd_table_page->index);
}
static inline page *table_page(u64 entry) { return pfn_to_page(table_phys(entry) >> PAGE_SHIFT); }

// Table pages of the middle and last level: marked, counted in
// "nr_page_table_pages", lock cleared.
void pgtable_page_ctor(page *pg);
void pgtable_page_dtor(page *pg);
// A zeroed table for a user address space (accounted) or the kernel's.
page *pte_alloc_one(mm_struct *mm);
void pte_free(mm_struct *mm, page *table);
page *pmd_alloc_one(mm_struct *mm);
void pmd_free(mm_struct *mm, page *table);
page *pud_alloc_one(mm_struct *mm);
void pud_free(mm_struct *mm, page *table);

// ---- locating entries ----
static inline pgd_t *pgd_offset(mm_struct *mm, unsigned long addr) { return mm->pgd + pgd_index(addr); }
static inline pud_t *pud_offset(pgd_t *pgdp, unsigned long addr)
{
    return (pud_t *)__va(table_phys(READ_ONCE(*pgdp))) + pud_index(addr);
}
static inline pmd_t *pmd_offset(pud_t *pudp, unsigned long addr)
{
    return (pmd_t *)__va(table_phys(READ_ONCE(*pudp))) + pmd_index(addr);
}
static inline pte_t *pte_offset_kernel(pmd_t *pmdp, unsigned long addr)
{
    return (pte_t *)__va(table_phys(READ_ONCE(*pmdp))) + pte_index(addr);
}
// The entry's table page (for the table the entry lives in).
static inline page *virt_to_table_page(const void *entryp) { return virt_to_page(entryp); }

// End of the entry's span that contains addr, or end if sooner.
static inline unsigned long pgd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PGDIR_SIZE) & PGDIR_MASK;
    return boundary - 1 < end - 1 ? boundary : end;
}
static inline unsigned long pud_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PUD_SIZE) & PUD_MASK;
    return boundary - 1 < end - 1 ? boundary : end;
}
static inline unsigned long pmd_addr_end(unsigned long addr, unsigned long end)
{
    unsigned long boundary = (addr + PMD_SIZE) & PMD_MASK;
    return boundary - 1 < end - 1 ? boundary : end;
}

// ---- locks ----
// The PTE lock is chosen at run time from the middle entry, which the
// analysis cannot follow; these wrappers take and drop it.
static inline void ptl_lock(spinlock_t *ptl) __no_thread_safety_analysis // lock chosen at run time
{
    spin_lock(ptl);
}
static inline void ptl_lock_nested(spinlock_t *ptl) __no_thread_safety_analysis // as above
{
    spin_lock(ptl);
}
static inline void ptl_unlock(spinlock_t *ptl) __no_thread_safety_analysis // as above
{
    spin_unlock(ptl);
}
static inline spinlock_t *pte_lockptr(mm_struct *mm, pmd_t pmd) { return ptlock_ptr(table_page(pmd)); }
static inline spinlock_t *pmd_lockptr(mm_struct *mm, pmd_t *pmdp)
{
    return ptlock_ptr(virt_to_table_page(pmdp));
}
static inline spinlock_t *pmd_lock(mm_struct *mm, pmd_t *pmdp)
{
    spinlock_t *ptl = pmd_lockptr(mm, pmdp);
    ptl_lock(ptl);
    return ptl;
}
// The PTE slot of addr with its table locked, or nothing when the middle
// entry does not (or no longer) point to a PTE table.
pte_t *pte_offset_map_lock(mm_struct *mm, pmd_t *pmdp, unsigned long addr, spinlock_t **ptlp);
static inline void pte_unmap_unlock(pte_t *pte, spinlock_t *ptl) { ptl_unlock(ptl); }

// A middle entry that is neither empty nor a table: reported and cleared.
void pmd_clear_bad(pmd_t *pmdp);
void pud_clear_bad(pud_t *pudp);
void pgd_clear_bad(pgd_t *pgdp);
static inline bool pmd_none_or_clear_bad(pmd_t *pmdp)
{
    pmd_t pmd = READ_ONCE(*pmdp);
    if (pmd_none(pmd))
        return true;
    if (unlikely(pmd_bad(pmd))) {
        pmd_clear_bad(pmdp);
        return true;
    }
    return false;
}
static inline bool pud_none_or_clear_bad(pud_t *pudp)
{
    pud_t pud = READ_ONCE(*pudp);
    if (pud_none(pud))
        return true;
    if (unlikely(pud_bad(pud))) {
        pud_clear_bad(pudp);
        return true;
    }
    return false;
}
static inline bool pgd_none_or_clear_bad(pgd_t *pgdp)
{
    pgd_t pgd = READ_ONCE(*pgdp);
    if (pgd_none(pgd))
        return true;
    if (unlikely(pgd_bad(pgd))) {
        pgd_clear_bad(pgdp);
        return true;
    }
    return false;
}

// Allocating walk: the slot at each level, or nothing without memory.
pud_t *pud_alloc(mm_struct *mm, pgd_t *pgdp, unsigned long addr);
pmd_t *pmd_alloc(mm_struct *mm, pud_t *pudp, unsigned long addr);
// Installs the prepared PTE table *pte if the middle entry is still empty
// and clears the pointer; otherwise leaves it to the caller.
void pmd_install(mm_struct *mm, pmd_t *pmdp, page **pte);
// A PTE table under an empty middle entry: 0 or -ENOMEM.
[[nodiscard]] static inline int pte_alloc(mm_struct *mm, pmd_t *pmdp)
{
    return pmd_none(READ_ONCE(*pmdp)) ? __pte_alloc(mm, pmdp) : 0;
}
// The locked PTE slot of addr, allocating the tables on the way.
pte_t *__get_locked_pte(mm_struct *mm, unsigned long addr, spinlock_t **ptl);

// ---- generic helpers that change one entry and flush it ----
pte_t ptep_clear_flush(vm_area_struct *vma, unsigned long address, pte_t *ptep);
bool pmdp_clear_flush_young(vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
pmd_t pmdp_huge_clear_flush(vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
pmd_t pmdp_invalidate(vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
pmd_t pmdp_invalidate_ad(vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
pmd_t pmdp_collapse_flush(vm_area_struct *vma, unsigned long address, pmd_t *pmdp);
// Spare PTE tables under a huge middle entry (its lock held).
void pgtable_trans_huge_deposit(mm_struct *mm, pmd_t *pmdp, page *pgtable);
page *pgtable_trans_huge_withdraw(mm_struct *mm, pmd_t *pmdp);
