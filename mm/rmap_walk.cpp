// Reverse-map walks: visit every area that may map a folio and run an
// operation at the folio's address there. Unmapping before reclaim,
// migration entries, accessed-bit ageing and write-back cleaning are built
// on it.
//
// Locking: the walk holds the anon_vma root lock (or the file mapping's
// area-tree lock) for reading across the areas, unless the caller holds
// it, and yields the CPU between areas; per entry the mapped-page walk
// holds the page-table lock. Unmapping and migration need the folio lock
// and a folio reference from the caller.
#include <ovrel/rmap.h>
#include <ovrel/mm.h>
#include <ovrel/sched.h>
#include <ovrel/bug.h>
#include <ovrel/errno.h>
#include "upt.h"
#include <ovrel/pagemap.h>

// ---- user entries ----

int rmap_ptep_clear_flush_young(vm_area_struct *vma, unsigned long address, u64 *ptep)
{
    u64 old = __atomic_fetch_and(ptep, ~PTE_AF, __ATOMIC_RELAXED);
    bool young = upte_young(old);
    if (young)
        flush_tlb_page(vma, address);
    return young;
}

// The folio's anon_vma from its mapping word (anonymous, not merged).
static anon_vma *folio_anon_vma(folio *f)
{
    unsigned long mapping = (unsigned long)READ_ONCE(f->page.mapping);
    if ((mapping & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
        return nullptr;
    return (anon_vma *)(mapping - PAGE_MAPPING_ANON);
}

static anon_vma *rmap_walk_anon_lock(folio *f, rmap_walk_request *rwc) __no_thread_safety_analysis // returns with the root lock held
{
    if (rwc->lock_anon)
        return rwc->lock_anon(f, rwc);
    anon_vma *av = folio_anon_vma(f);
    if (!av)
        return nullptr;
    if (down_read_trylock(&av->root->rwsem))
        return av;
    if (rwc->try_lock_only) {
        rwc->contended = true;
        return nullptr;
    }
    anon_vma_lock_read(av);
    return av;
}

static void rmap_walk_anon(folio *f, rmap_walk_request *rwc, bool locked) __no_thread_safety_analysis // the root lock is chosen at run time
{
    anon_vma *av;
    if (locked) {
        av = folio_anon_vma(f);
        BUG_ON(!av);
    } else {
        av = rmap_walk_anon_lock(f, rwc);
    }
    if (!av)
        return;

    unsigned long first = f->page.index;
    unsigned long last = first + folio_nr_pages(f) - 1;
    anon_vma_chain *avc;
    anon_vma_interval_tree_foreach(avc, &av->interval_tree, first, last) {
        vm_area_struct *vma = avc->vma;
        unsigned long address = vma_address(&f->page, vma);
        BUG_ON(address == (unsigned long)-EFAULT);
        cond_resched();
        if (rwc->skip_area && rwc->skip_area(vma, rwc->arg))
            continue;
        if (!rwc->per_area(f, vma, address, rwc->arg))
            break;
        if (rwc->stop_test && rwc->stop_test(f))
            break;
    }
    if (!locked)
        anon_vma_unlock_read(av);
}

// File folios: the areas of the file's mapping that cover the folio.
static void rmap_walk_file(folio *f, rmap_walk_request *rwc, bool locked) __no_thread_safety_analysis // the area-tree lock is chosen at run time
{
    address_space *mapping = folio_mapping(f);
    if (!mapping)
        return;
    unsigned long first = f->page.index;
    unsigned long last = first + folio_nr_pages(f) - 1;
    if (!locked && !down_read_trylock(&mapping->i_mmap_rwsem)) {
        if (rwc->try_lock_only) {
            rwc->contended = true;
            return;
        }
        i_mmap_lock_read(mapping);
    }
    vm_area_struct *vma;
    vma_interval_tree_foreach(vma, &mapping->i_mmap, first, last) {
        unsigned long address = vma_address(&f->page, vma);
        if (address == (unsigned long)-EFAULT)
            continue;
        cond_resched();
        if (rwc->skip_area && rwc->skip_area(vma, rwc->arg))
            continue;
        if (!rwc->per_area(f, vma, address, rwc->arg))
            break;
        if (rwc->stop_test && rwc->stop_test(f))
            break;
    }
    if (!locked)
        i_mmap_unlock_read(mapping);
}

void rmap_walk(folio *f, rmap_walk_request *rwc)
{
    // FIXME: same-page-merged folios are walked by the merging code once it
    // exists; none is created today.
    if (folio_test_ksm(f))
        return;
    if (folio_test_anon(f))
        rmap_walk_anon(f, rwc, false);
    else
        rmap_walk_file(f, rwc, false);
}

void rmap_walk_locked(folio *f, rmap_walk_request *rwc)
{
    BUG_ON(folio_test_ksm(f));
    if (folio_test_anon(f))
        rmap_walk_anon(f, rwc, true);
    else
        rmap_walk_file(f, rwc, true);
}

int page_not_mapped(folio *f) { return !folio_mapped(f); }

// ---- unmapping ----

static unsigned long folio_pfn(folio *f) { return page_to_pfn(&f->page); }

static mapped_walk folio_walk(folio *f, vm_area_struct *vma, unsigned long address, unsigned int flags)
{
    return mapped_walk{
        .pfn = folio_pfn(f),
        .nr_pages = folio_nr_pages(f),
        .pgoff = f->page.index,
        .vma = vma,
        .address = address,
        .pmd = nullptr,
        .pte = nullptr,
        .ptl = nullptr,
        .flags = flags,
    };
}

static int mm_counter_file(folio *f) { return folio_test_swapbacked(f) ? MM_SHMEMPAGES : MM_FILEPAGES; }

// Raises the address space's resident peak to its current resident count.
static void update_hiwater_rss(mm_struct *mm)
{
    long rss = 0;
    static const int counters[] = {MM_FILEPAGES, MM_ANONPAGES, MM_SHMEMPAGES};
    for (int m : counters) {
        long v = get_mm_counter(mm, m);
        if (v > 0)
            rss += v;
    }
    if (mm->hiwater_rss < (unsigned long)rss)
        mm->hiwater_rss = (unsigned long)rss;
}

// FIXME: the notifier ranges around each area (invalidate start and end,
// event "clear" or "protect page") are issued once MMU notifiers exist.

static bool try_to_unmap_one(folio *f, vm_area_struct *vma, unsigned long address, void *arg)
{
    mm_struct *mm = vma->vm_mm;
    unsigned int flags = (unsigned int)(unsigned long)arg;
    mapped_walk pvmw = folio_walk(f, vma, address, (flags & UNMAP_SYNC) ? MAPPED_WALK_SYNC : 0);
    bool ret = true;

    // FIXME: UNMAP_SPLIT_HUGE_PMD splits a huge mapping first once
    // transparent huge pages exist.
    while (page_vma_mapped_walk(&pvmw)) {
        if (!(flags & UNMAP_IGNORE_MLOCK) && (vma->vm_flags & VM_LOCKED)) {
            if (!(vma->vm_flags & VM_SPECIAL) && !folio_test_large(f))
                rmap_folio_mlock(f);
            page_vma_mapped_walk_done(&pvmw);
            ret = false;
            break;
        }
        page *subpage = folio_page(f, upte_pfn(READ_ONCE(*pvmw.pte)) - folio_pfn(f));
        address = pvmw.address;

        u64 pteval = ptep_clear_flush(vma, address, pvmw.pte);
        if (upte_dirty(pteval))
            set_bit(PG_dirty, &f->page.flags);
        update_hiwater_rss(mm);

        if (PageHWPoison(subpage) && (flags & UNMAP_HWPOISON)) {
            // FIXME: a hardware-poison entry replaces the mapping once
            // memory-failure handling exists; the entry stays cleared.
            dec_mm_counter(mm, folio_test_anon(f) ? MM_ANONPAGES : mm_counter_file(f));
        } else if (folio_test_anon(f)) {
            if (WARN_ON_ONCE(folio_test_swapbacked(f) != folio_test_swapcache(f))) {
                // a swap-backed folio outside the swap cache cannot be
                // unmapped: it would lose its data
                set_pte_at(mm, address, pvmw.pte, pteval);
                page_vma_mapped_walk_done(&pvmw);
                ret = false;
                break;
            }
            if (!folio_test_swapbacked(f)) {
                // lazily freed: drop it if nobody wrote to it since
                smp_mb();
                int ref_count = page_ref_count(&f->page);
                int map_count = folio_mapcount(f);
                if (ref_count == 1 + map_count && !folio_test_dirty(f)) {
                    dec_mm_counter(mm, MM_ANONPAGES);
                    goto discard;
                }
                set_pte_at(mm, address, pvmw.pte, pteval);
                folio_set_swapbacked(f);
                page_vma_mapped_walk_done(&pvmw);
                ret = false;
                break;
            }
            // FIXME: a swap-cache folio gets a swap entry here once swap
            // exists (with the try-to-share step for exclusive pages).
            set_pte_at(mm, address, pvmw.pte, pteval);
            page_vma_mapped_walk_done(&pvmw);
            ret = false;
            break;
        } else {
            dec_mm_counter(mm, mm_counter_file(f));
        }
discard:
        page_remove_rmap(subpage, vma, false);
        folio_put(f);
    }
    return ret;
}

void try_to_unmap(folio *f, unsigned int flags)
{
    rmap_walk_request rwc = {
        .arg = (void *)(unsigned long)flags,
        .per_area = try_to_unmap_one,
        .stop_test = page_not_mapped,
        .lock_anon = folio_lock_anon_vma_read,
    };
    if (flags & UNMAP_RMAP_LOCKED)
        rmap_walk_locked(f, &rwc);
    else
        rmap_walk(f, &rwc);
}

void try_to_migrate(folio *f, unsigned int flags)
{
    if (WARN_ON_ONCE(flags & ~(UNMAP_SPLIT_HUGE_PMD | UNMAP_SYNC | UNMAP_RMAP_LOCKED)))
        return;
    // FIXME: mappings are replaced by migration entries once page migration
    // and its entry encoding exist; until then the folio stays mapped and
    // the caller's "still mapped" check fails the migration.
}

// ---- ageing ----

struct referenced_arg {
    int mapcount;
    int referenced;
    unsigned long vm_flags;
    mem_cgroup *memcg;
};

static bool folio_referenced_one(folio *f, vm_area_struct *vma, unsigned long address, void *arg)
{
    auto *pra = static_cast<referenced_arg *>(arg);
    mapped_walk pvmw = folio_walk(f, vma, address, 0);
    int referenced = 0;

    while (page_vma_mapped_walk(&pvmw)) {
        if ((vma->vm_flags & VM_LOCKED) && (!folio_test_large(f) || !pvmw.pte)) {
            rmap_folio_mlock(f);
            pra->vm_flags |= VM_LOCKED;
            page_vma_mapped_walk_done(&pvmw);
            return false; // the whole walk ends
        }
        if (pvmw.pte) {
            // FIXME: the multi-generation LRU's look-around and the notifier
            // subscribers' young state join here once they exist.
            if (rmap_ptep_clear_flush_young(vma, pvmw.address, pvmw.pte) && !(vma->vm_flags & VM_SEQ_READ))
                referenced++;
        }
        pra->mapcount--;
    }
    if (referenced) {
        pra->referenced++;
        pra->vm_flags |= vma->vm_flags & ~VM_LOCKED;
    }
    return pra->mapcount != 0;
}

// FIXME: areas outside the memory cgroup are skipped once memory cgroups exist.
int folio_referenced(folio *f, int is_locked, mem_cgroup *memcg, unsigned long *vm_flags)
{
    referenced_arg pra = {.mapcount = folio_mapcount(f), .referenced = 0, .vm_flags = 0, .memcg = memcg};
    rmap_walk_request rwc = {
        .arg = &pra,
        .try_lock_only = true,
        .per_area = folio_referenced_one,
        .lock_anon = folio_lock_anon_vma_read,
    };
    bool we_locked = false;

    *vm_flags = 0;
    if (!pra.mapcount || !f->page.mapping)
        return 0;
    if (!is_locked && (!folio_test_anon(f) || folio_test_ksm(f))) {
        we_locked = folio_trylock(f);
        if (!we_locked)
            return 1; // someone else holds it: treat as referenced
    }
    rmap_walk(f, &rwc);
    *vm_flags = pra.vm_flags;
    if (we_locked)
        folio_unlock(f);
    return rwc.contended ? -1 : pra.referenced;
}

// ---- cleaning shared mappings ----

static int page_vma_mkclean_one(mapped_walk *pvmw)
{
    int cleaned = 0;
    vm_area_struct *vma = pvmw->vma;

    while (page_vma_mapped_walk(pvmw)) {
        // FIXME: huge PMDs are cleaned here once transparent huge pages exist.
        u64 entry = READ_ONCE(*pvmw->pte);
        if (!upte_dirty(entry) && !upte_write(entry))
            continue;
        entry = ptep_clear_flush(vma, pvmw->address, pvmw->pte);
        entry = upte_mkclean(upte_wrprotect(entry) & ~PTE_DIRTY);
        set_pte_at(vma->vm_mm, pvmw->address, pvmw->pte, entry);
        cleaned++;
    }
    return cleaned;
}

static bool page_mkclean_one(folio *f, vm_area_struct *vma, unsigned long address, void *arg)
{
    mapped_walk pvmw = folio_walk(f, vma, address, MAPPED_WALK_SYNC);
    *static_cast<int *>(arg) += page_vma_mkclean_one(&pvmw);
    return true;
}

static bool invalid_mkclean_vma(vm_area_struct *vma, void *arg) { return !(vma->vm_flags & VM_SHARED); }

int folio_mkclean(folio *f)
{
    int cleaned = 0;
    BUG_ON(!folio_test_locked(f));
    if (!folio_mapped(f) || !f->page.mapping)
        return 0;
    rmap_walk_request rwc = {
        .arg = &cleaned,
        .per_area = page_mkclean_one,
        .skip_area = invalid_mkclean_vma,
    };
    rmap_walk(f, &rwc);
    return cleaned;
}

int pfn_mkclean_range(unsigned long pfn, unsigned long nr_pages, unsigned long pgoff, vm_area_struct *vma)
{
    if (!(vma->vm_flags & VM_SHARED))
        return 0;
    unsigned long address = vma->vm_start + ((pgoff - vma->vm_pgoff) << PAGE_SHIFT);
    BUG_ON(pgoff < vma->vm_pgoff || address >= vma->vm_end);
    mapped_walk pvmw = {
        .pfn = pfn,
        .nr_pages = nr_pages,
        .pgoff = pgoff,
        .vma = vma,
        .address = address,
        .flags = MAPPED_WALK_SYNC,
    };
    return page_vma_mkclean_one(&pvmw);
}
