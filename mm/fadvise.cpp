// File access advice over the page cache: the readahead window and
// random-access flag of the open file, forced readahead of a range, and the
// dropping of clean cached pages of a range.
#include <ovrel/fadvise.h>
#include <ovrel/errno.h>
#include <ovrel/fdtable.h>
#include <ovrel/file.h>
#include <ovrel/fs.h>
#include <ovrel/fs_masks.h>
#include <ovrel/mm.h>
#include <ovrel/pagemap.h>
#include <ovrel/sched.h>
#include <ovrel/spinlock.h>
#include <ovrel/syscalls.h>
#include "memory_internal.h"

// FIXME: the backing device's ra_pages and io_pages replace this once
// backing devices exist; until then every file has the default window.
#define FADVISE_DEVICE_RA_PAGES 32UL
#define FADVISE_DEVICE_IO_PAGES 32UL
// Forced readahead reads in chunks of this many pages.
#define FADVISE_RA_CHUNK 512UL

// Reads [index, index + nr_to_read) ahead, whatever the window says.
static void fadvise_force_ra(file *filp, address_space *mapping, unsigned long index, unsigned long nr_to_read)
{
    if (!mapping->aops || !mapping->aops->read_folio)
        return;
    unsigned long max_pages = filp->f_ra.max_pages;
    if (max_pages < FADVISE_DEVICE_IO_PAGES)
        max_pages = FADVISE_DEVICE_IO_PAGES;
    if (nr_to_read > max_pages)
        nr_to_read = max_pages;
    // FIXME: the readahead core's own forced readahead takes over here;
    // until then the synchronous path reads each chunk with a window of
    // exactly that chunk.
    while (nr_to_read) {
        unsigned long this_chunk = nr_to_read < FADVISE_RA_CHUNK ? nr_to_read : FADVISE_RA_CHUNK;
        file_ra_state ra = filp->f_ra;
        ra.max_pages = (unsigned int)this_chunk;
        page_cache_sync_ra(&ra, filp, mapping, index, this_chunk);
        index += this_chunk;
        nr_to_read -= this_chunk;
    }
}

int generic_fadvise(file *file, loff_t offset, loff_t len, int advice)
{
    inode *inode = file_inode(file);
    if (S_ISFIFO(inode->i_mode))
        return -ESPIPE;
    address_space *mapping = file->f_mapping;
    if (!mapping || len < 0)
        return -EINVAL;
    // FIXME: files on a backing device without real storage (pseudo file
    // systems) accept every valid advice and ignore it; that test joins
    // here once backing devices exist.

    loff_t endbyte = (loff_t)((u64)offset + (u64)len);
    if (!len || endbyte < len)
        endbyte = -1; // the end of any file
    else
        endbyte--; // inclusive

    switch (advice) {
    case POSIX_FADV_NORMAL:
        file->f_ra.max_pages = (unsigned int)FADVISE_DEVICE_RA_PAGES;
        spin_lock(&file->f_lock);
        file->f_mode &= ~FMODE_RANDOM;
        spin_unlock(&file->f_lock);
        break;
    case POSIX_FADV_RANDOM:
        spin_lock(&file->f_lock);
        file->f_mode |= FMODE_RANDOM;
        spin_unlock(&file->f_lock);
        break;
    case POSIX_FADV_SEQUENTIAL:
        file->f_ra.max_pages = (unsigned int)(FADVISE_DEVICE_RA_PAGES * 2);
        spin_lock(&file->f_lock);
        file->f_mode &= ~FMODE_RANDOM;
        spin_unlock(&file->f_lock);
        break;
    case POSIX_FADV_WILLNEED: {
        // partial pages at both ends are read too
        unsigned long start_index = (unsigned long)offset >> PAGE_SHIFT;
        unsigned long end_index = (unsigned long)endbyte >> PAGE_SHIFT;
        unsigned long nrpages = end_index - start_index + 1;
        if (!nrpages)
            nrpages = ~0UL;
        fadvise_force_ra(file, mapping, start_index, nrpages); // I/O errors are not reported
        break;
    }
    case POSIX_FADV_NOREUSE:
        break;
    case POSIX_FADV_DONTNEED: {
        // Start writing dirty pages back so a later call can drop them.
        (void)__filemap_fdatawrite_range(mapping, offset, endbyte, 0 /* no integrity wait */);
        // Only whole pages go: a partial page at either end may still be in use.
        unsigned long start_index = ((unsigned long)offset + (PAGE_SIZE - 1)) >> PAGE_SHIFT;
        unsigned long end_index = (unsigned long)endbyte >> PAGE_SHIFT;
        if ((endbyte & ~PAGE_MASK) != ~PAGE_MASK && endbyte != i_size_read(inode) - 1) {
            // the last page is partial and not the file's last: keep it
            if (end_index == 0)
                break;
            end_index--;
        }
        if (end_index >= start_index) {
            unsigned long nr_failed = 0;
            mem_lru_add_drain();
            (void)invalidate_mapping_pagevec(mapping, start_index, end_index, &nr_failed); // count unused
            if (nr_failed) {
                // FIXME: drain the other processors' pending LRU additions
                // once the LRU lists exist; then they may drop this time.
                (void)invalidate_mapping_pages(mapping, start_index, end_index); // count unused
            }
        }
        break;
    }
    default:
        return -EINVAL;
    }
    return 0;
}

int vfs_fadvise(file *file, loff_t offset, loff_t len, int advice)
{
    if (file->f_op->fadvise)
        return file->f_op->fadvise(file, offset, len, advice);
    return generic_fadvise(file, offset, len, advice);
}

int ksys_fadvise64_64(int fd, loff_t offset, loff_t len, int advice)
{
    struct fd f = fdget((unsigned int)fd);
    if (fd_empty(f))
        return -EBADF;
    int ret = vfs_fadvise(fd_file(f), offset, len, advice);
    fdput(f);
    return ret;
}

SYSCALL_DEFINE4(fadvise64_64, int, fd, loff_t, offset, loff_t, len, int, advice)
{
    return ksys_fadvise64_64(fd, offset, len, advice);
}
