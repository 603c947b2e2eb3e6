// Truncation (mandatory: every folio of the range goes, partial folios at
// the edges are zeroed) and invalidation (best effort: clean unused folios
// are dropped; the strong form writes back and reports what it could not
// drop) of a mapping's folios.
#include <ovrel/pagemap.h>
#include <ovrel/fs.h>
#include <ovrel/sched.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include "filemap_internal.h"
#include <ovrel/shmem_fs.h> // tmpfs

// tmpfs mappings keep their own value entries (swap entries) and free
// them themselves.
static bool shmem_mapping(const address_space *mapping) { return mapping && mapping->aops == &shmem_aops; }

static bool folio_needs_release(folio *f)
{
    address_space *m = folio_mapping(f);
    return folio_test_has_private(f) || (m && mapping_test_flag(m, MAPPING_RELEASE_ALWAYS));
}

// Drops a folio's dirty state before it leaves the cache.
// FIXME: undoing the dirty accounting comes with the write-back issue; no
// mapping is accounted before then, so only the flag is cleared.
static void folio_cancel_dirty(folio *f) { (void)folio_test_clear_dirty(f); }

void folio_invalidate(folio *f, size_t offset, size_t length)
{
    const address_space_operations *aops = f->page.mapping->aops;
    if (aops->invalidate_folio)
        aops->invalidate_folio(f, offset, length);
}

static void truncate_cleanup_folio(folio *f)
{
    if (folio_mapped(f))
        unmap_mapping_folio(f);
    if (folio_needs_release(f))
        folio_invalidate(f, 0, folio_size(f));
    // after the invalidation: some file systems dirty it again there
    folio_cancel_dirty(f);
    folio_clear_mappedtodisk(f);
}

int truncate_inode_folio(address_space *mapping, folio *f)
{
    if (f->page.mapping != mapping)
        return -EIO;
    truncate_cleanup_folio(f);
    filemap_remove_folio(f);
    return 0;
}

// Removes the value entries of a batch from the tree (those still there)
// and compacts the batch to its folios.
static void truncate_folio_batch_exceptionals(address_space *mapping, folio_batch *fb, unsigned long *indices)
{
    unsigned int i, j;
    if (shmem_mapping(mapping))
        return;
    for (j = 0; j < folio_batch_count(fb); j++)
        if (xa_is_value(fb->folios[j]))
            break;
    if (j == folio_batch_count(fb))
        return;

    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->folio_tree);
    for (i = j; i < folio_batch_count(fb); i++) {
        folio *f = fb->folios[i];
        if (!xa_is_value(f)) {
            fb->folios[j++] = f;
            continue;
        }
        // FIXME: the refault-detection node callback comes with reclaim
        (void)__xa_cmpxchg(&mapping->folio_tree, indices[i], f, nullptr, 0);
    }
    xa_unlock_irq(&mapping->folio_tree);
    if (mapping->nr_cached == 0 && !mapping_mapped(mapping))
        inode_add_lru(mapping->host);
    spin_unlock(&mapping->host->i_lock);
    fb->nr = (u8)j;
}

// Clears one value entry (invalidation).
static void clear_shadow_entry(address_space *mapping, unsigned long index, void *entry)
{
    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->folio_tree);
    (void)__xa_cmpxchg(&mapping->folio_tree, index, entry, nullptr, 0);
    xa_unlock_irq(&mapping->folio_tree);
    if (mapping->nr_cached == 0 && !mapping_mapped(mapping))
        inode_add_lru(mapping->host);
    spin_unlock(&mapping->host->i_lock);
}

bool truncate_inode_partial_folio(folio *f, loff_t start, loff_t end)
{
    loff_t pos = folio_pos(f);
    size_t size = folio_size(f);
    size_t offset = 0, length;

    // end -1 (to the end of the file) compares as the largest offset
    if (pos < start)
        offset = (size_t)(start - pos);
    if ((u64)pos + size <= (u64)end)
        length = size - offset;
    else
        length = (size_t)(end + 1 - pos) - offset;

    folio_wait_writeback(f);
    if (length == size) {
        (void)truncate_inode_folio(f->page.mapping, f); // the folio is ours: it is in this mapping
        return true;
    }
    folio_zero_range(f, offset, length);
    if (folio_needs_release(f))
        folio_invalidate(f, offset, length);
    if (!folio_test_large(f))
        return true;
    // FIXME: splitting a large folio comes with transparent huge pages of
    // the page cache (no large folio is cached before then): treat it as
    // unsplittable
    if (!shmem_mapping(f->page.mapping))
        unmap_mapping_folio(f);
    if (folio_test_dirty(f))
        return false;
    (void)truncate_inode_folio(f->page.mapping, f);
    return true;
}

void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend)
{
    unsigned long start, end, index;
    unsigned long indices[FOLIO_BATCH_SIZE];
    folio_batch fb;
    folio *f;
    bool same_folio;

    if (mapping_empty(mapping))
        return;

    // whole pages: from lstart rounded up, to the page after lend
    start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    if (lend == -1)
        end = (unsigned long)-1;
    else
        end = (unsigned long)((lend + 1) >> PAGE_SHIFT);

    folio_batch_init(&fb);
    index = start;
    while (index < end && find_lock_entries(mapping, &index, end - 1, &fb, indices)) {
        truncate_folio_batch_exceptionals(mapping, &fb, indices);
        for (unsigned int i = 0; i < folio_batch_count(&fb); i++)
            truncate_cleanup_folio(fb.folios[i]);
        delete_from_page_cache_batch(mapping, &fb);
        for (unsigned int i = 0; i < folio_batch_count(&fb); i++)
            folio_unlock(fb.folios[i]);
        folio_batch_release(&fb);
        cond_resched();
    }

    // the partial folios at the edges
    same_folio = (lstart >> PAGE_SHIFT) == (lend >> PAGE_SHIFT);
    f = __filemap_get_folio(mapping, (unsigned long)(lstart >> PAGE_SHIFT), GETF_LOCK, 0);
    // A folio kept whole (large, dirty and unsplittable) is left out of the
    // blocking pass, which would otherwise drop the data it keeps outside
    // the range; a handled one leaves its split pages inside the range to
    // that pass.
    if (f) {
        same_folio = lend < folio_pos(f) + (loff_t)folio_size(f);
        if (!truncate_inode_partial_folio(f, lstart, lend)) {
            start = folio_next_index(f);
            if (same_folio)
                end = f->page.index;
        }
        folio_unlock(f);
        folio_put(f);
        f = nullptr;
    }
    if (!same_folio)
        f = __filemap_get_folio(mapping, (unsigned long)(lend >> PAGE_SHIFT), GETF_LOCK, 0);
    if (f) {
        if (!truncate_inode_partial_folio(f, lstart, lend))
            end = f->page.index;
        folio_unlock(f);
        folio_put(f);
    }

    // blocking pass: repeat until a walk from start finds nothing
    index = start;
    while (index < end) {
        cond_resched();
        if (!find_get_entries(mapping, &index, end - 1, &fb, indices)) {
            if (index == start)
                break;
            index = start;
            continue;
        }
        for (unsigned int i = 0; i < folio_batch_count(&fb); i++) {
            f = fb.folios[i];
            if (xa_is_value(f))
                continue;
            folio_lock(f);
            WARN_ON_ONCE(!folio_contains(f, indices[i]));
            folio_wait_writeback(f);
            (void)truncate_inode_folio(mapping, f); // -EIO: it left the mapping meanwhile
            folio_unlock(f);
        }
        truncate_folio_batch_exceptionals(mapping, &fb, indices);
        folio_batch_release(&fb);
    }
}

void truncate_inode_pages(address_space *mapping, loff_t lstart) { truncate_inode_pages_range(mapping, lstart, -1); }

void truncate_inode_pages_final(address_space *mapping)
{
    mapping_set_flag(mapping, MAPPING_EXITING);
    if (!mapping_empty(mapping)) {
        // any tree change that did not see the flag has finished after this
        xa_lock_irq(&mapping->folio_tree);
        xa_unlock_irq(&mapping->folio_tree);
    }
    truncate_inode_pages(mapping, 0);
}

void truncate_pagecache(inode *ino, loff_t newsize)
{
    address_space *mapping = ino->i_mapping;
    loff_t holebegin = (loff_t)(((unsigned long)newsize + PAGE_SIZE - 1) & PAGE_MASK);
    unmap_mapping_range(mapping, holebegin, 0, 1);
    truncate_inode_pages(mapping, newsize);
    // a fault may have mapped a page between the first unmap and the truncation
    unmap_mapping_range(mapping, holebegin, 0, 1);
}

void truncate_setsize(inode *ino, loff_t newsize)
{
    loff_t oldsize = i_size_read(ino);
    i_size_write(ino, newsize);
    if (newsize > oldsize)
        pagecache_isize_extended(ino, oldsize, newsize);
    truncate_pagecache(ino, newsize);
}

void pagecache_isize_extended(inode *ino, loff_t from, loff_t to)
{
    unsigned int bsize = 1U << ino->i_blkbits;
    WARN_ON(to > i_size_read(ino));
    if (from >= to || bsize == PAGE_SIZE)
        return;
    loff_t rounded = (from + bsize - 1) & ~(loff_t)(bsize - 1);
    if (to <= rounded || !(rounded & (PAGE_SIZE - 1)))
        return;
    folio *f = __filemap_get_folio(ino->i_mapping, (unsigned long)(from >> PAGE_SHIFT), GETF_LOCK, 0);
    if (!f)
        return;
    // the next write fault lets the file system allocate the new hole's blocks
    if (folio_mkclean(f))
        (void)folio_mark_dirty(f);
    folio_unlock(f);
    folio_put(f);
}

void truncate_pagecache_range(inode *ino, loff_t lstart, loff_t lend)
{
    address_space *mapping = ino->i_mapping;
    loff_t unmap_start = (loff_t)(((unsigned long)lstart + PAGE_SIZE - 1) & PAGE_MASK);
    loff_t unmap_end = (loff_t)((unsigned long)(lend + 1) & PAGE_MASK) - 1;
    // a punched hole keeps the private copy-on-write copies
    if (unmap_end > unmap_start)
        unmap_mapping_range(mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
    truncate_inode_pages_range(mapping, lstart, lend);
}

int generic_error_remove_page(address_space *mapping, page *pg)
{
    if (!mapping)
        return -EINVAL;
    if (!S_ISREG(mapping->host->i_mode))
        return -EIO;
    return truncate_inode_folio(mapping, page_folio(pg));
}

// ---- invalidation ----
// Removes a clean, unused folio: its references must be the cache's and the
// caller's only. The count is frozen at 0 while it leaves the tree so that
// no lookup can take a new reference meanwhile.
static unsigned long remove_mapping(address_space *mapping, folio *f)
{
    int nr = (int)folio_nr_pages(f);
    int expected = nr + 1;
    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->folio_tree);
    if (!atomic_try_cmpxchg(&f->page._refcount, &expected, 0))
        goto cannot_free;
    if (unlikely(folio_test_dirty(f))) {
        atomic_set(&f->page._refcount, nr + 1);
        goto cannot_free;
    }
    __filemap_remove_folio(f, nullptr);
    // the caller's reference stays; the cache's go with filemap_free_folio
    atomic_set(&f->page._refcount, nr + 1);
    xa_unlock_irq(&mapping->folio_tree);
    if (mapping->nr_cached == 0 && !mapping_mapped(mapping))
        inode_add_lru(mapping->host);
    spin_unlock(&mapping->host->i_lock);
    filemap_free_folio(mapping, f);
    return (unsigned long)nr;
cannot_free:
    xa_unlock_irq(&mapping->folio_tree);
    spin_unlock(&mapping->host->i_lock);
    return 0;
}

unsigned long mapping_evict_folio(address_space *mapping, folio *f)
{
    if (folio_test_dirty(f) || folio_test_writeback(f))
        return 0;
    // extra references: mapped or in use
    int limit = (int)folio_nr_pages(f) + 1 + (folio_test_private(f) ? 1 : 0);
    if (folio_ref_count(f) > limit)
        return 0;
    if (!filemap_release_folio(f, 0))
        return 0;
    return remove_mapping(mapping, f);
}

unsigned long invalidate_inode_page(page *pg)
{
    folio *f = page_folio(pg);
    address_space *mapping = folio_mapping(f);
    if (!mapping)
        return 0;
    return mapping_evict_folio(mapping, f);
}

unsigned long invalidate_mapping_pagevec(address_space *mapping, unsigned long start, unsigned long end,
                                         unsigned long *nr_failed)
{
    unsigned long indices[FOLIO_BATCH_SIZE];
    folio_batch fb;
    unsigned long ret, count = 0;
    unsigned long index = start;

    folio_batch_init(&fb);
    while (find_lock_entries(mapping, &index, end, &fb, indices)) {
        for (unsigned int i = 0; i < folio_batch_count(&fb); i++) {
            folio *f = fb.folios[i];
            if (xa_is_value(f)) {
                count++;
                if (!shmem_mapping(mapping))
                    clear_shadow_entry(mapping, indices[i], f);
                continue;
            }
            ret = mapping_evict_folio(mapping, f);
            folio_unlock(f);
            if (!ret) {
                // FIXME: moving the folio towards reclaim
                // (deactivate_file_folio) comes with reclaim
                if (nr_failed)
                    (*nr_failed)++;
            }
            count += ret;
        }
        folio_batch_remove_exceptionals(&fb);
        folio_batch_release(&fb);
        cond_resched();
    }
    return count;
}

unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end)
{
    return invalidate_mapping_pagevec(mapping, start, end, nullptr);
}

// Drops a locked folio for invalidate_inode_pages2_range: 1 when done (or
// it left the mapping), 0 when it must stay.
static int invalidate_complete_folio2(address_space *mapping, folio *f)
{
    if (f->page.mapping != mapping)
        return 0;
    if (!filemap_release_folio(f, GFP_KERNEL))
        return 0;
    spin_lock(&mapping->host->i_lock);
    xa_lock_irq(&mapping->folio_tree);
    if (folio_test_dirty(f)) {
        xa_unlock_irq(&mapping->folio_tree);
        spin_unlock(&mapping->host->i_lock);
        return 0;
    }
    __filemap_remove_folio(f, nullptr);
    xa_unlock_irq(&mapping->folio_tree);
    if (mapping->nr_cached == 0 && !mapping_mapped(mapping))
        inode_add_lru(mapping->host);
    spin_unlock(&mapping->host->i_lock);
    filemap_free_folio(mapping, f);
    return 1;
}

int invalidate_inode_pages2_range(address_space *mapping, unsigned long start, unsigned long end)
{
    unsigned long indices[FOLIO_BATCH_SIZE];
    folio_batch fb;
    unsigned long index = start;
    int ret = 0, ret2;
    bool did_range_unmap = false;

    if (mapping_empty(mapping))
        return 0;
    folio_batch_init(&fb);
    while (find_get_entries(mapping, &index, end, &fb, indices)) {
        for (unsigned int i = 0; i < folio_batch_count(&fb); i++) {
            folio *f = fb.folios[i];
            unsigned long fi = indices[i];
            if (xa_is_value(f)) {
                if (!shmem_mapping(mapping))
                    clear_shadow_entry(mapping, fi, f);
                continue;
            }
            if (!did_range_unmap && folio_mapped(f)) {
                // all user mappings of the rest of the range at once
                unmap_mapping_pages(mapping, fi, end - fi + 1, false);
                did_range_unmap = true;
            }
            folio_lock(f);
            if (f->page.mapping != mapping) {
                folio_unlock(f);
                continue;
            }
            folio_wait_writeback(f);
            if (folio_mapped(f))
                unmap_mapping_folio(f);
            WARN_ON_ONCE(folio_mapped(f));

            ret2 = 0;
            if (folio_test_dirty(f) && mapping->aops->launder_folio) {
                ret2 = mapping->aops->launder_folio(f);
            }
            if (ret2 == 0) {
                if (!invalidate_complete_folio2(mapping, f))
                    ret2 = -EBUSY;
            }
            if (ret2 < 0)
                ret = ret2;
            folio_unlock(f);
        }
        folio_batch_remove_exceptionals(&fb);
        folio_batch_release(&fb);
        cond_resched();
    }
    // FIXME: direct-I/O file systems that map without the cache need the
    // range unmapped once more here once any exists
    return ret;
}

int invalidate_inode_pages2(address_space *mapping) { return invalidate_inode_pages2_range(mapping, 0, (unsigned long)-1); }

void filemap_invalidate_lock_two(address_space *m1, address_space *m2)
{
    if (m1 > m2) {
        address_space *t = m1;
        m1 = m2;
        m2 = t;
    }
    if (m1)
        filemap_invalidate_lock(m1);
    if (m2 && m1 != m2)
        filemap_invalidate_lock(m2);
}

void filemap_invalidate_unlock_two(address_space *m1, address_space *m2)
{
    if (m1)
        filemap_invalidate_unlock(m1);
    if (m2 && m1 != m2)
        filemap_invalidate_unlock(m2);
}
