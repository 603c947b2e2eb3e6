// The simple file-system library: attribute, name and link operations of
// directories whose whole state lives in the dentry and inode caches, the
// trivial operations, and the address-space operations of files that live
// only in the page cache.
#include <ovrel/fs.h>
#include <ovrel/libfs.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/err.h>
#include <ovrel/file.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/namei.h>
#include <ovrel/pagemap.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>
#include <ovrel/statfs.h>
#include <ovrel/string.h>
#include <uapi/ovrel/limits.h>
#include "libfs_ahead.h"

int simple_statfs(dentry *dentry, fs_stats *buf)
{
    buf->f_type = dentry->d_sb->s_magic;
    buf->f_bsize = PAGE_SIZE;
    buf->f_namelen = NAME_MAX;
    return 0;
}

int always_delete_dentry(const dentry *dentry) { return 1; }

const dentry_operations simple_dentry_operations = {
    .d_delete = always_delete_dentry,
};

ssize_t generic_read_dir(file *filp, char __user *buf, size_t siz, loff_t *ppos) { return -EISDIR; }

int simple_open(inode *inode, file *file)
{
    if (inode->i_private)
        file->private_data = inode->i_private;
    return 0;
}

int noop_fsync(file *file, loff_t start, loff_t end, int datasync) { return 0; }

ssize_t noop_direct_IO(kiocb *iocb, iov_iter *iter) { return -EINVAL; }

const char *simple_get_link(dentry *dentry, inode *inode, delayed_call *done) { return inode->i_link; }

const inode_operations simple_symlink_inode_operations = {
    .get_link = simple_get_link,
};

void kfree_link(void *p) { kfree(p); }

// --- attributes ----------------------------------------------------------------------

// FIXME: the file-status code extends kstat with the block count; until that
// merges, the count is stored only where the field exists.
template <typename K> static void kstat_set_blocks(K *stat, u64 blocks)
{
    if constexpr (requires { stat->blocks; })
        stat->blocks = blocks;
}

int simple_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                   unsigned int query_flags)
{
    inode *inode = d_inode(path->dentry);
    generic_fillattr(mnt_userns, inode, stat);
    // 512-byte units of the cached pages
    kstat_set_blocks(stat, inode->i_mapping->nr_cached << (PAGE_SHIFT - 9));
    return 0;
}

int simple_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *iattr)
{
    inode *inode = d_inode(dentry);
    int error = setattr_prepare(mnt_userns, dentry, iattr);
    if (error)
        return error;
    if (iattr->ia_valid & ATTR_SIZE)
        truncate_setsize(inode, iattr->ia_size);
    setattr_copy(mnt_userns, inode, iattr);
    mark_inode_dirty(inode);
    return 0;
}

// --- names and links ----------------------------------------------------------------------

dentry *simple_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    if (dentry->d_name.len > NAME_MAX)
        return (struct dentry *)ERR_PTR(-ENAMETOOLONG);
    if (!dentry->d_sb->s_d_op)
        d_set_d_op(dentry, &simple_dentry_operations);
    // a name that is not cached does not exist
    d_add(dentry, nullptr);
    return nullptr;
}

const inode_operations simple_dir_inode_operations = {
    .lookup = simple_lookup,
};

// Change and modification times of a directory whose entries changed.
static void dir_touch(inode *dir, timespec64 now)
{
    dir->i_ctime = now;
    dir->i_mtime = now;
}

int simple_link(dentry *old_dentry, inode *dir, dentry *dentry)
{
    inode *inode = d_inode(old_dentry);
    dir_touch(dir, inode_set_ctime_current(inode));
    inc_nlink(inode);
    ihold(inode);
    // the extra reference pins the name until it is unlinked
    dget(dentry);
    d_instantiate(dentry, inode);
    return 0;
}

int simple_unlink(inode *dir, dentry *dentry)
{
    inode *inode = d_inode(dentry);
    dir_touch(dir, inode_set_ctime_current(inode));
    drop_nlink(inode);
    dput(dentry); // the pin taken when the name was made
    return 0;
}

bool simple_empty(dentry *dentry) __no_thread_safety_analysis // parent then child d_lock
{
    bool ret = true;
    spin_lock(&dentry->d_lock);
    struct dentry *child;
    list_for_each_entry(child, &dentry->d_subdirs, d_child) {
        spin_lock(&child->d_lock);
        bool positive = simple_positive(child);
        spin_unlock(&child->d_lock);
        if (positive) {
            ret = false;
            break;
        }
    }
    spin_unlock(&dentry->d_lock);
    return ret;
}

int simple_rmdir(inode *dir, dentry *dentry)
{
    if (!simple_empty(dentry))
        return -ENOTEMPTY;
    drop_nlink(d_inode(dentry));
    (void)simple_unlink(dir, dentry); // cannot fail
    drop_nlink(dir);
    return 0;
}

// Times of a rename: both parents' change and modification times, the
// moved inode's change time (and the target's, for an exchange).
static void simple_rename_timestamp(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
    timespec64 now = inode_set_ctime_current(old_dir);
    old_dir->i_mtime = now;
    dir_touch(new_dir, now);
    d_inode(old_dentry)->i_ctime = now;
    if (d_really_is_positive(new_dentry))
        d_inode(new_dentry)->i_ctime = now;
}

int simple_rename_exchange(inode *old_dir, dentry *old_dentry, inode *new_dir, dentry *new_dentry)
{
    bool old_is_dir = d_is_dir(old_dentry);
    bool new_is_dir = d_is_dir(new_dentry);
    if (old_dir != new_dir && old_is_dir != new_is_dir) {
        // the ".." link of the directory moves with it
        if (old_is_dir) {
            drop_nlink(old_dir);
            inc_nlink(new_dir);
        } else {
            drop_nlink(new_dir);
            inc_nlink(old_dir);
        }
    }
    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    return 0;
}

int simple_rename(user_namespace *mnt_userns, inode *old_dir, dentry *old_dentry, inode *new_dir,
                  dentry *new_dentry, unsigned int flags)
{
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
        return -EINVAL;
    if (flags & RENAME_EXCHANGE)
        return simple_rename_exchange(old_dir, old_dentry, new_dir, new_dentry);
    bool they_are_dirs = d_is_dir(old_dentry);
    if (!simple_empty(new_dentry))
        return -ENOTEMPTY;
    if (d_really_is_positive(new_dentry)) {
        inode *target = d_inode(new_dentry);
        (void)simple_unlink(new_dir, new_dentry); // cannot fail
        if (they_are_dirs) {
            drop_nlink(target);
            drop_nlink(old_dir);
        }
    } else if (they_are_dirs) {
        drop_nlink(old_dir);
        inc_nlink(new_dir);
    }
    simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
    return 0;
}

// --- files that live only in the page cache -------------------------------------------

int simple_read_folio(file *file, folio *folio)
{
    // a page never written reads as zeros
    folio_zero_range(folio, 0, folio_size(folio));
    flush_dcache_folio(folio);
    folio_mark_uptodate(folio);
    folio_unlock(folio);
    return 0;
}

int simple_write_begin(file *file, address_space *mapping, loff_t pos, unsigned len, page **pagep, void **fsdata)
{
    page *page = grab_cache_page_write_begin(mapping, pos >> PAGE_SHIFT);
    if (!page)
        return -ENOMEM;
    *pagep = page;
    if (!PageUptodate(page) && len != PAGE_SIZE) {
        unsigned from = pos & (PAGE_SIZE - 1);
        char *kaddr = (char *)page_address(page);
        memset(kaddr, 0, from);
        memset(kaddr + from + len, 0, PAGE_SIZE - from - len);
        flush_dcache_page(page);
    }
    return 0;
}

int simple_write_end(file *file, address_space *mapping, loff_t pos, unsigned len, unsigned copied, page *page,
                     void *fsdata)
{
    inode *inode = mapping->host;
    loff_t last_pos = pos + copied;
    if (!PageUptodate(page)) {
        // zero what a short copy left unwritten
        if (copied < len) {
            unsigned from = pos & (PAGE_SIZE - 1);
            memset((char *)page_address(page) + from + copied, 0, len - copied);
        }
        flush_dcache_page(page);
        SetPageUptodate(page);
    }
    // no i_size lock needed: the caller holds the inode lock
    if (last_pos > inode->i_size)
        i_size_write(inode, last_pos);
    (void)folio_mark_dirty(page_folio(page)); // already dirty is fine
    unlock_page(page);
    put_page(page);
    return copied;
}

const address_space_operations ram_aops = {
    .read_folio = simple_read_folio,
    .dirty_folio = noop_dirty_folio,
    .write_begin = simple_write_begin,
    .write_end = simple_write_end,
};
