// proc inodes and the file operations of registered regular files. Each call
// into an entry's proc_ops is counted, so that removal can refuse new calls,
// wait for running ones and release files still open before the code behind
// the entry goes away.
#include "internal.h"

#include <ovrel/bug.h>
#include <ovrel/completion.h>
#include <ovrel/dcache.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs_super.h>
#include <ovrel/kernel.h>
#include <ovrel/libfs.h>
#include <ovrel/mm.h>
#include <ovrel/namei.h>
#include <ovrel/pagemap.h>
#include <ovrel/pid.h>
#include <ovrel/poll.h>
#include <ovrel/sched.h>
#include <ovrel/seq_file.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>

// VFS calls on a registered file arrive at the proc_reg_ wrappers, which forward them to the
// entry's proc_ops between use_pde and unuse_pde; permanent entries skip the counting because
// removal refuses them. Once proc_entry_rundown has biased the users count, use_pde fails and the
// wrappers answer with an error or a default. Files whose entry has a release callback are also
// kept on its openers list, so that close and removal agree on who runs the callback.
// proc_get_inode turns an entry into an inode and picks the wrapper table, and proc_evict_inode
// returns the entry reference the inode held.
static kmem_cache *proc_inode_cachep;
static kmem_cache *pde_opener_cache;

static inode *proc_alloc_inode(super_block *sb)
{
    proc_inode *ei = (proc_inode *)kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL);
    if (!ei)
        return nullptr;
    // The allocation is not zeroed and the constructor sets up vfs_inode alone, so the fields that
    // proc_evict_inode tests must be cleared here, or it would release leftovers of an earlier
    // inode.
    ei->pid = nullptr;
    ei->fd = 0;
    ei->op.proc_get_link = nullptr;
    ei->pde = nullptr;
    ei->sysctl_header = nullptr;
    ei->sysctl_entry = nullptr;
    INIT_HLIST_NODE(&ei->sibling_link);
    ei->ns_ops = nullptr;
    return &ei->vfs_inode;
}

static void proc_free_inode(inode *inode) { kmem_cache_free(proc_inode_cachep, PROC_I(inode)); }

static void proc_evict_inode(inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    proc_inode *ei = PROC_I(inode);
    if (ei->pid) {
        proc_pid_evict_inode(ei);
        ei->pid = nullptr;
    }
    // Returns the reference that proc_get_inode took over; this may be the last one, which frees
    // an entry already removed from the tree.
    if (ei->pde) {
        pde_put(ei->pde);
        ei->pde = nullptr;
    }
    ctl_table_header *head = ei->sysctl_header;
    if (head) {
        ei->sysctl_header = nullptr;
        proc_sys_evict_inode(inode, head);
    }
}

// generic_delete_inode drops an inode with its last reference instead of caching it, so the next
// lookup builds a new one from the entry's current values.
const super_operations proc_super_ops = {
    .alloc_inode = proc_alloc_inode,
    .free_inode = proc_free_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = proc_evict_inode,
    .statfs = simple_statfs,
    .show_options = proc_show_options,
};

static void init_once(void *foo)
{
    proc_inode *ei = (proc_inode *)foo;
    inode_init_once(&ei->vfs_inode);
}

void proc_init_kmemcache(void);

static void proc_init_inode_caches(void)
{
    proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(proc_inode), 0,
                                          SLAB_RECLAIM_ACCOUNT | SLAB_SPREAD | SLAB_PANIC_ON_FAILURE, init_once);
    pde_opener_cache = kmem_cache_create("pde_opener", sizeof(pde_opener), 0, SLAB_PANIC_ON_FAILURE, nullptr);
}

// ---- use counting and run-down ----

void unuse_pde(proc_dir_entry *pde)
{
    // The count equals the bias when removal has begun and no call is left. With three calls
    // running at that moment, the third to finish wakes the waiter.
    if (unlikely(atomic_dec_return(&pde->users) == PDE_USERS_BIAS))
        complete(pde->unload_done);
}

// Entered with unload_lock held; returns with it released.
static void close_pdeo(proc_dir_entry *pde, pde_opener *pdeo) __releases(pde->unload_lock)
{
    if (pdeo->closing) {
        // the other side is releasing this file: wait until it is done
        DECLARE_COMPLETION_ONSTACK(c);
        // Whichever of close and removal comes second must not return before the callback has
        // finished, as its caller goes on to tear down the file or the entry. The pointer is
        // stored under the lock, so the releasing side sees it when it reads pdeo->c.
        pdeo->c = &c;
        spin_unlock(&pde->unload_lock);
        wait_for_completion(&c);
        return;
    }
    // Set under the lock, so just one side calls proc_release, which itself runs unlocked because
    // it may sleep.
    pdeo->closing = true;
    spin_unlock(&pde->unload_lock);
    file *file = pdeo->file;
    pde->ops->proc_release(file_inode(file), file);
    spin_lock(&pde->unload_lock);
    list_del(&pdeo->lh);
    // Read under the same lock that took the node off the list: from then on nobody can find it to
    // add a waiter, so it can be freed once the waiter is woken.
    completion *c = pdeo->c;
    spin_unlock(&pde->unload_lock);
    if (unlikely(c))
        complete(c);
    kmem_cache_free(pde_opener_cache, pdeo);
}

// The wait for running calls comes first so that the openers list can no longer grow:
// proc_reg_open adds to it only while counted in users.
void proc_entry_rundown(proc_dir_entry *de)
{
    DECLARE_COMPLETION_ONSTACK(c);
    // Stored before the bias is added, because a finishing call may need it right after.
    de->unload_done = &c;
    // The old value is the number of running calls; with 0 nobody would ever signal the
    // completion, so the wait is skipped.
    if (atomic_fetch_add(PDE_USERS_BIAS, &de->users) != 0)
        wait_for_completion(&c);

    spin_lock(&de->unload_lock);
    // close_pdeo returns unlocked, and other closers may have changed the list meanwhile, so each
    // round relocks and starts from the head.
    while (!list_empty(&de->openers)) {
        pde_opener *pdeo = list_first_entry(&de->openers, pde_opener, lh);
        close_pdeo(de, pdeo);
        spin_lock(&de->unload_lock);
    }
    spin_unlock(&de->unload_lock);
}

// ---- the wrappers ----

static loff_t proc_reg_llseek(file *file, loff_t offset, int whence)
{
    // proc_lseek is called without a null test, because proc_reg_open clears FMODE_LSEEK on files
    // whose entry lacks it.
    proc_dir_entry *pde = PDE(file_inode(file));
    if (pde_is_permanent(pde))
        return pde->ops->proc_lseek(file, offset, whence);
    if (!use_pde(pde))
        return -EINVAL;
    loff_t rv = pde->ops->proc_lseek(file, offset, whence);
    unuse_pde(pde);
    return rv;
}

static ssize_t proc_reg_read_iter(kiocb *iocb, iov_iter *iter)
{
    // No null test is needed for the callback: proc_get_inode picks a table with this wrapper only
    // when pde_has_read_iter is set.
    proc_dir_entry *pde = PDE(file_inode(iocb->ki_filp));
    if (pde_is_permanent(pde))
        return pde->ops->proc_read_iter(iocb, iter);
    if (!use_pde(pde))
        return -EIO;
    ssize_t ret = pde->ops->proc_read_iter(iocb, iter);
    unuse_pde(pde);
    return ret;
}

static ssize_t pde_read(proc_dir_entry *pde, file *file, char __user *buf, size_t count, loff_t *ppos)
{
    if (!pde->ops->proc_read)
        return -EIO;
    return pde->ops->proc_read(file, buf, count, ppos);
}

static ssize_t proc_reg_read(file *file, char __user *buf, size_t count, loff_t *ppos)
{
    proc_dir_entry *pde = PDE(file_inode(file));
    if (pde_is_permanent(pde))
        return pde_read(pde, file, buf, count, ppos);
    // Holding the count across the call keeps removal waiting until it returns. A caller sees -EIO
    // both for a removed entry and for one without a read callback.
    if (!use_pde(pde))
        return -EIO;
    ssize_t rv = pde_read(pde, file, buf, count, ppos);
    unuse_pde(pde);
    return rv;
}

static ssize_t pde_write(proc_dir_entry *pde, file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    if (!pde->ops->proc_write)
        return -EIO;
    return pde->ops->proc_write(file, buf, count, ppos);
}

static ssize_t proc_reg_write(file *file, const char __user *buf, size_t count, loff_t *ppos)
{
    proc_dir_entry *pde = PDE(file_inode(file));
    if (pde_is_permanent(pde))
        return pde_write(pde, file, buf, count, ppos);
    if (!use_pde(pde))
        return -EIO;
    ssize_t rv = pde_write(pde, file, buf, count, ppos);
    unuse_pde(pde);
    return rv;
}

static __poll_t pde_poll(proc_dir_entry *pde, file *file, poll_table *pts)
{
    if (!pde->ops->proc_poll)
        return DEFAULT_POLLMASK;
    return pde->ops->proc_poll(file, pts);
}

// Without a callback, and also after removal, the file reports itself ready, so a poller does not
// block and learns the outcome from its next call.
static __poll_t proc_reg_poll(file *file, poll_table *pts)
{
    proc_dir_entry *pde = PDE(file_inode(file));
    if (pde_is_permanent(pde))
        return pde_poll(pde, file, pts);
    if (!use_pde(pde))
        return DEFAULT_POLLMASK;
    __poll_t rv = pde_poll(pde, file, pts);
    unuse_pde(pde);
    return rv;
}

// Shared by the native and compat wrappers, which differ only in the callback they pass.
static long pde_ioctl(long (*fn)(struct file *, unsigned int, unsigned long), file *file, unsigned int cmd,
                      unsigned long arg)
{
    if (!fn)
        return -ENOTTY;
    return fn(file, cmd, arg);
}

static long proc_reg_unlocked_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
    proc_dir_entry *pde = PDE(file_inode(file));
    if (pde_is_permanent(pde))
        return pde_ioctl(pde->ops->proc_ioctl, file, cmd, arg);
    if (!use_pde(pde))
        return -ENOTTY;
    long rv = pde_ioctl(pde->ops->proc_ioctl, file, cmd, arg);
    unuse_pde(pde);
    return rv;
}

static long proc_reg_compat_ioctl(file *file, unsigned int cmd, unsigned long arg)
{
    proc_dir_entry *pde = PDE(file_inode(file));
    if (pde_is_permanent(pde))
        return pde_ioctl(pde->ops->proc_compat_ioctl, file, cmd, arg);
    if (!use_pde(pde))
        return -ENOTTY;
    long rv = pde_ioctl(pde->ops->proc_compat_ioctl, file, cmd, arg);
    unuse_pde(pde);
    return rv;
}

static int pde_mmap(proc_dir_entry *pde, file *file, vm_area_struct *vma)
{
    if (!pde->ops->proc_mmap)
        return -EIO;
    return pde->ops->proc_mmap(file, vma);
}

static int proc_reg_mmap(file *file, vm_area_struct *vma)
{
    proc_dir_entry *pde = PDE(file_inode(file));
    if (pde_is_permanent(pde))
        return pde_mmap(pde, file, vma);
    if (!use_pde(pde))
        return -EIO;
    int rv = pde_mmap(pde, file, vma);
    unuse_pde(pde);
    return rv;
}

// Without a callback, falls back to the placement function of the current address space, and
// failing that returns the hint unchanged.
static unsigned long pde_get_unmapped_area(proc_dir_entry *pde, file *file, unsigned long orig_addr,
                                           unsigned long len, unsigned long pgoff, unsigned long flags)
{
    if (pde->ops->proc_get_unmapped_area)
        return pde->ops->proc_get_unmapped_area(file, orig_addr, len, pgoff, flags);
    if (current->mm && current->mm->get_unmapped_area)
        return current->mm->get_unmapped_area(file, orig_addr, len, pgoff, flags);
    return orig_addr;
}

static unsigned long proc_reg_get_unmapped_area(file *file, unsigned long orig_addr, unsigned long len,
                                                unsigned long pgoff, unsigned long flags)
{
    proc_dir_entry *pde = PDE(file_inode(file));
    if (pde_is_permanent(pde))
        return pde_get_unmapped_area(pde, file, orig_addr, len, pgoff, flags);
    if (!use_pde(pde))
        return (unsigned long)-EIO;
    unsigned long rv = pde_get_unmapped_area(pde, file, orig_addr, len, pgoff, flags);
    unuse_pde(pde);
    return rv;
}

static int proc_reg_open(inode *inode, file *file)
{
    proc_dir_entry *pde = PDE(inode);
    // Decided from the flag, since ops of a removable entry must not be read until use_pde has
    // succeeded.
    if (!(pde->flags & pde_has_lseek))
        file->f_mode &= ~FMODE_LSEEK;

    if (pde_is_permanent(pde)) {
        if (pde->ops->proc_open)
            return pde->ops->proc_open(inode, file);
        return 0;
    }
    if (!use_pde(pde))
        return -ENOENT;

    pde_opener *pdeo = nullptr;
    // Only entries with a release callback need tracking. The node is allocated before proc_open,
    // as running out of memory afterwards would mean undoing a successful open.
    if (pde->ops->proc_release) {
        pdeo = (pde_opener *)kmem_cache_alloc(pde_opener_cache, GFP_KERNEL);
        if (!pdeo) {
            unuse_pde(pde);
            return -ENOMEM;
        }
    }
    int rv = 0;
    if (pde->ops->proc_open)
        rv = pde->ops->proc_open(inode, file);
    if (pdeo) {
        // A failed open gets no release, so its node is discarded. Adding happens before
        // unuse_pde: the rundown waits for that and so cannot miss the file.
        if (rv == 0) {
            pdeo->file = file;
            pdeo->closing = false;
            pdeo->c = nullptr;
            spin_lock(&pde->unload_lock);
            list_add(&pdeo->lh, &pde->openers);
            spin_unlock(&pde->unload_lock);
        } else {
            kmem_cache_free(pde_opener_cache, pdeo);
        }
    }
    unuse_pde(pde);
    return rv;
}

static int proc_reg_release(inode *inode, file *file)
{
    proc_dir_entry *pde = PDE(inode);
    if (pde_is_permanent(pde)) {
        if (pde->ops->proc_release)
            return pde->ops->proc_release(inode, file);
        return 0;
    }
    // No use_pde here: closing must work during removal too, and unload_lock with the closing flag
    // settles who releases.
    spin_lock(&pde->unload_lock);
    pde_opener *pdeo;
    list_for_each_entry(pdeo, &pde->openers, lh)
    {
        if (pdeo->file == file) {
            close_pdeo(pde, pdeo);
            return 0;
        }
    }
    // Not on the list: either the entry has no release callback or the rundown has already
    // released the file.
    spin_unlock(&pde->unload_lock);
    return 0;
}

// Four tables cover read_iter or read, each with or without compat_ioctl; proc_get_inode picks one
// by the entry's flags.
static const file_operations proc_iter_file_ops = {
    .llseek = proc_reg_llseek,
    .write = proc_reg_write,
    .read_iter = proc_reg_read_iter,
    .poll = proc_reg_poll,
    .ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

static const file_operations proc_reg_file_ops = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .ioctl = proc_reg_unlocked_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

static const file_operations proc_iter_file_ops_compat = {
    .llseek = proc_reg_llseek,
    .write = proc_reg_write,
    .read_iter = proc_reg_read_iter,
    .poll = proc_reg_poll,
    .ioctl = proc_reg_unlocked_ioctl,
    .compat_ioctl = proc_reg_compat_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};

static const file_operations proc_reg_file_ops_compat = {
    .llseek = proc_reg_llseek,
    .read = proc_reg_read,
    .write = proc_reg_write,
    .poll = proc_reg_poll,
    .ioctl = proc_reg_unlocked_ioctl,
    .compat_ioctl = proc_reg_compat_ioctl,
    .mmap = proc_reg_mmap,
    .open = proc_reg_open,
    .release = proc_reg_release,
    .get_unmapped_area = proc_reg_get_unmapped_area,
};
// FIXME: splice_read of the iterator tables comes with the splice transfer core.

// ---- links ----

static void proc_put_link(void *p) { unuse_pde((proc_dir_entry *)p); }

// The use count stays held while the VFS follows the link and is returned by proc_put_link through
// the delayed call, so removal waits until the walk is done with the target string.
const char *proc_get_link(dentry *dentry, inode *inode, delayed_call *done)
{
    proc_dir_entry *pde = PDE(inode);
    if (!use_pde(pde))
        return (const char *)ERR_PTR(-EINVAL);
    set_delayed_call(done, proc_put_link, pde);
    return (const char *)pde->data;
}

const inode_operations proc_link_inode_operations = {
    .get_link = proc_get_link,
};

// ---- making inodes ----

inode *proc_get_inode(super_block *sb, proc_dir_entry *de)
{
    // Takes over the caller's reference to de: it is dropped on failure and otherwise kept in the
    // inode until eviction.
    inode *inode = new_inode(sb);
    if (!inode) {
        pde_put(de);
        return nullptr;
    }
    inode->i_private = de->data;
    inode->i_ino = de->ino;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
    PROC_I(inode)->pde = de;
    if (S_ISDIR(de->mode) && !de->iops) {
        make_empty_dir_inode(inode);
        return inode;
    }
    if (de->mode) {
        inode->i_mode = de->mode;
        inode->i_uid = de->uid;
        inode->i_gid = de->gid;
    }
    if (de->size)
        inode->i_size = de->size;
    if (de->nlink)
        set_nlink(inode, de->nlink);

    // The table is chosen from the copied flags, not from ops, because lookup holds a reference
    // but no use count, and the code behind ops may already be gone.
    if (S_ISREG(inode->i_mode)) {
        inode->i_op = de->iops;
        if (de->flags & pde_has_read_iter)
            inode->i_fop = (de->flags & pde_has_compat_ioctl) ? &proc_iter_file_ops_compat : &proc_iter_file_ops;
        else
            inode->i_fop = (de->flags & pde_has_compat_ioctl) ? &proc_reg_file_ops_compat : &proc_reg_file_ops;
    } else if (S_ISDIR(inode->i_mode)) {
        inode->i_op = de->iops;
        inode->i_fop = de->dir_ops;
    } else if (S_ISLNK(inode->i_mode)) {
        inode->i_op = de->iops;
        inode->i_fop = nullptr;
    } else {
        BUG();
    }
    return inode;
}

void proc_invalidate_siblings_dcache(hlist_head *inodes, spinlock_t *lock)
{
    super_block *old_sb = nullptr;
    for (;;) {
        spin_lock(lock);
        hlist_node *node = inodes->first;
        if (!node) {
            spin_unlock(lock);
            break;
        }
        proc_inode *ei = hlist_entry(node, proc_inode, sibling_link);
        hlist_del_init_rcu(&ei->sibling_link);
        spin_unlock(lock);

        super_block *sb = ei->vfs_inode.i_sb;
        if (sb != old_sb) {
            if (old_sb)
                deactivate_super(old_sb);
            old_sb = nullptr;
            int active = atomic_read(&sb->s_active);
            // Raises s_active only while it is nonzero: 2 becomes 3, but 0 means the mount is
            // being torn down and must not be revived. A failed exchange reloads active, so the
            // test is repeated on the new value.
            do {
                if (!active)
                    break;
            } while (!atomic_try_cmpxchg(&sb->s_active, &active, active + 1));
            if (!active)
                continue; // shutting down

            old_sb = sb;
        }
        inode *inode = igrab(&ei->vfs_inode);
        if (!inode)
            continue;
        // A directory has at most one alias; other inodes may have several, so those are looked up
        // until none is left.
        if (S_ISDIR(inode->i_mode)) {
            dentry *dir = d_find_alias(inode);
            if (dir) {
                d_invalidate(dir);
                dput(dir);
            }
        } else {
            dentry *dentry;
            while ((dentry = d_find_alias(inode))) {
                d_invalidate(dentry);
                dput(dentry);
            }
        }
        iput(inode);
    }
    if (old_sb)
        deactivate_super(old_sb);
}

void proc_init_caches(void)
{
    proc_init_inode_caches();
}
