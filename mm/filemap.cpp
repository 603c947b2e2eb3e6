// The page-cache index: inserting, finding and removing the folios of a
// file's address_space, and the range questions asked of it.
//
// Lookups run under RCU without the tree lock: a folio is used only after
// a reference was taken on a non-zero count and the slot was reloaded and
// still held it. Writers take the tree lock with interrupts off (write-back
// completion changes marks from interrupt context); removal takes the host
// inode's i_lock first.
#include <ovrel/pagemap.h>
#include <ovrel/fs.h>
#include <ovrel/rcupdate.h>
#include <ovrel/vmstat.h>
#include <ovrel/printk.h>
#include <ovrel/sched.h>
#include <ovrel/bug.h>
#include <ovrel/err.h>
#include <ovrel/panic.h>
#include "filemap_internal.h"
#include "internal.h"

address_space *folio_mapping(folio *f)
{
    address_space *m = READ_ONCE(f->page.mapping);
    // FIXME: a swap-cache folio answers its swap space's mapping once the
    // swap cache exists
    if ((unsigned long)m & PAGE_MAPPING_ANON)
        return nullptr;
    return (address_space *)((unsigned long)m & ~PAGE_MAPPING_FLAGS);
}

void folio_batch_release(folio_batch *fb)
{
    for (unsigned int i = 0; i < fb->nr; i++)
        if (!xa_is_value(fb->folios[i]))
            folio_put(fb->folios[i]);
    folio_batch_reinit(fb);
}

void folio_batch_remove_exceptionals(folio_batch *fb)
{
    unsigned int j = 0;
    for (unsigned int i = 0; i < fb->nr; i++)
        if (!xa_is_value(fb->folios[i]))
            fb->folios[j++] = fb->folios[i];
    fb->nr = (u8)j;
}

// ---- statistics ----
static void filemap_stat(folio *f, node_stat_item item, long nr)
{
    __mod_node_page_state(page_pgdat(&f->page), item, nr);
}

// Counts a folio in or out of "nr_file_pages" and its huge-page twins.
static void filemap_account(folio *f, long sign)
{
    long nr = (long)folio_nr_pages(f);
    filemap_stat(f, NR_FILE_PAGES, sign * nr);
    if (folio_test_swapbacked(f)) {
        if (sign < 0) {
            filemap_stat(f, NR_SHMEM, -nr);
            if (folio_order(f) >= 9)
                filemap_stat(f, NR_SHMEM_THPS, -nr);
        }
    } else if (folio_order(f) >= 9) {
        filemap_stat(f, NR_FILE_THPS, sign * nr);
    }
}

// ---- insertion ----
folio *filemap_alloc_folio(gfp_t gfp, unsigned int order)
{
    // FIXME: cpuset page-cache spreading comes with cpusets; the task's
    // memory policy (the local node) decides until then
    return folio_alloc(gfp, order);
}

// Allocation flags the tree's node allocations may use.
#define FILEMAP_TREE_GFP_MASK 0xbeee0U

int __filemap_add_folio(address_space *mapping, folio *f, unsigned long index, gfp_t gfp, void **shadowp)
{
    bool huge = folio_test_hugetlb(f);
    unsigned int order = huge ? 0 : folio_order(f);
    long nr = huge ? 1 : (long)folio_nr_pages(f);
    XA_STATE(xas, &mapping->folio_tree, index);
    xas_set_order(&xas, index, order);

    WARN_ON_ONCE(!folio_test_locked(f));
    WARN_ON_ONCE(folio_test_swapbacked(f));
    // FIXME: the memory-cgroup charge comes with memory cgroups, and the
    // refault-detection node callback with reclaim's working-set code
    gfp &= FILEMAP_TREE_GFP_MASK;
    folio_ref_add(f, (int)nr);
    f->page.mapping = mapping;
    f->page.index = xas.index;

    do {
        void *entry, *old = nullptr;
        unsigned int split_order = 0;
        xas_lock_irq(&xas);
        while ((entry = xas_find_conflict(&xas))) {
            if (!xa_is_value(entry)) {
                xas_set_err(&xas, -EEXIST);
                goto unlock;
            }
            if (!old)
                split_order = (unsigned int)xas_get_order(&xas);
            old = entry;
        }
        if (old && split_order > order) {
            // a value entry larger than the folio: split it into pieces
            // of the folio's order first (nodes allocated outside the lock)
            if (!xas.alloc) {
                xas_unlock_irq(&xas);
                xas_split_alloc(&xas, old, split_order, gfp);
                if (xas_error(&xas))
                    break;
                xas_set_order(&xas, index, order);
                continue;
            }
            xas_split(&xas, old, split_order);
            xas_reset(&xas);
        }
        if (old && shadowp)
            *shadowp = old;
        xas_store(&xas, f);
        if (xas_error(&xas))
            goto unlock;
        mapping->nr_cached += nr;
        if (!huge)
            filemap_account(f, 1);
    unlock:
        xas_unlock_irq(&xas);
    } while (xas_nomem(&xas, gfp));

    if (xas_error(&xas)) {
        int err = xas_error(&xas);
        f->page.mapping = nullptr;
        // the caller's own reference stays
        (void)page_ref_sub_return(&f->page, (int)nr);
        return err;
    }
    // FIXME: trace event "mm_filemap_add_to_page_cache" comes with tracing
    return 0;
}

int filemap_add_folio(address_space *mapping, folio *f, unsigned long index, gfp_t gfp)
{
    void *shadow = nullptr;
    __folio_set_locked(f);
    int ret = __filemap_add_folio(mapping, f, index, gfp, &shadow);
    if (unlikely(ret)) {
        __folio_clear_locked(f);
        return ret;
    }
    // FIXME: refault detection of the found shadow entry (unless gfp has
    // __GFP_WRITE) comes with reclaim's working-set code
    (void)shadow;
    WARN_ON_ONCE(folio_test_active(f));
    folio_add_lru(f);
    return 0;
}

// ---- single lookups ----
// The entry at index with a reference when it is a folio; value entries
// come back as they are.
static void *filemap_get_entry(address_space *mapping, unsigned long index)
{
    XA_STATE(xas, &mapping->folio_tree, index);
    folio *f;
    rcu_read_lock();
repeat:
    xas_reset(&xas);
    f = (folio *)xas_load(&xas);
    if (xas_retry(&xas, f))
        goto repeat;
    if (!f || xa_is_value(f))
        goto out;
    if (!folio_try_get(f))
        goto repeat;
    if (unlikely(f != xas_reload(&xas))) {
        folio_put(f);
        goto repeat;
    }
out:
    rcu_read_unlock();
    return f;
}

folio *__filemap_get_folio(address_space *mapping, unsigned long index, unsigned int fgp, gfp_t gfp)
{
    folio *f;
repeat:
    f = (folio *)filemap_get_entry(mapping, index);
    if (xa_is_value(f)) {
        if (fgp & GETF_ENTRY)
            return f;
        f = nullptr;
    }
    if (!f)
        goto no_page;

    if (fgp & GETF_LOCK) {
        if (fgp & GETF_NOWAIT) {
            if (!folio_trylock(f)) {
                folio_put(f);
                return nullptr;
            }
        } else {
            folio_lock(f);
        }
        // truncated while we slept on the lock
        if (unlikely(f->page.mapping != mapping)) {
            folio_unlock(f);
            folio_put(f);
            goto repeat;
        }
        WARN_ON_ONCE(!folio_contains(f, index));
    }
    if (fgp & GETF_ACCESSED)
        folio_mark_accessed(f);
    if (fgp & GETF_STABLE)
        folio_wait_stable(f);
    return f;

no_page:
    if (!(fgp & GETF_CREATE))
        return nullptr;
    {
        // FIXME: GETF_WRITE adds __GFP_WRITE once backing devices say who
        // does write-back
        if (fgp & GETF_NOFS)
            gfp &= ~__GFP_FS;
        if (fgp & GETF_NOWAIT) {
            gfp &= ~GFP_KERNEL;
            gfp |= GFP_NOWAIT | __GFP_NOWARN;
        }
        if (WARN_ON_ONCE(!(fgp & (GETF_LOCK | GETF_FOR_MMAP))))
            fgp |= GETF_LOCK;

        f = filemap_alloc_folio(gfp, 0);
        if (!f)
            return nullptr;
        if (fgp & GETF_ACCESSED)
            __folio_set_referenced(f);
        int err = filemap_add_folio(mapping, f, index, gfp);
        if (unlikely(err)) {
            folio_put(f);
            if (err == -EEXIST)
                goto repeat;
            return nullptr;
        }
        if (fgp & GETF_FOR_MMAP)
            folio_unlock(f);
    }
    return f;
}

// ---- batch lookups ----
// The next present entry in [*, max] of the cursor, with a reference for a
// folio; null when none is left. Value entries only when `entries`.
static void *find_get_entry(xa_state *xas, unsigned long max, xa_mark_t mark)
{
    folio *f;
retry:
    if (mark == XA_PRESENT)
        f = (folio *)xas_find(xas, max);
    else
        f = (folio *)xas_find_marked(xas, max, mark);
    if (xas_retry(xas, f))
        goto retry;
    // a value entry, or nothing left
    if (!f || xa_is_value(f))
        return f;
    if (!folio_try_get(f))
        goto reset;
    if (unlikely(f != xas_reload(xas))) {
        folio_put(f);
        goto reset;
    }
    return f;
reset:
    xas_reset(xas);
    goto retry;
}

unsigned int find_get_entries(address_space *mapping, unsigned long *start, unsigned long end,
                              folio_batch *fb, unsigned long *indices)
{
    XA_STATE(xas, &mapping->folio_tree, *start);
    folio *f;
    rcu_read_lock();
    while ((f = (folio *)find_get_entry(&xas, end, XA_PRESENT)) != nullptr) {
        indices[fb->nr] = xas.index;
        if (!folio_batch_add(fb, f))
            break;
    }
    rcu_read_unlock();
    if (folio_batch_count(fb)) {
        unsigned long nr = 1;
        int idx = folio_batch_count(fb) - 1;
        f = fb->folios[idx];
        if (!xa_is_value(f) && !folio_test_hugetlb(f))
            nr = folio_nr_pages(f);
        *start = indices[idx] + nr;
    }
    return folio_batch_count(fb);
}

unsigned int find_lock_entries(address_space *mapping, unsigned long *start, unsigned long end,
                               folio_batch *fb, unsigned long *indices)
{
    XA_STATE(xas, &mapping->folio_tree, *start);
    folio *f;
    rcu_read_lock();
    while ((f = (folio *)find_get_entry(&xas, end, XA_PRESENT)) != nullptr) {
        if (!xa_is_value(f)) {
            // only folios lying wholly inside the range
            if (f->page.index < *start)
                goto put;
            if (f->page.index + folio_nr_pages(f) - 1 > end)
                goto put;
            if (!folio_trylock(f))
                goto put;
            if (f->page.mapping != mapping || folio_test_writeback(f))
                goto unlock;
            WARN_ON_ONCE(!folio_contains(f, xas.index));
        }
        indices[fb->nr] = xas.index;
        if (!folio_batch_add(fb, f))
            break;
        continue;
    unlock:
        folio_unlock(f);
    put:
        folio_put(f);
    }
    rcu_read_unlock();
    if (folio_batch_count(fb)) {
        unsigned long nr = 1;
        int idx = folio_batch_count(fb) - 1;
        f = fb->folios[idx];
        if (!xa_is_value(f) && !folio_test_hugetlb(f))
            nr = folio_nr_pages(f);
        *start = indices[idx] + nr;
    }
    return folio_batch_count(fb);
}

// The walk of filemap_get_folios and filemap_get_folios_tag.
static unsigned int filemap_get_folios_mark(address_space *mapping, unsigned long *start, unsigned long end,
                                            xa_mark_t mark, folio_batch *fb)
{
    XA_STATE(xas, &mapping->folio_tree, *start);
    folio *f;
    rcu_read_lock();
    while ((f = (folio *)find_get_entry(&xas, end, mark)) != nullptr) {
        if (xa_is_value(f))
            continue;
        if (!folio_batch_add(fb, f)) {
            unsigned long nr = folio_test_hugetlb(f) ? 1 : folio_nr_pages(f);
            *start = f->page.index + nr;
            goto out;
        }
    }
    // exhausted: all ones stays all ones rather than wrapping to 0
    if (end == (unsigned long)-1)
        *start = (unsigned long)-1;
    else
        *start = end + 1;
out:
    rcu_read_unlock();
    return folio_batch_count(fb);
}

unsigned int filemap_get_folios(address_space *mapping, unsigned long *start, unsigned long end, folio_batch *fb)
{
    return filemap_get_folios_mark(mapping, start, end, XA_PRESENT, fb);
}

unsigned int filemap_get_folios_tag(address_space *mapping, unsigned long *start, unsigned long end,
                                    xa_mark_t tag, folio_batch *fb)
{
    return filemap_get_folios_mark(mapping, start, end, tag, fb);
}

unsigned int filemap_get_folios_contig(address_space *mapping, unsigned long *start, unsigned long end,
                                       folio_batch *fb)
{
    XA_STATE(xas, &mapping->folio_tree, *start);
    unsigned long index = *start;
    rcu_read_lock();
    while (index <= end) {
        xas_set(&xas, index);
        folio *f = (folio *)xas_load(&xas);
        if (xas_retry(&xas, f))
            continue;
        // a hole or a value entry ends the run
        if (!f || xa_is_value(f))
            break;
        if (!folio_try_get(f))
            continue;
        if (unlikely(f != xas_reload(&xas))) {
            folio_put(f);
            continue;
        }
        unsigned long next = f->page.index + (folio_test_hugetlb(f) ? 1 : folio_nr_pages(f));
        folio_batch_add(fb, f);
        if (!folio_batch_space(fb) || next == 0)
            break;
        index = next;
    }
    if (folio_batch_count(fb)) {
        folio *f = fb->folios[folio_batch_count(fb) - 1];
        *start = f->page.index + (folio_test_hugetlb(f) ? 1 : folio_nr_pages(f));
    }
    rcu_read_unlock();
    return folio_batch_count(fb);
}

unsigned int find_get_pages_range_tag(address_space *mapping, unsigned long *index, unsigned long end,
                                      xa_mark_t tag, unsigned int nr_pages, page **pages)
{
    XA_STATE(xas, &mapping->folio_tree, *index);
    folio *f;
    unsigned int ret = 0;
    if (unlikely(!nr_pages))
        return 0;
    rcu_read_lock();
    while ((f = (folio *)find_get_entry(&xas, end, tag)) != nullptr) {
        if (xa_is_value(f))
            continue;
        pages[ret] = &f->page;
        if (++ret == nr_pages) {
            *index = f->page.index + folio_nr_pages(f);
            goto out;
        }
    }
    if (end == (unsigned long)-1)
        *index = (unsigned long)-1;
    else
        *index = end + 1;
out:
    rcu_read_unlock();
    return ret;
}

// ---- removal ----
// Takes a removed folio out of the statistics; reports the anomalies of a
// folio still mapped or still dirty.
static void filemap_unaccount_folio(address_space *mapping, folio *f)
{
    if (unlikely(folio_mapped(f))) {
        pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm, page_to_pfn(&f->page));
        dump_page(&f->page, "still mapped when deleted");
        dump_stack();
        add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
        if (mapping_exiting(mapping) && !folio_test_large(f)) {
            int mapcount = page_mapcount(&f->page);
            if (folio_ref_count(f) >= mapcount + 2) {
                // the mapping goes away: do not leak the folio
                page_mapcount_reset(&f->page);
                (void)page_ref_sub_return(&f->page, mapcount);
            }
        }
    }
    if (folio_test_hugetlb(f))
        return;
    long nr = (long)folio_nr_pages(f);
    filemap_stat(f, NR_FILE_PAGES, -nr);
    if (folio_test_swapbacked(f)) {
        filemap_stat(f, NR_SHMEM, -nr);
        if (folio_order(f) >= 9)
            filemap_stat(f, NR_SHMEM_THPS, -nr);
    } else if (folio_order(f) >= 9) {
        filemap_stat(f, NR_FILE_THPS, -nr);
        WARN_ON_ONCE(!mapping_large_folio_support(mapping));
    }
    // FIXME: a dirty folio of a mapping whose device does write-back has
    // its dirty accounting undone here once dirty accounting exists (no
    // mapping is accounted before then)
}

static void page_cache_delete(address_space *mapping, folio *f, void *shadow) __requires(&mapping->folio_tree.lock)
{
    XA_STATE(xas, &mapping->folio_tree, f->page.index);
    long nr = 1;
    if (!folio_test_hugetlb(f)) {
        xas_set_order(&xas, f->page.index, folio_order(f));
        nr = (long)folio_nr_pages(f);
    }
    WARN_ON_ONCE(!folio_test_locked(f));
    xas_store(&xas, shadow);
    xas_init_marks(&xas);
    f->page.mapping = nullptr;
    // index is left: truncation relies on it
    mapping->nr_cached -= nr;
}

// The caller holds the tree lock of the folio's mapping, which the
// analysis cannot name through the folio.
void __filemap_remove_folio(folio *f, void *shadow) __no_thread_safety_analysis
{
    address_space *mapping = f->page.mapping;
    // FIXME: trace event "mm_filemap_delete_from_page_cache"
    filemap_unaccount_folio(mapping, f);
    page_cache_delete(mapping, f, shadow);
}

void filemap_free_folio(address_space *mapping, folio *f)
{
    void (*free_folio)(folio *) = mapping->aops ? mapping->aops->free_folio : nullptr;
    if (free_folio)
        free_folio(f);
    int refs = 1;
    if (folio_test_large(f) && !folio_test_hugetlb(f))
        refs = (int)folio_nr_pages(f);
    if (page_ref_sub_and_test(&f->page, refs)) {
        // the cache held the last reference
        set_page_count(&f->page, 1);
        folio_put(f);
    }
}

// Mapping without folios (shadow entries aside) may be reclaimed with its
// inode: puts the inode on the inode LRU.
static void filemap_maybe_add_lru(address_space *mapping) __requires(&mapping->host->i_lock)
{
    if (mapping->nr_cached == 0 && !mapping_mapped(mapping))
        inode_add_lru(mapping->host);
}

void filemap_remove_folio(folio *f)
{
    address_space *mapping = f->page.mapping;
    WARN_ON_ONCE(!folio_test_locked(f));
    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->folio_tree);
    __filemap_remove_folio(f, nullptr);
    xa_unlock_irq(&mapping->folio_tree);
    filemap_maybe_add_lru(mapping);
    spin_unlock(&mapping->host->i_lock);
    filemap_free_folio(mapping, f);
}

static void page_cache_delete_batch(address_space *mapping, folio_batch *fb)
    __requires(&mapping->folio_tree.lock)
{
    XA_STATE(xas, &mapping->folio_tree, fb->folios[0]->page.index);
    long total = 0;
    unsigned int i = 0;
    void *entry;
    xas_for_each(&xas, entry, (unsigned long)-1) {
        folio *f = (folio *)entry;
        if (i >= folio_batch_count(fb))
            break;
        // a value entry, or a folio not in the batch: leave it
        if (xa_is_value(f))
            continue;
        if (f != fb->folios[i]) {
            WARN_ON_ONCE(f->page.index > fb->folios[i]->page.index);
            continue;
        }
        WARN_ON_ONCE(!folio_test_locked(f));
        f->page.mapping = nullptr;
        i++;
        xas_store(&xas, nullptr);
        total += folio_test_hugetlb(f) ? 1 : (long)folio_nr_pages(f);
    }
    mapping->nr_cached -= total;
}

void delete_from_page_cache_batch(address_space *mapping, folio_batch *fb)
{
    if (!folio_batch_count(fb))
        return;
    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->folio_tree);
    for (unsigned int i = 0; i < folio_batch_count(fb); i++)
        filemap_unaccount_folio(mapping, fb->folios[i]);
    page_cache_delete_batch(mapping, fb);
    xa_unlock_irq(&mapping->folio_tree);
    filemap_maybe_add_lru(mapping);
    spin_unlock(&mapping->host->i_lock);
    for (unsigned int i = 0; i < folio_batch_count(fb); i++)
        filemap_free_folio(mapping, fb->folios[i]);
}

void replace_page_cache_page(page *oldp, page *newp)
{
    folio *fold = page_folio(oldp), *fnew = page_folio(newp);
    address_space *mapping = fold->page.mapping;
    void (*free_folio)(folio *) = mapping->aops ? mapping->aops->free_folio : nullptr;
    unsigned long offset = fold->page.index;
    XA_STATE(xas, &mapping->folio_tree, offset);

    WARN_ON_ONCE(!folio_test_locked(fold));
    WARN_ON_ONCE(!folio_test_locked(fnew));
    WARN_ON_ONCE(fnew->page.mapping);

    folio_get(fnew);
    fnew->page.mapping = mapping;
    fnew->page.index = offset;
    // FIXME: moving the memory-cgroup charge comes with memory cgroups

    xas_lock_irq(&xas);
    xas_store(&xas, fnew);
    fold->page.mapping = nullptr;
    if (!folio_test_hugetlb(fold)) {
        filemap_stat(fold, NR_FILE_PAGES, -1);
        filemap_stat(fnew, NR_FILE_PAGES, 1);
    }
    if (folio_test_swapbacked(fold))
        filemap_stat(fold, NR_SHMEM, -1);
    if (folio_test_swapbacked(fnew))
        filemap_stat(fnew, NR_SHMEM, 1);
    xas_unlock_irq(&xas);
    if (free_folio)
        free_folio(fold);
    folio_put(fold);
}

// ---- range questions ----
bool filemap_range_has_page(address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    if (end_byte < start_byte)
        return false;
    XA_STATE(xas, &mapping->folio_tree, (unsigned long)start_byte >> PAGE_SHIFT);
    unsigned long max = (unsigned long)end_byte >> PAGE_SHIFT;
    folio *f;
    rcu_read_lock();
    for (;;) {
        f = (folio *)xas_find(&xas, max);
        if (xas_retry(&xas, f))
            continue;
        // value entries are not pages
        if (xa_is_value(f))
            continue;
        break;
    }
    rcu_read_unlock();
    return f != nullptr;
}

bool filemap_range_has_writeback(address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    if (end_byte < start_byte)
        return false;
    XA_STATE(xas, &mapping->folio_tree, (unsigned long)start_byte >> PAGE_SHIFT);
    unsigned long max = (unsigned long)end_byte >> PAGE_SHIFT;
    void *entry;
    rcu_read_lock();
    xas_for_each(&xas, entry, max) {
        folio *f = (folio *)entry;
        if (xas_retry(&xas, f))
            continue;
        if (xa_is_value(f))
            continue;
        if (folio_test_dirty(f) || folio_test_locked(f) || folio_test_writeback(f))
            break;
    }
    rcu_read_unlock();
    return entry != nullptr;
}

unsigned long page_cache_next_miss(address_space *mapping, unsigned long index, unsigned long max_scan)
{
    XA_STATE(xas, &mapping->folio_tree, index);
    rcu_read_lock();
    for (unsigned long i = 0; i < max_scan; i++) {
        void *entry = xas_next(&xas);
        if (!entry || xa_is_value(entry))
            break;
        if (xas.index == (unsigned long)-1) {
            xas.index = 0; // the next step would wrap past the highest index
            break;
        }
        if (i + 1 == max_scan)
            xas.index = index + max_scan; // no hole in the window
    }
    rcu_read_unlock();
    return max_scan ? xas.index : index;
}

unsigned long page_cache_prev_miss(address_space *mapping, unsigned long index, unsigned long max_scan)
{
    XA_STATE(xas, &mapping->folio_tree, index);
    rcu_read_lock();
    for (unsigned long i = 0; i < max_scan; i++) {
        void *entry = xas_prev(&xas);
        if (!entry || xa_is_value(entry))
            break;
        if (xas.index == 0 && i + 1 < max_scan) {
            xas.index = (unsigned long)-1; // the next step would wrap below 0
            break;
        }
    }
    rcu_read_unlock();
    return max_scan ? xas.index : index;
}

// Seeking in a folio that is not up to date: probes its blocks for the kind
// wanted from start; answers the position found or the folio's end.
static loff_t folio_seek_hole_data(xa_state *xas, address_space *mapping, folio *f, loff_t start, loff_t end,
                                   bool seek_data)
{
    const address_space_operations *ops = mapping->aops;
    size_t offset, bsz = (size_t)1 << mapping->host->i_blkbits;

    if (xa_is_value(f) || folio_test_uptodate(f))
        return seek_data ? start : end;
    if (!ops->is_partially_uptodate)
        return seek_data ? end : start;

    xas_pause(xas);
    rcu_read_unlock();
    folio_lock(f);
    if (unlikely(f->page.mapping != mapping))
        goto unlock;
    offset = (size_t)(start - folio_pos(f)) & ~(bsz - 1);
    do {
        if (ops->is_partially_uptodate(f, offset, bsz) == seek_data)
            break;
        start = (start + (loff_t)bsz) & ~(loff_t)(bsz - 1);
        offset += bsz;
    } while (offset < folio_size(f));
unlock:
    folio_unlock(f);
    rcu_read_lock();
    return start;
}

static size_t seek_folio_size(xa_state *xas, folio *f)
{
    if (xa_is_value(f))
        return PAGE_SIZE << xas_get_order(xas);
    return folio_size(f);
}

loff_t mapping_seek_hole_data(address_space *mapping, loff_t start, loff_t end, int whence)
{
    XA_STATE(xas, &mapping->folio_tree, (unsigned long)start >> PAGE_SHIFT);
    unsigned long max = (unsigned long)(end - 1) >> PAGE_SHIFT;
    bool seek_data = (whence == 3);
    folio *f;

    if (end <= start)
        return -ENXIO;

    rcu_read_lock();
    while ((f = (folio *)find_get_entry(&xas, max, XA_PRESENT)) != nullptr) {
        loff_t pos = (loff_t)xas.index << PAGE_SHIFT;
        size_t seek_size;
        if (start < pos) {
            if (!seek_data)
                goto unlock;
            start = pos;
        }
        seek_size = seek_folio_size(&xas, f);
        pos = (loff_t)(((unsigned long)pos) & ~(seek_size - 1)) + (loff_t)seek_size;
        start = folio_seek_hole_data(&xas, mapping, f, start, pos, seek_data);
        if (start < pos)
            goto unlock;
        if (start >= end)
            break;
        if (seek_size > PAGE_SIZE)
            xas_set(&xas, (unsigned long)pos >> PAGE_SHIFT);
        if (!xa_is_value(f))
            folio_put(f);
    }
    if (seek_data)
        start = -ENXIO;
unlock:
    rcu_read_unlock();
    if (f && !xa_is_value(f))
        folio_put(f);
    if (start > end)
        return end;
    return start;
}

bool filemap_release_folio(folio *f, gfp_t gfp)
{
    address_space *mapping = f->page.mapping;
    WARN_ON_ONCE(!folio_test_locked(f));
    if (!folio_test_has_private(f) && (!mapping || !mapping_test_flag(mapping, MAPPING_RELEASE_ALWAYS)))
        return true;
    if (folio_test_writeback(f))
        return false;
    if (mapping && mapping->aops->release_folio)
        return mapping->aops->release_folio(f, gfp);
    // FIXME: buffer heads are freed here once the buffer-head layer exists;
    // no folio carries them before then
    return !folio_test_has_private(f);
}
