// Directory reading of in-memory directories: an open directory keeps a
// cursor dentry in the child list just after the last child returned, so a
// reader continues where it stopped while entries come and go. Positions
// count entries: 0 ".", 1 "..", then one per positive child.
//
// Locking: walks hold the directory dentry's d_lock (parent before child);
// a reschedule parks the cursor at the current place and drops the lock.
#include <ovrel/fs.h>
#include <ovrel/libfs.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/kernel.h>
#include <ovrel/sched.h>
#include <ovrel/stat.h>

int dcache_dir_open(inode *inode, file *file)
{
    file->private_data = d_alloc_cursor(file->f_path.dentry);
    return file->private_data ? 0 : -ENOMEM;
}

int dcache_dir_close(inode *inode, file *file)
{
    dput((dentry *)file->private_data);
    return 0;
}

// The count-th positive child after p (skipping cursors), pinned, or null.
// Drops the pin on last at the end.
static dentry *scan_positives(dentry *cursor, list_head *p, loff_t count, dentry *last)
    __no_thread_safety_analysis // parent then child d_lock, dropped around reschedules
{
    dentry *dir = cursor->d_parent, *found = nullptr;
    spin_lock(&dir->d_lock);
    while ((p = p->next) != &dir->d_subdirs) {
        dentry *d = list_entry(p, dentry, d_child);
        if (d->d_flags & DCACHE_DENTRY_CURSOR)
            continue;
        if (simple_positive(d) && !--count) {
            spin_lock(&d->d_lock);
            if (simple_positive(d))
                found = dget_dlock(d);
            spin_unlock(&d->d_lock);
            if (likely(found))
                break;
            count = 1; // it went negative meanwhile: the next one
        }
        if (need_resched()) {
            list_move(&cursor->d_child, p);
            p = &cursor->d_child;
            spin_unlock(&dir->d_lock);
            (void)__cond_resched(); // whether it ran another task does not matter
            spin_lock(&dir->d_lock);
        }
    }
    spin_unlock(&dir->d_lock);
    dput(last);
    return found;
}

loff_t dcache_dir_lseek(file *file, loff_t offset, int whence)
{
    dentry *dir = file->f_path.dentry;
    switch (whence) {
    case 1:
        offset += file->f_pos;
        fallthrough;
    case 0:
        if (offset >= 0)
            break;
        fallthrough;
    default:
        return -EINVAL;
    }
    if (offset != file->f_pos) {
        file->f_pos = offset;
        dentry *cursor = (dentry *)file->private_data;
        dentry *to = nullptr;
        inode_lock_shared(dir->d_inode);
        if (offset > 2)
            to = scan_positives(cursor, &dir->d_subdirs, offset - 2, nullptr);
        spin_lock(&dir->d_lock);
        if (to)
            list_move(&cursor->d_child, &to->d_child);
        else
            list_del_init(&cursor->d_child);
        spin_unlock(&dir->d_lock);
        dput(to);
        inode_unlock_shared(dir->d_inode);
    }
    return offset;
}

// The directory-entry type of a mode.
static unsigned char dt_type(const inode *inode) { return (inode->i_mode >> 12) & 15; }

// "." and ".." at positions 0 and 1.
static bool emit_dots(file *file, dir_context *ctx) __no_thread_safety_analysis // d_lock around the parent read
{
    dentry *dentry = file->f_path.dentry;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        spin_lock(&dentry->d_lock);
        u64 ino = d_inode(dentry->d_parent)->i_ino;
        spin_unlock(&dentry->d_lock);
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

int dcache_readdir(file *file, dir_context *ctx)
{
    dentry *dir = file->f_path.dentry;
    dentry *cursor = (dentry *)file->private_data;
    list_head *anchor = &dir->d_subdirs;
    dentry *next = nullptr;
    list_head *p;
    if (!emit_dots(file, ctx))
        return 0;
    if (ctx->pos == 2)
        p = anchor;
    else if (!list_empty(&cursor->d_child))
        p = &cursor->d_child;
    else
        return 0; // the reader is at the end
    while ((next = scan_positives(cursor, p, 1, next)) != nullptr) {
        if (!dir_emit(ctx, (const char *)next->d_name.name, next->d_name.len, d_inode(next)->i_ino,
                      dt_type(d_inode(next))))
            break;
        ctx->pos++;
        p = &next->d_child;
    }
    spin_lock(&dir->d_lock);
    if (next)
        list_move_tail(&cursor->d_child, &next->d_child);
    else
        list_del_init(&cursor->d_child);
    spin_unlock(&dir->d_lock);
    dput(next);
    return 0;
}

const file_operations simple_dir_operations = {
    .llseek = dcache_dir_lseek,
    .read = generic_read_dir,
    .iterate_shared = dcache_readdir,
    .open = dcache_dir_open,
    .release = dcache_dir_close,
    .fsync = noop_fsync,
};
