// The simple file-system library, the rest: recursive removal of a tree,
// export handles, leases refused, and the direct-write fall-back.
#include <ovrel/fs.h>
#include <ovrel/libfs.h>
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/kernel.h>
#include <ovrel/mm.h>
#include <ovrel/pagemap.h>

int simple_nosetlease(file *filp, int arg, file_lock **flp, void **priv) { return -EINVAL; }

// The next positive child of parent after prev (or the first), pinned; the
// reference on prev goes.
static dentry *find_next_child(dentry *parent, dentry *prev) __no_thread_safety_analysis // parent then child d_lock
{
    dentry *child = nullptr;
    spin_lock(&parent->d_lock);
    list_head *p = prev ? prev->d_child.next : parent->d_subdirs.next;
    for (; p != &parent->d_subdirs; p = p->next) {
        dentry *d = list_entry(p, dentry, d_child);
        if (!simple_positive(d))
            continue;
        spin_lock(&d->d_lock);
        if (simple_positive(d))
            child = dget_dlock(d);
        spin_unlock(&d->d_lock);
        if (likely(child))
            break;
    }
    spin_unlock(&parent->d_lock);
    dput(prev);
    return child;
}

void simple_recursive_removal(dentry *top, void (*callback)(dentry *))
{
    dentry *cur = dget(top);
    for (;;) {
        dentry *victim = nullptr, *child;
        inode *inode = cur->d_inode;
        inode_lock(inode);
        if (d_is_dir(cur))
            inode->i_flags |= S_DEAD;
        while ((child = find_next_child(cur, victim)) == nullptr) {
            // nothing left below: kill cur and go up, metadata first while
            // it is still locked
            inode->i_ctime = current_time(inode);
            clear_nlink(inode);
            inode_unlock(inode);
            victim = cur;
            cur = cur->d_parent;
            inode = cur->d_inode;
            inode_lock(inode);
            if (simple_positive(victim)) {
                d_invalidate(victim); // detaches mounts on it
                // FIXME: delete events come with file-system notifications
                if (callback)
                    callback(victim);
                dput(victim); // the pin of its name
            }
            if (victim == top) {
                inode->i_ctime = inode->i_mtime = current_time(inode);
                if (d_is_dir(top))
                    drop_nlink(inode);
                inode_unlock(inode);
                dput(top);
                return;
            }
        }
        inode_unlock(inode);
        cur = child;
    }
}

dentry *generic_fh_to_dentry(super_block *sb, fid *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen))
{
    if (fh_len < 2)
        return nullptr;
    inode *inode = nullptr;
    switch (fh_type) {
    case FILEID_INO32_GEN:
    case FILEID_INO32_GEN_PARENT:
        inode = get_inode(sb, fid->i32.ino, fid->i32.gen);
        break;
    }
    return d_obtain_alias(inode);
}

dentry *generic_fh_to_parent(super_block *sb, fid *fid, int fh_len, int fh_type,
                             inode *(*get_inode)(super_block *sb, u64 ino, u32 gen))
{
    if (fh_len <= 2)
        return nullptr;
    inode *inode = nullptr;
    switch (fh_type) {
    case FILEID_INO32_GEN_PARENT:
        inode = get_inode(sb, fid->i32.parent_ino, fh_len > 3 ? fid->i32.parent_gen : 0);
        break;
    }
    return d_obtain_alias(inode);
}

ssize_t direct_write_fallback(kiocb *iocb, iov_iter *iter, ssize_t direct_written, ssize_t buffered_written)
{
    address_space *mapping = iocb->ki_filp->f_mapping;
    loff_t pos = iocb->ki_pos - buffered_written;
    loff_t end = iocb->ki_pos - 1;
    if (buffered_written < 0)
        return direct_written ? direct_written : buffered_written;
    int err = filemap_write_and_wait_range(mapping, pos, end);
    if (err < 0) {
        // nothing of the buffered part counts
        iocb->ki_pos -= buffered_written;
        return direct_written ? direct_written : err;
    }
    // later direct reads must not see stale cached pages
    (void)invalidate_mapping_pages(mapping, pos >> PAGE_SHIFT, end >> PAGE_SHIFT);
    return direct_written + buffered_written;
}
