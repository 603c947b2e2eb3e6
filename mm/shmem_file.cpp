// tmpfs regular files: reads that copy zeros for holes without allocating,
// writes through the generic buffered-write loop, SEEK_DATA/SEEK_HOLE,
// fallocate with hole punching, size changes and truncation, and shared or
// private mappings faulting pages in from the page cache.
#include <ovrel/shmem_fs.h>
#include <ovrel/errno.h>
#include <ovrel/fcntl.h>
#include <ovrel/file.h>
#include <ovrel/file_attr.h>
#include <ovrel/fileattr.h>
#include <uapi/ovrel/stat.h>
#include <ovrel/fs_super.h>
#include <ovrel/kernel.h>
#include <ovrel/libfs.h>
#include <ovrel/memfd.h>
#include <ovrel/mm.h>
#include <ovrel/pagemap.h>
#include <ovrel/sched.h>
#include <ovrel/sched/signal.h>
#include <ovrel/splice.h>
#include <ovrel/stat.h>
#include <ovrel/uio.h>


// --- address-space operations ------------------------------------------------------------

static int shmem_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, page **pagep,
                             void **fsdata)
{
    inode *inode = mapping->host;
    shmem_inode *info = SHMEM_I(inode);
    // Either write seal stops every write through this path, whatever its position; the grow seal
    // below stops only writes that would end past the current size.
    if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE))
        return -EPERM;
    if ((info->seals & F_SEAL_GROW) && pos + len > inode->i_size)
        return -EPERM;
    folio *f;
    int error = shmem_get_folio(inode, (unsigned long)(pos >> PAGE_SHIFT), &f, SHMEM_GET_WRITE);
    if (error)
        return error;
    page *p = folio_page(f, (unsigned long)(pos >> PAGE_SHIFT) - f->page.index);
    // With 4 KiB pages, writing 100 bytes at position 5000 to a fresh page clears bytes 0 to 903
    // and 1004 to 4095 of page 1. A full-page write overwrites everything and needs no clearing,
    // and a folio already up to date must keep its old bytes.
    if (!folio_test_uptodate(f) && len != PAGE_SIZE) {
        // a new or fallocated page: nothing stale may show around the write
        unsigned from = (unsigned)(pos & (PAGE_SIZE - 1));
        char *kaddr = (char *)page_address(p);
        memset(kaddr, 0, from);
        memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
        flush_dcache_page(p);
    }
    *pagep = p;
    // The page goes back locked and referenced; simple_write_end finishes the write and releases
    // it.
    return 0;
}

// A page of a symbolic link read back that is missing reads as zeros.
static int shmem_read_folio(file *file, folio *f)
{
    folio_zero_range(f, 0, folio_size(f));
    flush_dcache_folio(f);
    // Marked up to date before the unlock, so whoever waits for the folio lock finds valid
    // contents.
    folio_mark_uptodate(f);
    folio_unlock(f);
    return 0;
}

// There is no write-back operation: the page cache holds the only copy of the data, so dirtying a
// folio has nothing to schedule.
const address_space_operations shmem_aops = {
    .read_folio = shmem_read_folio,
    .dirty_folio = noop_dirty_folio,
    .write_begin = shmem_write_begin,
    .write_end = simple_write_end,
};

// --- read ----------------------------------------------------------------------------------

static ssize_t shmem_file_read_iter(kiocb *iocb, iov_iter *to)
{
    file *file = iocb->ki_filp;
    inode *inode = file_inode(file);
    address_space *mapping = inode->i_mapping;
    loff_t pos = iocb->ki_pos;
    ssize_t done = 0;
    int error = 0;
    while (iov_iter_count(to)) {
        // The size is read again for each page, so a file that shrinks during the read ends it
        // early.
        loff_t isize = i_size_read(inode);
        if (pos >= isize)
            break;
        unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
        size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
        size_t nr = PAGE_SIZE - offset;
        // Clamps to the file's end, then to the caller's buffer. At position 5000 of a 6000-byte
        // file, with 4 KiB pages, offset is 904 and nr drops from 3192 to 1000.
        if ((loff_t)nr > isize - pos)
            nr = (size_t)(isize - pos);
        if (nr > iov_iter_count(to))
            nr = iov_iter_count(to);
        folio *f = filemap_get_folio(mapping, index);
        if (f && !folio_test_uptodate(f)) {
            // fallocated and never written: a hole
            folio_put(f);
            f = nullptr;
        }
        size_t ret;
        if (f) {
            ret = copy_page_to_iter(folio_page(f, index - f->page.index), offset, nr, to);
            folio_put(f);
        } else {
            // holes read as zeros without allocating memory
            ret = iov_iter_zero(nr, to);
        }
        pos += (loff_t)ret;
        done += (ssize_t)ret;
        // A short copy means the user buffer faulted. The bytes already copied still count: the
        // position moves past them, and -EFAULT is returned only if nothing was copied at all.
        if (ret < nr) {
            error = -EFAULT;
            break;
        }
        cond_resched();
    }
    iocb->ki_pos = pos;
    if (!(file->f_flags & O_NOATIME))
        touch_atime(&file->f_path);
    return done ? done : error;
}

// --- seek ----------------------------------------------------------------------------------

static loff_t shmem_file_llseek(file *file, loff_t offset, int whence)
{
    inode *inode = file->f_mapping->host;
    if (whence != SEEK_DATA && whence != SEEK_HOLE)
        return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
    // Data and hole searches report a negative start as -ENXIO, the same error as for a start past
    // the end.
    if (offset < 0)
        return -ENXIO;
    // The lock keeps i_size steady between the search and the position update. A negative search
    // result is returned as it is and the file position stays put.
    inode_lock(inode);
    offset = mapping_seek_hole_data(file->f_mapping, offset, inode->i_size, whence);
    if (offset >= 0)
        offset = vfs_setpos(file, offset, inode->i_sb->s_maxbytes);
    inode_unlock(inode);
    return offset;
}

// --- truncation and size changes -----------------------------------------------------------

void shmem_truncate_range(inode *inode, loff_t lstart, loff_t lend)
{
    // Drops the bytes from lstart to lend, both included; an lend of -1 means to the end of the
    // file. Whole pages leave the cache, and partly covered pages at the edges are zeroed in
    // place.
    shmem_inode *info = SHMEM_I(inode);
    // Page indexes fully inside the range, with end exclusive. For bytes 5000 to 12287 and 4 KiB
    // pages, start is 2 and end is 3.
    unsigned long start = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
    unsigned long end = lend == -1 ? ~0UL : (unsigned long)((lend + 1) >> PAGE_SHIFT);
    // falloc_end is the index just past the furthest fallocated page. It moves back only if the
    // range removes that tail: with start 2 and end 3, a value of 3 becomes 2, while 8 stays
    // because pages beyond the range remain.
    if (info->falloc_end > start && info->falloc_end <= end)
        info->falloc_end = start;
    truncate_inode_pages_range(inode->i_mapping, lstart, lend);
    // Gives back the charges of the pages just dropped, which the page cache does not do itself.
    shmem_recalc_inode(inode);
    inode->i_mtime = inode->i_ctime = current_time(inode);
    inode_inc_iversion(inode);
}

int shmem_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *attr)
{
    inode *inode = d_inode(dentry);
    shmem_inode *info = SHMEM_I(inode);
    int error = setattr_prepare(mnt_userns, dentry, attr);
    if (error)
        return error;
    bool update_ctime = true;
    bool update_mtime = false;
    if (S_ISREG(inode->i_mode) && (attr->ia_valid & ATTR_SIZE)) {
        loff_t oldsize = inode->i_size;
        loff_t newsize = attr->ia_size;
        // Seals are checked before anything changes, so a refused resize leaves size, pages and
        // commitment as they were.
        if ((newsize < oldsize && (info->seals & F_SEAL_SHRINK)) ||
            (newsize > oldsize && (info->seals & F_SEAL_GROW)))
            return -EPERM;
        if (newsize != oldsize) {
            // Files committed by size pay or get back the difference in whole pages. Growing from
            // 4096 to 10000 bytes goes from 1 to 3 pages of 4 KiB and charges 2; a change within
            // one page charges nothing. A failed charge returns before the size is touched.
            if (!(info->acct_flags & VM_NORESERVE)) {
                long oldpages = (long)((oldsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
                long newpages = (long)((newsize + PAGE_SIZE - 1) >> PAGE_SHIFT);
                if (newpages > oldpages) {
                    if (security_vm_enough_memory_mm(current->mm, newpages - oldpages))
                        return -ENOMEM;
                } else if (newpages < oldpages) {
                    vm_unacct_memory(oldpages - newpages);
                }
            }
            // The new size is set before pages are removed, so shmem_get_folio already refuses
            // faults past it and its second size check catches those under way.
            i_size_write(inode, newsize);
            update_mtime = true;
        } else {
            update_ctime = false;
        }
        // Equal sizes are included on purpose: pages that fallocate placed beyond the end with
        // FALLOC_FL_KEEP_SIZE are dropped by setting the same size again.
        if (newsize <= oldsize) {
            // First page boundary at or after the new end: 5000 gives 8192 with 4 KiB pages. The
            // page holding the end stays mapped, and truncation zeroes its tail.
            loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
            // Unmapping the whole tail in one call first spares the truncation from unmapping page
            // by page. Length 0 means to the end of the file, and the last argument includes
            // private copies.
            if (oldsize > holebegin)
                unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
            if (info->pages_allocated)
                shmem_truncate_range(inode, newsize, -1);
            // private copies made meanwhile go too
            if (oldsize > holebegin)
                unmap_mapping_range(inode->i_mapping, holebegin, 0, 1);
        }
    }
    setattr_copy(mnt_userns, inode, attr);
    if (update_ctime) {
        inode->i_ctime = current_time(inode);
        if (update_mtime)
            inode->i_mtime = inode->i_ctime;
        inode_inc_iversion(inode);
    }
    return 0;
}

int shmem_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                  unsigned int query_flags)
{
    inode *inode = d_inode(path->dentry);
    shmem_inode *info = SHMEM_I(inode);
    // A cheap comparison without the lock; only a mismatch costs a recalculation. It comes before
    // generic_fillattr, which copies i_blocks into the result.
    if (info->pages_allocated - info->pages_swapped != inode->i_mapping->nr_cached)
        shmem_recalc_inode(inode);
    const u32 shown = FS_APPEND_FL | FS_IMMUTABLE_FL | FS_NODUMP_FL; // same bits as the statx attributes
    stat->attributes |= info->attr_flags & shown;
    stat->attributes_mask |= shown;
    generic_fillattr(mnt_userns, inode, stat);
    // The creation time is reported only if asked for, and the result mask tells the caller it is
    // valid.
    if (request_mask & STATX_BTIME) {
        stat->result_mask |= STATX_BTIME;
        stat->btime = info->creation_time;
    }
    return 0;
}

void shmem_set_inode_flags(inode *inode, u32 fsflags)
{
    // Rebuilds the three S_ bits from scratch, so a flag missing from fsflags is switched off,
    // while other i_flags bits are kept. FS_NODUMP_FL has no S_ counterpart here and lives in
    // attr_flags alone.
    unsigned int flags = 0;
    if (fsflags & FS_NOATIME_FL)
        flags |= S_NOATIME;
    if (fsflags & FS_APPEND_FL)
        flags |= S_APPEND;
    if (fsflags & FS_IMMUTABLE_FL)
        flags |= S_IMMUTABLE;
    inode->i_flags = (inode->i_flags & ~(S_NOATIME | S_APPEND | S_IMMUTABLE)) | flags;
}

int shmem_fileattr_get(dentry *dentry, fileattr *fa)
{
    fileattr_fill_flags(fa, SHMEM_I(d_inode(dentry))->attr_flags & 0x3dfff /* the user-visible flag set */);
    return 0;
}

int shmem_fileattr_set(user_namespace *mnt_userns, dentry *dentry, fileattr *fa)
{
    inode *inode = d_inode(dentry);
    shmem_inode *info = SHMEM_I(inode);
    const u32 settable = FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL;
    // Extent size hints, project ids and extended flags outside the common set are refused
    // outright rather than dropped silently.
    if (fa->fsx_valid && ((fa->fsx_xflags & ~FS_XFLAG_COMMON) || fa->fsx_extsize || fa->fsx_projid ||
                          fa->fsx_cowextsize))
        return -EOPNOTSUPP;
    if (fa->flags & ~settable)
        return -EOPNOTSUPP;
    // The settable flags are replaced, not added: one that is absent from fa->flags is cleared.
    // The check above has already rejected flags outside that set.
    info->attr_flags = (info->attr_flags & ~settable) | fa->flags;
    shmem_set_inode_flags(inode, info->attr_flags);
    inode->i_ctime = current_time(inode);
    inode_inc_iversion(inode);
    return 0;
}

// --- fallocate -----------------------------------------------------------------------------

// Removes the folios a failed fallocate left not up to date in [start, end).
static void shmem_falloc_undo(inode *inode, unsigned long start, unsigned long end)
{
    // Folios written or present earlier survive. In fallocate mode shmem_get_folio marks an older
    // fallocated folio up to date when it meets it, so the ones still not up to date are those the
    // failed call added.
    for (unsigned long index = start; index < end; index++) {
        folio *f = filemap_lock_folio(inode->i_mapping, index);
        if (!f)
            continue;
        // The mapping is compared under the folio lock, because a folio can leave the cache before
        // the lock is obtained.
        if (!folio_test_uptodate(f) && f->page.mapping == inode->i_mapping)
            (void)truncate_inode_folio(inode->i_mapping, f); // a folio gone meanwhile needs nothing
        folio_unlock(f);
        folio_put(f);
    }
    shmem_recalc_inode(inode);
}

static long shmem_fallocate(file *file, int mode, loff_t offset, loff_t len)
{
    inode *inode = file_inode(file);
    shmem_inode *info = SHMEM_I(inode);
    shmem_sb *sbinfo = SHMEM_SB(inode->i_sb);
    long error = 0;
    if (mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE))
        return -EOPNOTSUPP;
    inode_lock(inode);
    if (mode & FALLOC_FL_PUNCH_HOLE) {
        // Punching a hole changes file contents, so the write seals forbid it just as they forbid
        // a write.
        if (info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) {
            error = -EPERM;
            goto out;
        }
        // Only whole pages are unmapped. For offset 1000, length 10000 and 4 KiB pages, that is
        // bytes 4096 to 8191; the partial pages at both ends are zeroed by the truncation. A hole
        // inside one page gives unmap_end below unmap_start and skips the unmapping.
        loff_t unmap_start = (offset + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
        loff_t unmap_end = ((offset + len) & ~(loff_t)(PAGE_SIZE - 1)) - 1;
        // faults wait on the invalidate lock rather than refill the hole
        filemap_invalidate_lock(inode->i_mapping);
        if (unmap_end > unmap_start)
            unmap_mapping_range(inode->i_mapping, unmap_start, 1 + unmap_end - unmap_start, 0);
        shmem_truncate_range(inode, offset, offset + len - 1);
        filemap_invalidate_unlock(inode->i_mapping);
        goto out;
    }
    {
        error = inode_newsize_ok(inode, offset + len);
        if (error)
            goto out;
        if ((info->seals & F_SEAL_GROW) && offset + len > inode->i_size) {
            error = -EPERM;
            goto out;
        }
        // The range is widened to whole pages: offset 5000 with length 5000 covers indexes 1 and
        // 2, so start is 1 and end is 3.
        unsigned long start = (unsigned long)(offset >> PAGE_SHIFT);
        unsigned long end = (unsigned long)((offset + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
        // A request larger than the whole mount cannot succeed, so it fails before any page is
        // allocated and undone.
        if (sbinfo->block_limit && end - start > sbinfo->block_limit) {
            error = -ENOSPC;
            goto out;
        }
        unsigned long old_falloc_end = info->falloc_end;
        if (info->falloc_end < end)
            info->falloc_end = end;
        for (unsigned long index = start; index < end;) {
            folio *f;
            // Checked before each folio, so a large allocation can be interrupted; the pages it
            // added so far are then removed like after any other error.
            if (signal_pending(current))
                error = -EINTR;
            else
                error = shmem_get_folio(inode, index, &f, SHMEM_GET_FALLOC);
            if (error) {
                info->falloc_end = old_falloc_end;
                if (index > start)
                    shmem_falloc_undo(inode, start, index);
                goto out;
            }
            index = folio_next_index(f);
            // A next index of 0 means the counter wrapped; the largest index ends the loop instead
            // of starting over at page 0.
            if (!index)
                index = ~0UL;
            folio_mark_dirty(f);
            folio_unlock(f);
            folio_put(f);
            cond_resched();
        }
        // The size grows only after every page is in place, so a failed call leaves it unchanged.
        if (!(mode & FALLOC_FL_KEEP_SIZE) && offset + len > inode->i_size)
            i_size_write(inode, offset + len);
    }
out:
    if (!error) {
        inode->i_mtime = inode->i_ctime = current_time(inode);
        (void)file_remove_privs(file); // only privilege bits; the allocation stands
    }
    inode_unlock(inode);
    return error;
}

// --- mappings ------------------------------------------------------------------------------

static vm_fault_t shmem_fault(vm_fault *vmf)
{
    inode *inode = file_inode(vmf->vma->vm_file);
    folio *f;
    // Held shared by faults and exclusively by hole punching, so no page can be faulted back in
    // between the unmapping and the truncation of a hole.
    filemap_invalidate_lock_shared(inode->i_mapping);
    int error = shmem_get_folio(inode, vmf->pgoff, &f, SHMEM_GET_CACHE);
    filemap_invalidate_unlock_shared(inode->i_mapping);
    // Only lack of memory is reported as such. A fault past the end of the file (-EINVAL) and a
    // full mount (-ENOSPC) both end in SIGBUS.
    if (error)
        return error == -ENOMEM ? VM_FAULT_OOM : VM_FAULT_SIGBUS;
    vmf->page = folio_page(f, vmf->pgoff - f->page.index);
    // Tells the fault handler that the page comes back still locked, with the reference
    // shmem_get_folio took.
    return VM_FAULT_LOCKED;
}

const vm_operations_struct shmem_vm_ops = {
    .fault = shmem_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = filemap_page_mkwrite,
};

static int shmem_mmap(file *file, vm_area_struct *vma)
{
    shmem_inode *info = SHMEM_I(file_inode(file));
    // Private mappings are let through even if writable, since their writes go to copies and never
    // reach the sealed file.
    if ((info->seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) && (vma->vm_flags & VM_SHARED)) {
        if (vma->vm_flags & VM_WRITE)
            return -EPERM;
        // a read-only shared mapping of a sealed file may not turn writable
        vma->vm_flags &= ~VM_MAYWRITE;
    }
    if (!(file->f_flags & O_NOATIME))
        touch_atime(&file->f_path);
    vma->vm_ops = &shmem_vm_ops;
    return 0;
}

static unsigned long shmem_get_unmapped_area(file *file, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags)
{
    // FIXME: align large mappings to huge folios once file pages can be huge
    return current->mm->get_unmapped_area(file, addr, len, pgoff, flags);
}

// Works because shmem_mmap installs this one table; an area given other vm_ops is not recognised.
bool vma_is_shmem(const vm_area_struct *vma) { return vma->vm_ops == &shmem_vm_ops; }

// Writes take the generic path, which calls back into shmem_write_begin, where the seals are
// enforced. fsync does nothing, as there is no storage behind the page cache.
const file_operations shmem_file_operations = {
    .llseek = shmem_file_llseek,
    .read_iter = shmem_file_read_iter,
    .write_iter = generic_file_write_iter,
    .mmap = shmem_mmap,
    .fsync = noop_fsync,
    .get_unmapped_area = shmem_get_unmapped_area,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
    .fallocate = shmem_fallocate,
};

const inode_operations shmem_file_inode_operations = {
    .fileattr_set = shmem_fileattr_set,
    .fileattr_get = shmem_fileattr_get,
    .setattr = shmem_setattr,
    .getattr = shmem_getattr,
    .listxattr = shmem_listxattr,
};
