#pragma once
// Shared between the page-table and fault files of mm/ (memory*.cpp,
// mmu_gather.cpp, pgtable-generic.cpp).
#include <ovrel/mm.h>
#include <ovrel/pgtable.h>
#include <ovrel/rmap.h>

// Whether a page belongs to anonymous memory (its folio's mapping word has
// the anonymous bit) and whether it is a same-page-merged one (both bits).
static inline bool mem_page_anon(const page *pg)
{
    return ((unsigned long)page_folio(pg)->page.mapping & PAGE_MAPPING_ANON) != 0;
}
static inline bool mem_page_ksm(const page *pg)
{
    return ((unsigned long)page_folio(pg)->page.mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_FLAGS;
}
// The anonymous-exclusive mark (flag bit 17 of an anonymous page).
static inline bool mem_page_anon_exclusive(const page *pg) { return test_bit(PG_mappedtodisk, &pg->flags); }
static inline void mem_clear_anon_exclusive(page *pg) { clear_bit(PG_mappedtodisk, &pg->flags); }
static inline int mem_page_mapcount(const page *pg) { return atomic_read(&pg->_mapcount) + 1; }

// The counter a mapped page belongs to.
int mm_counter(page *pg);
int mm_counter_file(page *pg);
// Folds the four deltas of one page-table pass into mm.
void add_mm_rss_vec(mm_struct *mm, int *rss);
void update_hiwater_rss(mm_struct *mm);

// A folio freshly filled for a user mapping is published up to date.
static inline void mem_folio_mark_uptodate(folio *f)
{
    smp_wmb();
    set_bit(PG_uptodate, &f->page.flags);
}

// Services of reclaim and memory cgroups that do not exist yet: the LRU
// lists, charging and swap-rate throttling.
// FIXME: LRU insertion comes with reclaim (the LRU lists).
static inline void mem_lru_add(folio *f, vm_area_struct *vma) {}
// FIXME: charging comes with memory cgroups; nothing can fail until then.
static inline int mem_charge(folio *f, mm_struct *mm, gfp_t gfp) { return 0; }
// FIXME: per-CPU LRU caches come with reclaim.
static inline void mem_lru_add_drain(void) {}

// Allocation mask of user pages for faults and fork copies.
#define GFP_USER_PAGE GFP_HIGHUSER_MOVABLE

// A fresh page for a user mapping at addr (not zeroed), or none.
static inline page *mem_alloc_user_page(vm_area_struct *vma, unsigned long addr)
{
    folio *f = vma_alloc_folio(GFP_USER_PAGE, 0, vma, addr, false);
    return f ? &f->page : nullptr;
}

// The fault steps in other files.
vm_fault_t do_numa_page(vm_fault *vmf);
vm_fault_t do_anonymous_page(vm_fault *vmf);
vm_fault_t do_fault(vm_fault *vmf);
// Makes the present entry of vmf writable in place and drops the PTE lock.
void wp_page_reuse(vm_fault *vmf);
