// Buffered reads of page-cache files: batches of cached folios are copied
// to the caller's iterator; gaps are filled by readahead or by reading one
// new folio, stale folios are brought up to date under their lock. Also the
// read-cache functions that hand one up-to-date folio to kernel callers.
#include <ovrel/pagemap.h>
#include <ovrel/fs.h>
#include <ovrel/file.h>
#include <ovrel/uio.h>
#include <ovrel/wait.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/rcupdate.h>
#include <ovrel/err.h>
#include <ovrel/fcntl.h>
#include "filemap_internal.h"

// ---- reading one folio ----
// The folio is locked; the filler unlocks it when its I/O ends.
static int filemap_read_folio(file *filp, filler_t *filler, folio *f)
{
    folio_clear_error(f);
    // FIXME: a refault (workingset) read is accounted as a memory stall
    // once pressure-stall information exists
    int error = filler(filp, f);
    if (error)
        return error;
    error = folio_wait_locked_killable(f);
    if (error)
        return error;
    if (folio_test_uptodate(f))
        return 0;
    if (filp)
        filp->f_ra.max_pages /= 4; // a failing device is not read ahead heavily
    return -EIO;
}

static int mapping_read_folio(file *filp, folio *f)
{
    return f->page.mapping->aops->read_folio(filp, f);
}

// Is the part of the folio the read wants up to date?
static bool filemap_range_uptodate(address_space *mapping, loff_t pos, size_t count, folio *f, bool need_uptodate)
{
    if (folio_test_uptodate(f))
        return true;
    if (need_uptodate)
        return false;
    if (!mapping->aops->is_partially_uptodate)
        return false;
    if (mapping->host->i_blkbits >= PAGE_SHIFT + folio_order(f))
        return false;
    if (folio_pos(f) > pos) {
        count -= (size_t)(folio_pos(f) - pos);
        pos = 0;
    } else {
        pos -= folio_pos(f);
    }
    return mapping->aops->is_partially_uptodate(f, (size_t)pos, count);
}

// Brings a stale folio of the batch up to date: 0, AOP_TRUNCATED_PAGE (the
// reference is gone, look up again) or an error.
static int filemap_update_page(kiocb *iocb, address_space *mapping, size_t count, folio *f, bool need_uptodate)
    __no_thread_safety_analysis // invalidate_lock is only tried with IOCB_NOWAIT
{
    int error;
    if (iocb->ki_flags & IOCB_NOWAIT) {
        if (!down_read_trylock(&mapping->invalidate_lock))
            return -EAGAIN;
    } else {
        filemap_invalidate_lock_shared(mapping);
    }

    if (!folio_trylock(f)) {
        error = -EAGAIN;
        if (iocb->ki_flags & (IOCB_NOWAIT | IOCB_NOIO))
            goto unlock_mapping;
        if (!(iocb->ki_flags & IOCB_WAITQ)) {
            filemap_invalidate_unlock_shared(mapping);
            // the usual wait for a readahead I/O already in flight; the
            // batch is looked up again either way
            (void)filemap_put_wait_locked_killable(f);
            return AOP_TRUNCATED_PAGE;
        }
        folio_waiter *w = iocb->ki_waitq;
        w->folio_ = f;
        w->bit_nr = PG_locked;
        folio_add_wait_queue(f, &w->wait);
        if (!folio_trylock(f)) {
            error = -EIOCBQUEUED;
            goto unlock_mapping;
        }
        // locked after all: the waiter is not needed
        filemap_remove_wait_queue(f, &w->wait);
    }

    error = AOP_TRUNCATED_PAGE;
    if (!f->page.mapping)
        goto unlock;
    error = 0;
    if (filemap_range_uptodate(mapping, iocb->ki_pos, count, f, need_uptodate))
        goto unlock;
    error = -EAGAIN;
    if (iocb->ki_flags & (IOCB_NOIO | IOCB_NOWAIT | IOCB_WAITQ))
        goto unlock;
    // the read consumes the folio lock
    error = filemap_read_folio(iocb->ki_filp, mapping_read_folio, f);
    goto unlock_mapping;
unlock:
    folio_unlock(f);
unlock_mapping:
    filemap_invalidate_unlock_shared(mapping);
    if (error == AOP_TRUNCATED_PAGE)
        folio_put(f);
    return error;
}

// Creates and reads the folio at index when even readahead left it absent.
static int filemap_create_folio(file *filp, address_space *mapping, unsigned long index, folio_batch *fb)
{
    folio *f = filemap_alloc_folio(mapping_gfp_mask(mapping), 0);
    if (!f)
        return -ENOMEM;
    // held shared so that truncation cannot run between insertion and
    // the read
    filemap_invalidate_lock_shared(mapping);
    int error = filemap_add_folio(mapping, f, index, mapping_gfp_constraint(mapping, GFP_KERNEL));
    if (error == -EEXIST)
        error = AOP_TRUNCATED_PAGE;
    if (error)
        goto err;
    error = filemap_read_folio(filp, mapping_read_folio, f);
    if (error)
        goto err;
    filemap_invalidate_unlock_shared(mapping);
    folio_batch_add(fb, f);
    return 0;
err:
    filemap_invalidate_unlock_shared(mapping);
    folio_put(f);
    return error;
}

// Collects cached folios contiguous from index up to max: stops at a hole,
// a value entry, a full batch, or after a folio that is stale or marked for
// readahead.
static void filemap_get_read_batch(address_space *mapping, unsigned long index, unsigned long max, folio_batch *fb)
{
    XA_STATE(xas, &mapping->folio_tree, index);
    rcu_read_lock();
    while (index <= max) {
        xas_set(&xas, index);
        folio *f = (folio *)xas_load(&xas);
        if (xas_retry(&xas, f))
            continue;
        if (!f || xa_is_value(f))
            break;
        if (!folio_try_get(f))
            continue;
        if (unlikely(f != xas_reload(&xas))) {
            folio_put(f);
            continue;
        }
        if (!folio_batch_add(fb, f))
            break;
        if (!folio_test_uptodate(f) || folio_test_readahead(f))
            break;
        // resume after the folio's last page
        index = f->page.index + folio_nr_pages(f);
        if (!index)
            break;
    }
    rcu_read_unlock();
}

static int filemap_get_pages(kiocb *iocb, size_t count, folio_batch *fb, bool need_uptodate)
{
    file *filp = iocb->ki_filp;
    address_space *mapping = filp->f_mapping;
    file_ra_state *ra = &filp->f_ra;
    unsigned long index = (unsigned long)iocb->ki_pos >> PAGE_SHIFT;
    unsigned long last_index = (unsigned long)((iocb->ki_pos + (loff_t)count + PAGE_SIZE - 1) >> PAGE_SHIFT);
    folio *f;
    int err = 0;

retry:
    if (fatal_signal_pending(current))
        return -EINTR;
    filemap_get_read_batch(mapping, index, last_index - 1, fb);
    if (!folio_batch_count(fb)) {
        if (iocb->ki_flags & IOCB_NOIO)
            return -EAGAIN;
        page_cache_sync_ra(ra, filp, mapping, index, last_index - index);
        filemap_get_read_batch(mapping, index, last_index - 1, fb);
    }
    if (!folio_batch_count(fb)) {
        if (iocb->ki_flags & (IOCB_NOWAIT | IOCB_WAITQ))
            return -EAGAIN;
        err = filemap_create_folio(filp, mapping, (unsigned long)iocb->ki_pos >> PAGE_SHIFT, fb);
        if (err == AOP_TRUNCATED_PAGE)
            goto retry;
        return err;
    }

    f = fb->folios[folio_batch_count(fb) - 1];
    if (folio_test_readahead(f)) {
        if (iocb->ki_flags & IOCB_NOIO) {
            err = -EAGAIN;
            goto err;
        }
        page_cache_async_ra(ra, filp, mapping, f, f->page.index, last_index - f->page.index);
    }
    if (!folio_test_uptodate(f)) {
        if ((iocb->ki_flags & IOCB_WAITQ) && folio_batch_count(fb) > 1)
            iocb->ki_flags |= IOCB_NOWAIT;
        err = filemap_update_page(iocb, mapping, count, f, need_uptodate);
        if (err)
            goto err;
    }
    return 0;
err:
    if (err < 0)
        folio_put(f);
    if (likely(--fb->nr))
        return 0;
    if (err == AOP_TRUNCATED_PAGE)
        goto retry;
    return err;
}

// Was pos1 in the same folio-sized block as pos2?
static bool pos_same_folio(loff_t pos1, loff_t pos2, folio *f)
{
    unsigned int shift = (unsigned int)(PAGE_SHIFT + folio_order(f));
    return (pos1 >> shift) == (pos2 >> shift);
}

ssize_t filemap_read(kiocb *iocb, iov_iter *iter, ssize_t already_read)
{
    file *filp = iocb->ki_filp;
    file_ra_state *ra = &filp->f_ra;
    address_space *mapping = filp->f_mapping;
    inode *ino = mapping->host;
    folio_batch fb;
    int error = 0;
    bool writably_mapped;
    loff_t isize, end_offset;
    loff_t last_pos = ra->last_pos;
    loff_t maxbytes = ino->i_sb->s_maxbytes;

    if (unlikely(iocb->ki_pos >= maxbytes))
        return 0;
    if (unlikely(!iov_iter_count(iter)))
        return 0;
    iov_iter_truncate(iter, (u64)(maxbytes - iocb->ki_pos));
    folio_batch_init(&fb);

    do {
        cond_resched();
        // a queued wait cannot be reported once data was copied
        if ((iocb->ki_flags & IOCB_WAITQ) && already_read)
            iocb->ki_flags |= IOCB_NOWAIT;
        if (unlikely(iocb->ki_pos >= i_size_read(ino)))
            break;

        error = filemap_get_pages(iocb, iov_iter_count(iter), &fb, iov_iter_is_pipe(iter));
        if (error < 0)
            break;

        // the size is read after the folios are known up to date, so that
        // a racing truncation cannot hand out zeroes beyond the new end
        isize = i_size_read(ino);
        if (unlikely(iocb->ki_pos >= isize))
            goto put_folios;
        end_offset = iocb->ki_pos + (loff_t)iov_iter_count(iter);
        if (end_offset > isize)
            end_offset = isize;

        writably_mapped = mapping_writably_mapped(mapping);

        // a sequential reader touching one folio several times marks it once
        if (!pos_same_folio(iocb->ki_pos, last_pos - 1, fb.folios[0]))
            folio_mark_accessed(fb.folios[0]);

        for (unsigned int i = 0; i < folio_batch_count(&fb); i++) {
            folio *f = fb.folios[i];
            size_t fsize = folio_size(f);
            size_t offset = (size_t)iocb->ki_pos & (fsize - 1);
            size_t bytes = (size_t)(end_offset - iocb->ki_pos);
            if (bytes > fsize - offset)
                bytes = fsize - offset;
            if (end_offset < folio_pos(f))
                break;
            if (i > 0)
                folio_mark_accessed(f);
            if (writably_mapped)
                flush_dcache_folio(f);
            // one page at a time: copy_page_to_iter works within a page
            size_t copied = 0;
            while (copied < bytes) {
                size_t in_page = PAGE_SIZE - ((offset + copied) & (PAGE_SIZE - 1));
                size_t chunk = bytes - copied < in_page ? bytes - copied : in_page;
                page *pg = folio_page(f, (offset + copied) >> PAGE_SHIFT);
                size_t n = copy_page_to_iter(pg, (offset + copied) & (PAGE_SIZE - 1), chunk, iter);
                copied += n;
                if (n < chunk)
                    break;
            }
            already_read += (ssize_t)copied;
            iocb->ki_pos += (loff_t)copied;
            last_pos = iocb->ki_pos;
            if (copied < bytes) {
                error = -EFAULT;
                break;
            }
        }
    put_folios:
        for (unsigned int i = 0; i < folio_batch_count(&fb); i++)
            folio_put(fb.folios[i]);
        folio_batch_init(&fb);
    } while (iov_iter_count(iter) && iocb->ki_pos < isize && !error);

    ra->last_pos = last_pos;
    if (!(filp->f_flags & O_NOATIME))
        touch_atime(&filp->f_path);
    return already_read ? already_read : error;
}

ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *iter)
{
    size_t count = iov_iter_count(iter);
    ssize_t retval = 0;
    if (!count)
        return 0;

    if (iocb->ki_flags & IOCB_DIRECT) {
        file *filp = iocb->ki_filp;
        address_space *mapping = filp->f_mapping;
        inode *ino = mapping->host;
        loff_t end = iocb->ki_pos + (loff_t)count - 1;

        if (iocb->ki_flags & IOCB_NOWAIT) {
            if (filemap_range_needs_writeback(mapping, iocb->ki_pos, end))
                return -EAGAIN;
        } else {
            retval = filemap_write_and_wait_range(mapping, iocb->ki_pos, end);
            if (retval < 0)
                return retval;
        }
        if (!(filp->f_flags & O_NOATIME))
            touch_atime(&filp->f_path);

        if (!mapping->aops->direct_IO)
            return -EINVAL;
        retval = mapping->aops->direct_IO(iocb, iter);
        if (retval >= 0) {
            iocb->ki_pos += retval;
            count -= (size_t)retval;
        }
        // the direct read may have consumed more than it reports
        if (retval != -EIOCBQUEUED)
            iov_iter_revert(iter, count - iov_iter_count(iter));
        if (retval < 0 || !count || iocb->ki_pos >= i_size_read(ino))
            return retval;
    }
    return filemap_read(iocb, iter, retval);
}

// ---- read-cache functions ----
static folio *do_read_cache_folio(address_space *mapping, unsigned long index, filler_t *filler, file *filp,
                                  gfp_t gfp)
{
    folio *f;
    int err;
    if (!filler)
        filler = mapping_read_folio;
repeat:
    f = filemap_get_folio(mapping, index);
    if (!f) {
        f = filemap_alloc_folio(gfp, 0);
        if (!f)
            return (folio *)ERR_PTR(-ENOMEM);
        err = filemap_add_folio(mapping, f, index, gfp);
        if (unlikely(err)) {
            folio_put(f);
            if (err == -EEXIST)
                goto repeat;
            return (folio *)ERR_PTR(err);
        }
        goto filler;
    }
    if (folio_test_uptodate(f))
        goto out;
    if (!folio_trylock(f)) {
        // FIXME: memory-stall accounting of a refault wait
        // wait for the reader that holds it, then look again
        filemap_put_wait_locked(f);
        goto repeat;
    }
    if (!f->page.mapping) {
        folio_unlock(f);
        folio_put(f);
        goto repeat;
    }
    if (folio_test_uptodate(f)) {
        folio_unlock(f);
        goto out;
    }
filler:
    err = filemap_read_folio(filp, filler, f);
    if (err) {
        folio_put(f);
        if (err == AOP_TRUNCATED_PAGE)
            goto repeat;
        return (folio *)ERR_PTR(err);
    }
out:
    folio_mark_accessed(f);
    return f;
}

folio *read_cache_folio(address_space *mapping, unsigned long index, filler_t *filler, file *filp)
{
    return do_read_cache_folio(mapping, index, filler, filp, mapping_gfp_mask(mapping));
}

static page *folio_to_index_page(folio *f, unsigned long index)
{
    if (IS_ERR(f))
        return (page *)f;
    return folio_page(f, index - f->page.index);
}

page *read_cache_page(address_space *mapping, unsigned long index, filler_t *filler, file *filp)
{
    return folio_to_index_page(do_read_cache_folio(mapping, index, filler, filp, mapping_gfp_mask(mapping)),
                               index);
}

page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp)
{
    return folio_to_index_page(do_read_cache_folio(mapping, index, nullptr, nullptr, gfp), index);
}

// ---- readahead ----
// Default window when no backing device gives one: 128 KB.
#define FILEMAP_DEFAULT_RA_PAGES 32U

void file_ra_state_init(file_ra_state *ra, address_space *mapping)
{
    // FIXME: the window comes from the backing device's ra_pages once
    // backing devices exist
    ra->max_pages = FILEMAP_DEFAULT_RA_PAGES;
    ra->last_pos = -1;
}

// FIXME: the on-demand window state machine, the readahead mark, large
// folios and the mapping's batch `readahead` operation come with the
// readahead issue. Until then a miss synchronously starts the read of the
// missing single-page folios of the request (bounded by the window and the
// end of the file) through read_folio; readers wait on the folio locks.
void page_cache_sync_ra(file_ra_state *ra, file *filp, address_space *mapping, unsigned long index,
                        unsigned long req_count)
{
    if (!ra->max_pages || !mapping->aops->read_folio)
        return;
    loff_t isize = i_size_read(mapping->host);
    if (!isize)
        return;
    unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
    if (req_count > ra->max_pages)
        req_count = ra->max_pages;
    gfp_t gfp = mapping_gfp_constraint(mapping, GFP_KERNEL) | __GFP_NORETRY | __GFP_NOWARN;

    filemap_invalidate_lock_shared(mapping);
    for (unsigned long i = 0; i < req_count && index + i <= end_index; i++) {
        folio *f = filemap_get_folio(mapping, index + i);
        if (f) {
            folio_put(f);
            continue;
        }
        f = filemap_alloc_folio(gfp, 0);
        if (!f)
            break;
        if (filemap_add_folio(mapping, f, index + i, gfp)) {
            folio_put(f);
            continue;
        }
        // the filler unlocks the folio when its read ends; a failure
        // leaves it stale and the reader retries it under its lock
        (void)mapping->aops->read_folio(filp, f);
        folio_put(f);
    }
    filemap_invalidate_unlock_shared(mapping);
}

void page_cache_async_ra(file_ra_state *ra, file *filp, address_space *mapping, folio *f, unsigned long index,
                         unsigned long req_count)
{
    // no folio carries the readahead mark before the window code exists;
    // clear a stray one so that readers do not stop on it
    folio_clear_readahead(f);
}
