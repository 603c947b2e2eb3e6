// Adding and removing page mappings: map counts, the reverse-map identity
// of anonymous folios, and the node statistics of mapped pages. Callers
// hold the page-table lock of the entry being changed; the anonymous
// operations other than the new-page ones also hold the folio lock.
//
// Counts are atomics changed under the PTE lock; readers without it (pinning,
// reclaim) treat them as hints. The statistics use the non-interrupt-safe
// update: callers hold a spin lock, and no interrupt handler maps pages.
#include <ovrel/rmap.h>
#include <ovrel/mm.h>
#include <ovrel/vmstat.h>
#include <ovrel/errno.h>
#include <ovrel/bug.h>
#include "rmap_internal.h"

// FIXME: the memory-cgroup statistics and binding lock need the memory
// cgroup; only the node counters change today.
static void rmap_stat(page *p, enum node_stat_item item, long delta)
{
    if (delta)
        __mod_node_page_state(page_pgdat(p), item, delta);
}

// Areas that are never mlocked page by page.
static bool vma_mlock_applies(const vm_area_struct *vma)
{
    return (vma->vm_flags & VM_LOCKED) && !(vma->vm_flags & (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP));
}

// FIXME: the unevictable LRU list and the mlock counts per folio come with
// reclaim; until then the mark and the zone's locked-page count record the
// state, and a folio stays marked while any mlocked area maps it.
void rmap_folio_mlock(folio *f)
{
    if (!test_and_set_bit(PG_mlocked, &f->page.flags))
        mod_zone_page_state(page_zone(&f->page), NR_MLOCK, (long)folio_nr_pages(f));
}
static void rmap_folio_munlock(folio *f)
{
    if (test_and_clear_bit(PG_mlocked, &f->page.flags))
        mod_zone_page_state(page_zone(&f->page), NR_MLOCK, -(long)folio_nr_pages(f));
}
static void rmap_mlock(folio *f, vm_area_struct *vma, bool compound)
{
    if (vma_mlock_applies(vma) && (compound || !folio_test_large(f)))
        rmap_folio_mlock(f);
}
// The last mapping of a folio takes its mark along, whatever the area: an
// area that was munlocked meanwhile must not leave it marked.
static void rmap_munlock(folio *f, vm_area_struct *vma, bool compound)
{
    if (((vma->vm_flags & VM_LOCKED) && (compound || !folio_test_large(f))) || !folio_mapped(f))
        rmap_folio_munlock(f);
}

bool folio_mapped(folio *f)
{
    if (!folio_test_large(f))
        return atomic_read(&f->page._mapcount) >= 0;
    if (atomic_read(folio_entire_mapcount_ptr(f)) >= 0)
        return true;
    unsigned long nr = folio_nr_pages(f);
    for (unsigned long i = 0; i < nr; i++)
        if (atomic_read(&folio_page(f, i)->_mapcount) >= 0)
            return true;
    return false;
}

int folio_mapcount(folio *f)
{
    if (!folio_test_large(f))
        return atomic_read(&f->page._mapcount) + 1;
    int n = folio_entire_mapcount(f);
    unsigned long nr = folio_nr_pages(f);
    for (unsigned long i = 0; i < nr; i++)
        n += atomic_read(&folio_page(f, i)->_mapcount) + 1;
    return n;
}

// The page offset of `address` in the area's linear mapping.
static unsigned long linear_page_index(const vm_area_struct *vma, unsigned long address)
{
    return vma->vm_pgoff + ((address - vma->vm_start) >> PAGE_SHIFT);
}

// Sets the reverse-map identity of a folio that is not anonymous yet. A
// page that may be shared must be found from every process of the tree, so
// it points at the root; one store, so lockless readers never see the
// address without its type bit.
static void __page_set_anon_rmap(folio *f, page *p, vm_area_struct *vma, unsigned long address,
                                 bool exclusive)
{
    anon_vma *av = vma->anon_vma;
    BUG_ON(!av);
    if (folio_test_anon(f))
        goto out;
    if (!exclusive)
        av = av->root;
    WRITE_ONCE(f->page.mapping, (address_space *)((unsigned long)av + PAGE_MAPPING_ANON));
    f->page.index = linear_page_index(vma, address);
out:
    if (exclusive)
        SetPageAnonExclusive(p);
}

void page_add_new_anon_rmap(page *p, vm_area_struct *vma, unsigned long address)
{
    folio *f = page_folio(p);
    long nr = 1;

    __folio_set_swapbacked(f);
    if (folio_test_large(f)) {
        nr = (long)folio_nr_pages(f);
        atomic_set(folio_entire_mapcount_ptr(f), 0);
        atomic_set(folio_pincount_ptr(f), 0);
        rmap_stat(p, NR_ANON_THPS, nr);
    } else {
        atomic_set(&p->_mapcount, 0);
    }
    rmap_stat(p, NR_ANON_MAPPED, nr);
    __page_set_anon_rmap(f, p, vma, address, true);
}

void page_add_anon_rmap(page *p, vm_area_struct *vma, unsigned long address, rmap_t flags)
{
    folio *f = page_folio(p);
    bool compound = flags & RMAP_COMPOUND;
    bool first;
    long nr = 1;

    // FIXME: same-page-merged folios take the memory-cgroup binding lock here.
    if (compound) {
        first = atomic_inc_and_test(folio_entire_mapcount_ptr(f));
        nr = (long)folio_nr_pages(f);
    } else {
        first = atomic_inc_and_test(&p->_mapcount);
    }
    if (first) {
        if (compound)
            rmap_stat(p, NR_ANON_THPS, nr);
        rmap_stat(p, NR_ANON_MAPPED, nr);
        if (!folio_test_ksm(f))
            __page_set_anon_rmap(f, p, vma, address, flags & RMAP_EXCLUSIVE);
    }
    rmap_mlock(f, vma, compound);
}

void page_add_file_rmap(page *p, vm_area_struct *vma, bool compound)
{
    folio *f = page_folio(p);
    long nr = 0;

    if (compound && folio_test_large(f)) {
        long nr_pages = (long)folio_nr_pages(f);
        for (long i = 0; i < nr_pages; i++)
            if (atomic_inc_and_test(&folio_page(f, i)->_mapcount))
                nr++;
        if (atomic_inc_and_test(folio_entire_mapcount_ptr(f))) {
            if (nr == nr_pages)
                clear_bit(PG_workingset, &(&f->page)[1].flags); // double map ends
            rmap_stat(p, folio_test_swapbacked(f) ? NR_SHMEM_PMDMAPPED : NR_FILE_PMDMAPPED, nr_pages);
        }
    } else {
        if (folio_test_large(f) && f->page.mapping)
            set_bit(PG_workingset, &(&f->page)[1].flags); // double map
        if (atomic_inc_and_test(&p->_mapcount))
            nr = 1;
    }
    rmap_stat(p, NR_FILE_MAPPED, nr);
    rmap_mlock(f, vma, compound);
}

void page_remove_rmap(page *p, vm_area_struct *vma, bool compound)
{
    folio *f = page_folio(p);
    long nr = 0;

    if (!folio_test_anon(f)) {
        if (folio_test_hugetlb(f)) {
            atomic_dec(folio_entire_mapcount_ptr(f));
            return;
        }
        if (compound && folio_test_large(f)) {
            long nr_pages = (long)folio_nr_pages(f);
            for (long i = 0; i < nr_pages; i++)
                if (atomic_add_return(-1, &folio_page(f, i)->_mapcount) < 0)
                    nr++;
            if (atomic_add_return(-1, folio_entire_mapcount_ptr(f)) < 0)
                rmap_stat(p, folio_test_swapbacked(f) ? NR_SHMEM_PMDMAPPED : NR_FILE_PMDMAPPED, -nr_pages);
        } else if (atomic_add_return(-1, &p->_mapcount) < 0) {
            nr = 1;
        }
        rmap_stat(p, NR_FILE_MAPPED, -nr);
        rmap_munlock(f, vma, compound);
        return;
    }

    if (compound) {
        if (atomic_add_return(-1, folio_entire_mapcount_ptr(f)) >= 0 || folio_test_hugetlb(f))
            return;
        long nr_pages = (long)folio_nr_pages(f);
        rmap_stat(p, NR_ANON_THPS, -nr_pages);
        if (test_and_clear_bit(PG_workingset, &(&f->page)[1].flags)) {
            for (long i = 0; i < nr_pages; i++)
                if (atomic_add_return(-1, &folio_page(f, i)->_mapcount) < 0)
                    nr++;
            // FIXME: a partly unmapped huge folio is queued for deferred
            // splitting once transparent huge pages exist.
        } else {
            nr = nr_pages;
        }
        rmap_stat(p, NR_ANON_MAPPED, -nr);
    } else if (atomic_add_return(-1, &p->_mapcount) < 0) {
        // The mapping word stays: racing lookups and swap-off may still use it.
        // FIXME: a large folio losing a page is queued for deferred splitting
        // once transparent huge pages exist.
        rmap_stat(p, NR_ANON_MAPPED, -1);
    }
    rmap_munlock(f, vma, compound);
}

void hugepage_add_new_anon_rmap(page *p, vm_area_struct *vma, unsigned long address)
{
    folio *f = page_folio(p);
    BUG_ON(address < vma->vm_start || address >= vma->vm_end);
    atomic_set(folio_entire_mapcount_ptr(f), 0);
    atomic_set(folio_pincount_ptr(f), 0);
    __page_set_anon_rmap(f, p, vma, address, true);
}

void hugepage_add_anon_rmap(page *p, vm_area_struct *vma, unsigned long address, rmap_t flags)
{
    folio *f = page_folio(p);
    BUG_ON(!folio_test_locked(f));
    BUG_ON(!vma->anon_vma);
    if (atomic_inc_and_test(folio_entire_mapcount_ptr(f)))
        __page_set_anon_rmap(f, p, vma, address, flags & RMAP_EXCLUSIVE);
}

void page_move_anon_rmap(page *p, vm_area_struct *vma)
{
    folio *f = page_folio(p);
    WRITE_ONCE(f->page.mapping, (address_space *)((unsigned long)vma->anon_vma + PAGE_MAPPING_ANON));
    SetPageAnonExclusive(p);
}

unsigned long page_address_in_vma(page *p, vm_area_struct *vma)
{
    folio *f = page_folio(p);
    if (folio_test_anon(f)) {
        anon_vma *page_av = (anon_vma *)((unsigned long)f->page.mapping & ~PAGE_MAPPING_FLAGS);
        if (!vma->anon_vma || !page_av || vma->anon_vma->root != page_av->root)
            return (unsigned long)-EFAULT;
    } else if (!vma->vm_file || vma_file_mapping(vma) != f->page.mapping) {
        return (unsigned long)-EFAULT;
    }
    return vma_address(p, vma);
}

unsigned long vma_address(page *p, vm_area_struct *vma)
{
    folio *f = page_folio(p);
    unsigned long pgoff = f->page.index;
    if (!folio_test_hugetlb(f))
        pgoff += (unsigned long)(p - &f->page);
    if (pgoff >= vma->vm_pgoff) {
        unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
        if (address >= vma->vm_start && address < vma->vm_end)
            return address;
        return (unsigned long)-EFAULT;
    }
    // a large folio that starts before the area and reaches into it
    if (p == &f->page && folio_test_large(f) && pgoff + folio_nr_pages(f) - 1 >= vma->vm_pgoff)
        return vma->vm_start;
    return (unsigned long)-EFAULT;
}

// ---- folio forms ----

void folio_add_new_anon_rmap(folio *f, vm_area_struct *vma, unsigned long address)
{
    page_add_new_anon_rmap(&f->page, vma, address);
}

void folio_add_anon_rmap_ptes(folio *f, page *p, int nr, vm_area_struct *vma, unsigned long address,
                              rmap_t flags)
{
    for (int i = 0; i < nr; i++)
        page_add_anon_rmap(p + i, vma, address + ((unsigned long)i << PAGE_SHIFT), flags & ~RMAP_COMPOUND);
}

void folio_add_file_rmap_ptes(folio *f, page *p, int nr, vm_area_struct *vma)
{
    for (int i = 0; i < nr; i++)
        page_add_file_rmap(p + i, vma, false);
}

void folio_remove_rmap_ptes(folio *f, page *p, int nr, vm_area_struct *vma)
{
    for (int i = 0; i < nr; i++)
        page_remove_rmap(p + i, vma, false);
}
