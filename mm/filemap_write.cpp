// Buffered and direct writes of page-cache files, the flush-and-wait family
// over byte ranges, and the write-back error cursors: an error met by
// write-back is recorded in the mapping's error sequence (and the legacy
// bits) and reported once to every open file that samples it.
#include <ovrel/pagemap.h>
#include <ovrel/fs.h>
#include <ovrel/file.h>
#include <ovrel/libfs.h>
#include <ovrel/uio.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/printk.h>
#include <ovrel/ratelimit.h>
#include <ovrel/err.h>
#include <ovrel/rcupdate.h>
#include "filemap_internal.h"

// Does anything write this mapping back?
// FIXME: backing devices with write-back capability come with the
// write-back issue; until then no mapping is written back (ramfs pages stay
// in memory, dirty pages have nowhere to go).
static bool mapping_can_writeback(address_space *mapping) { return false; }

// ---- write-back errors ----
void __filemap_set_wb_err(address_space *mapping, int err)
{
    (void)errseq_set(&mapping->write_error, err);
    // FIXME: trace event "filemap_set_wb_err" comes with tracing
}

void mapping_record_error(address_space *mapping, int error)
{
    if (likely(!error))
        return;
    __filemap_set_wb_err(mapping, error);
    if (mapping->host)
        (void)errseq_set(&mapping->host->i_sb->s_wb_err, error);
    if (error == -ENOSPC)
        set_bit(MAPPING_ENOSPC, &mapping->flags);
    else
        set_bit(MAPPING_EIO, &mapping->flags);
}

int filemap_check_errors(address_space *mapping)
{
    int ret = 0;
    if (test_bit(MAPPING_ENOSPC, &mapping->flags) && test_and_clear_bit(MAPPING_ENOSPC, &mapping->flags))
        ret = -ENOSPC;
    if (test_bit(MAPPING_EIO, &mapping->flags) && test_and_clear_bit(MAPPING_EIO, &mapping->flags))
        ret = -EIO;
    return ret;
}

int filemap_check_and_keep_errors(address_space *mapping)
{
    if (test_bit(MAPPING_EIO, &mapping->flags))
        return -EIO;
    if (test_bit(MAPPING_ENOSPC, &mapping->flags))
        return -ENOSPC;
    return 0;
}

int file_check_and_advance_wb_err(file *filp)
{
    int err = 0;
    errseq_t old = READ_ONCE(filp->f_wb_err);
    address_space *mapping = filp->f_mapping;

    // the common case, no new error, takes no lock
    if (errseq_check(&mapping->write_error, old)) {
        spin_lock(&filp->f_lock);
        old = filp->f_wb_err;
        err = errseq_check_and_advance(&mapping->write_error, &filp->f_wb_err);
        // FIXME: trace event "file_check_and_advance_wb_err" comes with tracing
        (void)old;
        spin_unlock(&filp->f_lock);
    }
    // what a legacy check would have done
    clear_bit(MAPPING_EIO, &mapping->flags);
    clear_bit(MAPPING_ENOSPC, &mapping->flags);
    return err;
}

// ---- flushing and waiting ----
int filemap_fdatawrite_wbc(address_space *mapping, writeback_control *wbc)
{
    if (!mapping_can_writeback(mapping) || !xa_marked(&mapping->folio_tree, MARK_DIRTY))
        return 0;
    // FIXME: attaching the control to the inode's write-back context and
    // do_writepages come with the write-back issue (unreachable until a
    // mapping can be written back)
    return 0;
}

int __filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end, int sync_mode)
{
    // FIXME: the write-back control (mode, budget, range) comes with the
    // write-back issue; no mapping is written back before then
    return filemap_fdatawrite_wbc(mapping, nullptr);
}

int filemap_fdatawrite(address_space *mapping) { return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX_OFFSET, 1); }

int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end)
{
    return __filemap_fdatawrite_range(mapping, start, end, 1);
}

int filemap_flush(address_space *mapping) { return __filemap_fdatawrite_range(mapping, 0, LLONG_MAX_OFFSET, 0); }

// Waits for write-back of every page of the range marked for it.
static void __filemap_fdatawait_range(address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    unsigned long index = (unsigned long)start_byte >> PAGE_SHIFT;
    unsigned long end = (unsigned long)end_byte >> PAGE_SHIFT;
    page *pages[FOLIO_BATCH_SIZE];
    if (end_byte < start_byte)
        return;
    while (index <= end) {
        unsigned int nr = find_get_pages_range_tag(mapping, &index, end, MARK_WRITEBACK, FOLIO_BATCH_SIZE, pages);
        if (!nr)
            break;
        for (unsigned int i = 0; i < nr; i++) {
            folio *f = page_folio(pages[i]);
            folio_wait_writeback(f);
            folio_clear_error(f);
            folio_put(f);
        }
        cond_resched();
        if (index == 0)
            break; // wrapped past the highest index
    }
}

int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end)
{
    __filemap_fdatawait_range(mapping, start, end);
    return filemap_check_errors(mapping);
}

int filemap_fdatawait_range_keep_errors(address_space *mapping, loff_t start, loff_t end)
{
    __filemap_fdatawait_range(mapping, start, end);
    return filemap_check_and_keep_errors(mapping);
}

int filemap_fdatawait_keep_errors(address_space *mapping)
{
    return filemap_fdatawait_range_keep_errors(mapping, 0, LLONG_MAX_OFFSET);
}

int file_fdatawait_range(file *filp, loff_t start, loff_t end)
{
    __filemap_fdatawait_range(filp->f_mapping, start, end);
    return file_check_and_advance_wb_err(filp);
}

static bool mapping_needs_writeback(address_space *mapping) { return mapping->nr_cached != 0; }

int filemap_write_and_wait_range(address_space *mapping, loff_t start, loff_t end)
{
    int err = 0, err2;
    if (!mapping_needs_writeback(mapping))
        return filemap_check_errors(mapping);
    err = __filemap_fdatawrite_range(mapping, start, end, 1);
    // a device that reports -EIO at submission is not waited for
    if (err == -EIO) {
        (void)filemap_check_errors(mapping); // -EIO wins over whatever the bits say
        return err;
    }
    __filemap_fdatawait_range(mapping, start, end);
    err2 = filemap_check_errors(mapping);
    return err ? err : err2;
}

int file_write_and_wait_range(file *filp, loff_t start, loff_t end)
{
    int err = 0, err2;
    address_space *mapping = filp->f_mapping;
    if (mapping_needs_writeback(mapping)) {
        err = __filemap_fdatawrite_range(mapping, start, end, 1);
        if (err != -EIO)
            __filemap_fdatawait_range(mapping, start, end);
    }
    err2 = file_check_and_advance_wb_err(filp);
    return err ? err : err2;
}

bool filemap_range_needs_writeback(address_space *mapping, loff_t start_byte, loff_t end_byte)
{
    if (!mapping_needs_writeback(mapping))
        return false;
    if (!xa_marked(&mapping->folio_tree, MARK_DIRTY) && !xa_marked(&mapping->folio_tree, MARK_WRITEBACK))
        return false;
    if (end_byte < start_byte)
        return false;
    return filemap_range_has_writeback(mapping, start_byte, end_byte);
}

// ---- direct writes ----
int kiocb_invalidate_pages(kiocb *iocb, size_t count)
{
    address_space *mapping = iocb->ki_filp->f_mapping;
    loff_t pos = iocb->ki_pos;
    loff_t end = pos + (loff_t)count - 1;

    if (iocb->ki_flags & IOCB_NOWAIT) {
        if (filemap_range_has_page(mapping, pos, end))
            return -EAGAIN;
    } else {
        int ret = filemap_write_and_wait_range(mapping, pos, end);
        if (ret)
            return ret;
    }
    return invalidate_inode_pages2_range(mapping, (unsigned long)pos >> PAGE_SHIFT,
                                         (unsigned long)end >> PAGE_SHIFT);
}

void kiocb_invalidate_post_direct_write(kiocb *iocb, size_t count)
{
    address_space *mapping = iocb->ki_filp->f_mapping;
    if (mapping->nr_cached == 0)
        return;
    loff_t end = iocb->ki_pos + (loff_t)count - 1;
    if (invalidate_inode_pages2_range(mapping, (unsigned long)iocb->ki_pos >> PAGE_SHIFT,
                                      (unsigned long)end >> PAGE_SHIFT))
        dio_warn_stale_pagecache(iocb->ki_filp);
}

void dio_warn_stale_pagecache(file *filp)
{
    static DEFINE_RATELIMIT_STATE(stale_rs, 86400 * HZ, 10);
    char pathname[128];
    __filemap_set_wb_err(filp->f_mapping, -EIO);
    if (__ratelimit(&stale_rs)) {
        const char *path = file_path(filp, pathname, sizeof(pathname));
        if (IS_ERR(path))
            path = "(unknown)";
        pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with buffered I/O!\n");
        pr_crit("File: %s PID: %d Comm: %.20s\n", path, current->pid, current->comm);
    }
}

ssize_t generic_file_direct_write(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    address_space *mapping = filp->f_mapping;
    inode *ino = mapping->host;
    loff_t pos = iocb->ki_pos;
    size_t write_len = iov_iter_count(from);
    ssize_t written;

    written = kiocb_invalidate_pages(iocb, write_len);
    if (written) {
        // a page that cannot be dropped: write buffered instead
        if (written == -EBUSY)
            return 0;
        return written;
    }
    if (!mapping->aops->direct_IO)
        return -EINVAL;
    written = mapping->aops->direct_IO(iocb, from);
    if (written > 0) {
        kiocb_invalidate_post_direct_write(iocb, (size_t)written);
        pos += written;
        write_len -= (size_t)written;
        if (pos > i_size_read(ino) && !S_ISBLK(ino->i_mode)) {
            i_size_write(ino, pos);
            mark_inode_dirty(ino);
        }
        iocb->ki_pos = pos;
    }
    // the direct write may have consumed more than it reports
    if (written != -EIOCBQUEUED)
        iov_iter_revert(from, write_len - iov_iter_count(from));
    return written;
}

// ---- buffered writes ----
ssize_t generic_perform_write(kiocb *iocb, iov_iter *i)
{
    file *filp = iocb->ki_filp;
    loff_t pos = iocb->ki_pos;
    address_space *mapping = filp->f_mapping;
    const address_space_operations *a_ops = mapping->aops;
    long status = 0;
    ssize_t written = 0;

    do {
        page *pg;
        void *fsdata = nullptr;
        size_t offset = (size_t)pos & (PAGE_SIZE - 1);
        size_t bytes = PAGE_SIZE - offset;
        size_t copied;
        if (bytes > iov_iter_count(i))
            bytes = iov_iter_count(i);
    again:
        // fault the source in first: copying from a mapping of the very
        // page being written must not deadlock on its lock
        if (unlikely(fault_in_iov_iter_readable(i, bytes) == bytes)) {
            status = -EFAULT;
            break;
        }
        if (fatal_signal_pending(current)) {
            status = -EINTR;
            break;
        }
        status = a_ops->write_begin(filp, mapping, pos, (unsigned int)bytes, &pg, &fsdata);
        if (unlikely(status < 0))
            break;

        if (mapping_writably_mapped(mapping))
            flush_dcache_page(pg);
        copied = copy_page_from_iter_atomic(pg, (unsigned int)offset, bytes, i);
        flush_dcache_page(pg);

        status = a_ops->write_end(filp, mapping, pos, (unsigned int)bytes, (unsigned int)copied, pg, fsdata);
        if (unlikely(status != (long)copied)) {
            iov_iter_revert(i, copied - (status > 0 ? (size_t)status : 0));
            if (unlikely(status < 0))
                break;
        }
        cond_resched();

        if (unlikely(status == 0)) {
            // a short copy was rejected: retry with what could be copied
            if (copied)
                bytes = copied;
            goto again;
        }
        pos += status;
        written += status;
        // FIXME: balance_dirty_pages_ratelimited comes with dirty limits
    } while (iov_iter_count(i));

    if (!written)
        return status;
    iocb->ki_pos += written;
    return written;
}

ssize_t __generic_file_write_iter(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    ssize_t ret;

    // FIXME: recording the inode's backing device as the task's current one
    // (for reclaim) comes with backing devices
    ret = file_remove_privs(filp);
    if (ret)
        return ret;
    ret = file_update_time(filp);
    if (ret)
        return ret;

    if (iocb->ki_flags & IOCB_DIRECT) {
        ret = generic_file_direct_write(iocb, from);
        // failed, or nothing left for the buffered fallback
        if (ret < 0 || !iov_iter_count(from))
            return ret;
        return direct_write_fallback(iocb, from, ret, generic_perform_write(iocb, from));
    }
    return generic_perform_write(iocb, from);
}

ssize_t generic_file_write_iter(kiocb *iocb, iov_iter *from)
{
    file *filp = iocb->ki_filp;
    inode *ino = filp->f_mapping->host;
    ssize_t ret;

    inode_lock(ino);
    ret = generic_write_checks(iocb, from);
    if (ret > 0)
        ret = __generic_file_write_iter(iocb, from);
    inode_unlock(ino);

    if (ret > 0) {
        bool sync = (iocb->ki_flags & IOCB_DSYNC) || IS_SYNC(ino);
        if (sync) {
            int err = vfs_fsync_range(filp, iocb->ki_pos - ret, iocb->ki_pos - 1,
                                      (iocb->ki_flags & IOCB_SYNC) ? 0 : 1);
            if (err)
                ret = err;
        }
    }
    return ret;
}
