// The /proc/sys directory of every proc mount: inodes and dentries for the
// sysctl tree's directories, files and links, lookup and listing, the
// permission rules, reads and writes through each entry's handler, poll
// notification, and the dentry rules that make entries vanish with their
// table. Every operation holds its header in use while it runs, so that
// unregistration waits for it.
#include "internal.h"

#include <ovrel/bug.h>
#include <ovrel/cred.h>
#include <ovrel/dcache.h>
#include <ovrel/err.h>
#include <ovrel/errno.h>
#include <ovrel/file.h>
#include <ovrel/fs_masks.h>
#include <ovrel/libfs.h>
#include <ovrel/namei.h>
#include <ovrel/poll.h>
#include <ovrel/printk.h>
#include <ovrel/rculist.h>
#include <ovrel/slab.h>
#include <ovrel/stat.h>
#include <ovrel/string.h>
#include <ovrel/stringhash.h>
#include <ovrel/sysctl.h>
#include <ovrel/uio.h>
#include <ovrel/wait.h>

// The tables are defined at the end; internal linkage through the namespace.
namespace {
extern const inode_operations proc_sys_inode_operations;
extern const file_operations proc_sys_file_operations;
extern const inode_operations proc_sys_dir_operations;
extern const file_operations proc_sys_dir_file_operations;
extern const dentry_operations proc_sys_dentry_operations;
} // namespace

// Requests of this size or more are refused before any allocation.
#define PROC_SYS_MAX_REQUEST (4UL << 20)

// The count itself is packed into the pointer, not an address, so private_data can hold it with
// nothing to allocate or free and nobody may dereference it.
static void *proc_sys_poll_event(ctl_table_poll *poll) { return (void *)(unsigned long)atomic_read(&poll->event); }

void proc_sys_poll_notify(ctl_table_poll *poll)
{
    if (!poll)
        return;
    // The count goes up before the wake-up: a poller woken first could compare against the old
    // count, see no change and go back to sleep.
    atomic_inc(&poll->event);
    wake_up_interruptible(&poll->wait);
}

// Returns an inode or an ERR_PTR, never null, so callers test with IS_ERR alone. Links have to be
// resolved before this call, because any mode that is not a directory gets S_IFREG added.
static inode *proc_sys_make_inode(super_block *sb, ctl_table_header *head, ctl_table *table)
{
    ctl_table_root *root = head->root;
    inode *inode = new_inode(sb);
    if (!inode)
        return (struct inode *)ERR_PTR(-ENOMEM);
    inode->i_ino = get_next_ino();
    proc_inode *ei = PROC_I(inode);

    // The unregistering test and the insertion into head->inodes form one step under sysctl_lock.
    // With the lock dropped in between, a header could begin to unregister and still gain an
    // inode.
    spin_lock(&sysctl_lock);
    if (unlikely(head->unregistering)) {
        spin_unlock(&sysctl_lock);
        iput(inode);
        return (struct inode *)ERR_PTR(-ENOENT);
    }
    ei->sysctl_header = head;
    ei->sysctl_entry = table;
    hlist_add_head_rcu(&ei->sibling_link, &head->inodes);
    // Each inode owns one count on its header, given back in proc_sys_evict_inode, so the header's
    // memory outlasts the inodes that name it.
    head->count++;
    spin_unlock(&sysctl_lock);

    inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
    inode->i_mode = table->mode;
    if (!S_ISDIR(table->mode)) {
        // A file's table mode carries permission bits only, so the type is added here: 0644
        // becomes 0100644.
        inode->i_mode |= S_IFREG;
        inode->i_op = &proc_sys_inode_operations;
        inode->i_fop = &proc_sys_file_operations;
    } else {
        inode->i_op = &proc_sys_dir_operations;
        inode->i_fop = &proc_sys_dir_file_operations;
        // Has to follow the two assignments above, since it puts libfs's own empty-directory
        // operations in their place.
        if (sysctl_is_empty_dir(head))
            make_empty_dir_inode(inode);
    }
    if (root->set_ownership) {
        root->set_ownership(head, table, &inode->i_uid, &inode->i_gid);
    } else {
        inode->i_uid = GLOBAL_ROOT_UID;
        inode->i_gid = GLOBAL_ROOT_GID;
    }
    return inode;
}

// Undoes the link and the count taken in proc_sys_make_inode. Whoever drops the last count frees
// the header, but through kfree_rcu, because proc_sys_compare may still be reading it without the
// lock.
void proc_sys_evict_inode(struct inode *inode, ctl_table_header *head)
{
    spin_lock(&sysctl_lock);
    hlist_del_init_rcu(&PROC_I(inode)->sibling_link);
    if (!--head->count)
        kfree_rcu(head, rcu);
    spin_unlock(&sysctl_lock);
}

// The header of an inode in use; the top directory uses the main set's.
static ctl_table_header *grab_header(inode *inode)
{
    ctl_table_header *head = PROC_I(inode)->sysctl_header;
    if (!head)
        head = &sysctl_table_root.default_set.dir.header;
    // The result may be an ERR_PTR; a good one must be given back with sysctl_head_finish on every
    // path out of the caller.
    return sysctl_head_grab(head);
}

// ---- access checks ----

// Owner bits for the superuser, group bits for group 0, other bits else;
// capabilities give no extra access.
static int test_perm(int mode, int op)
{
    if (uid_eq(current_euid(), GLOBAL_ROOT_UID))
        mode >>= 6;
    else if (in_egroup_p(GLOBAL_ROOT_GID))
        mode >>= 3;
    // Access passes when no requested bit is missing from the low three mode bits. With mode 0644
    // and MAY_WRITE (2), the superuser's shifted bits are 6 and nothing is missing; for other
    // users they are 4, so 2 is left over and the answer is -EACCES. Bits of op outside read,
    // write and execute are ignored.
    if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
        return 0;
    return -EACCES;
}

static int sysctl_perm(ctl_table_header *head, ctl_table *table, int op)
{
    ctl_table_root *root = head->root;
    // A root's hook supplies a mode, not a verdict: what it returns still goes through test_perm
    // like the table's own.
    int mode = root->permissions ? root->permissions(head, table) : table->mode;
    return test_perm(mode, op);
}

static int proc_sys_permission(user_namespace *mnt_userns, inode *inode, int mask)
{
    // executing a sysctl file makes no sense
    if ((mask & MAY_EXEC) && S_ISREG(inode->i_mode))
        return -EACCES;
    ctl_table_header *head = grab_header(inode);
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    ctl_table *table = PROC_I(inode)->sysctl_entry;
    int error;
    if (!table) // the top directory
        error = (mask & MAY_WRITE) ? -EACCES : 0;
    else
        error = sysctl_perm(head, table, mask & ~MAY_NOT_BLOCK);
    sysctl_head_finish(head);
    return error;
}

static int proc_sys_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *attr)
{
    inode *inode = d_inode(dentry);
    // Mode and owner come from the table and its root, so changing them on the inode is refused.
    // Other changes must go through: a shell's ">" truncates on open and arrives here with
    // ATTR_SIZE, which setattr_copy does not store.
    if (attr->ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID))
        return -EPERM;
    int error = setattr_prepare(&init_user_ns, dentry, attr);
    if (error)
        return error;
    setattr_copy(&init_user_ns, inode, attr);
    mark_inode_dirty(inode);
    return 0;
}

static int proc_sys_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                            unsigned int query_flags)
{
    inode *inode = d_inode(path->dentry);
    ctl_table_header *head = grab_header(inode);
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    ctl_table *table = PROC_I(inode)->sysctl_entry;
    generic_fillattr(&init_user_ns, inode, stat);
    // The inode's mode was copied when it was made and the table's may have changed since. The
    // type bits stay and the rest is taken afresh: inode 0100644 with table mode 0444 reports
    // 0100444.
    if (table)
        stat->mode = (stat->mode & S_IFMT) | table->mode;
    sysctl_head_finish(head);
    return 0;
}

// ---- reading and writing ----

static ssize_t proc_sys_call_handler(kiocb *iocb, iov_iter *iter, int write)
{
    inode *inode = file_inode(iocb->ki_filp);
    ctl_table_header *head = grab_header(inode);
    // Only the pointer is copied here; it must not be followed until the IS_ERR check below has
    // shown that the header is held.
    ctl_table *table = PROC_I(inode)->sysctl_entry;
    size_t count = iov_iter_count(iter);
    char *kbuf;
    ssize_t error;

    if (IS_ERR(head))
        return PTR_ERR(head);

    // the mode may have changed since open: check again on every call
    error = -EPERM;
    // The -EACCES from sysctl_perm is not passed on; a refused read or write reports -EPERM.
    if (sysctl_perm(head, table, write ? MAY_WRITE : MAY_READ))
        goto out;
    error = -EINVAL;
    if (!table->proc_handler)
        goto out;
    error = -ENOMEM;
    // A count of 4194304 is refused, while 4194303 still passes and needs exactly 4194304 bytes
    // with the terminator.
    if (count >= PROC_SYS_MAX_REQUEST)
        goto out;
    // Zeroed, so a read cannot hand stale kernel memory to user space if the handler fills less
    // than it reports. The extra byte leaves room for the terminator.
    kbuf = (char *)kvzalloc(count + 1, GFP_KERNEL);
    if (!kbuf)
        goto out;
    if (write) {
        error = -EFAULT;
        if (!copy_from_iter_full(kbuf, count, iter))
            goto out_free_buf;
        kbuf[count] = '\0';
    }
    // FIXME: control-group programs on sysctl access come with the BPF subsystem.
    error = table->proc_handler(table, write, kbuf, &count, &iocb->ki_pos);
    // The handler answers 0 or an error and reports the bytes it handled through count, which may
    // differ from the size requested; that count becomes the return value, and 0 tells a reader it
    // is at the end of the file.
    if (error)
        goto out_free_buf;
    error = -EFAULT;
    if (!write && copy_to_iter(kbuf, count, iter) < count)
        goto out_free_buf;
    error = (ssize_t)count;
out_free_buf:
    kvfree(kbuf);
out:
    sysctl_head_finish(head);
    return error;
}

static ssize_t proc_sys_read(kiocb *iocb, iov_iter *iter) { return proc_sys_call_handler(iocb, iter, 0); }

static ssize_t proc_sys_write(kiocb *iocb, iov_iter *iter) { return proc_sys_call_handler(iocb, iter, 1); }

static int proc_sys_open(inode *inode, file *filp)
{
    ctl_table_header *head = grab_header(inode);
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    ctl_table *table = PROC_I(inode)->sysctl_entry;
    // Remembers the count as of open, so poll reports only notifications that come later.
    if (table->poll)
        filp->private_data = proc_sys_poll_event(table->poll);
    sysctl_head_finish(head);
    return 0;
}

static __poll_t proc_sys_poll(file *filp, poll_table *wait)
{
    inode *inode = file_inode(filp);
    ctl_table_header *head = grab_header(inode);
    __poll_t ret = DEFAULT_POLLMASK;
    // Poll has no way to return an errno, so a header that cannot be held shows up as error and
    // hang-up.
    if (IS_ERR(head))
        return EPOLLERR | EPOLLHUP;
    ctl_table *table = PROC_I(inode)->sysctl_entry;
    if (table->proc_handler && table->poll) {
        unsigned long event = (unsigned long)filp->private_data;
        // The wait queue is joined before the count is read, so a notification landing between the
        // two steps still wakes the caller. For a file opened at count 3, a notification makes it
        // 4; this poll reports the change and stores 4, and the next one is quiet until count 5.
        poll_wait(filp, &table->poll->wait, wait);
        if (event != (unsigned long)atomic_read(&table->poll->event)) {
            filp->private_data = proc_sys_poll_event(table->poll);
            ret = EPOLLIN | EPOLLRDNORM | EPOLLERR | EPOLLPRI;
        }
    }
    sysctl_head_finish(head);
    return ret;
}

// ---- lookup and listing ----

static dentry *proc_sys_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    ctl_table_header *head = grab_header(dir);
    ctl_table_header *h = nullptr;
    const qstr *name = &dentry->d_name;
    struct dentry *err;
    if (IS_ERR(head))
        return ERR_CAST<struct dentry>(head);
    ctl_dir *ctl_dir = container_of(head, struct ctl_dir, header);

    // On a match h holds the entry's own header in use, separately from the directory's head, so
    // both are released at the end.
    ctl_table *p = lookup_entry(&h, ctl_dir, (const char *)name->name, name->len);
    err = (struct dentry *)ERR_PTR(-ENOENT);
    if (!p)
        goto out;
    if (S_ISLNK(p->mode)) {
        // May replace both h and p with the entry the link stands for, so the inode below is built
        // from the target and never from the link.
        int ret = sysctl_follow_link(&h, &p);
        err = (struct dentry *)ERR_PTR(ret);
        if (ret)
            goto out;
    }
    {
        // Set before the dentry is spliced in, because from then on other tasks can find it and
        // need these compare and revalidate rules.
        d_set_d_op(dentry, &proc_sys_dentry_operations);
        inode *inode = proc_sys_make_inode(dir->i_sb, h ? h : head, p);
        err = ERR_CAST<struct dentry>(inode);
        if (IS_ERR(inode))
            goto out;
        // Null means the dentry passed in was used; otherwise the result is an existing alias to
        // use instead, or an ERR_PTR.
        err = d_splice_alias(inode, dentry);
    }
out:
    if (h)
        sysctl_head_finish(h);
    sysctl_head_finish(head);
    return err;
}

// Emits one entry with the inode number and type of its dentry, which is
// found in the cache or made on the spot.
static bool proc_sys_fill_cache(file *file, dir_context *ctx, ctl_table_header *head, ctl_table *table)
{
    dentry *dir = file->f_path.dentry;
    qstr qname;
    qname.name = (const unsigned char *)table->procname;
    qname.len = (u32)strlen(table->procname);
    // The dcache salts name hashes with the parent, so the hash must be made with dir or d_lookup
    // would miss cached entries.
    qname.hash = full_name_hash(dir, table->procname, qname.len);

    dentry *child = d_lookup(dir, &qname);
    if (!child) {
        wait_queue_head wq;
        init_waitqueue_head(&wq);
        // Another task may be looking up the same name; this then waits and returns that task's
        // dentry, which is no longer in lookup and needs no inode from here. The queue is on the
        // stack, so a dentry still in lookup must see d_lookup_done before this block is left.
        child = d_alloc_parallel(dir, &qname, &wq);
        if (IS_ERR(child))
            return false;
        if (d_in_lookup(child)) {
            d_set_d_op(child, &proc_sys_dentry_operations);
            inode *inode = proc_sys_make_inode(dir->d_sb, head, table);
            if (IS_ERR(inode)) {
                d_lookup_done(child);
                dput(child);
                return false;
            }
            dentry *res = d_splice_alias(inode, child);
            d_lookup_done(child);
            // An alias or an error came back in place of child, whose reference is dropped in both
            // cases.
            if (unlikely(res)) {
                dput(child);
                if (IS_ERR(res))
                    return false;
                child = res;
            }
        }
    }
    inode *inode = d_inode(child);
    if (!inode) {
        dput(child);
        return false;
    }
    // Number and type are copied out before dput, after which the dentry and inode may go away.
    // The shift turns mode bits into a directory entry type: 0100000 gives 8 (DT_REG), 0040000
    // gives 4 (DT_DIR).
    u64 ino = inode->i_ino;
    unsigned int type = inode->i_mode >> 12;
    dput(child);
    return dir_emit(ctx, table->procname, (int)qname.len, ino, type);
}

// A link is listed as the entry it stands for in the current task's set; one
// without a counterpart there is skipped.
static bool proc_sys_link_fill_cache(file *file, dir_context *ctx, ctl_table_header *head, ctl_table *table)
{
    // Takes a hold of its own, because sysctl_follow_link can put another header into head. The
    // finish below releases whichever one head then names, and the caller's hold on the original,
    // needed to step to the next entry, is untouched.
    head = sysctl_head_grab(head);
    if (IS_ERR(head))
        return false;
    bool ret = true;
    if (!sysctl_follow_link(&head, &table))
        ret = proc_sys_fill_cache(file, ctx, head, table);
    sysctl_head_finish(head);
    return ret;
}

static bool scan(ctl_table_header *head, ctl_table *table, loff_t *pos, file *file, dir_context *ctx)
{
    // pos numbers the entries on each pass and ctx->pos is the first one still to be emitted. With
    // ctx->pos at 4, entries 2 and 3 are passed over; entry 4 is emitted and moves ctx->pos to 5.
    // If it fails, ctx->pos stays at 4 and the next call tries it again.
    if ((*pos)++ < ctx->pos)
        return true;
    bool res;
    if (unlikely(S_ISLNK(table->mode)))
        res = proc_sys_link_fill_cache(file, ctx, head, table);
    else
        res = proc_sys_fill_cache(file, ctx, head, table);
    if (res)
        ctx->pos = *pos;
    return res;
}

static bool proc_sys_emit_dots(file *file, dir_context *ctx) __no_thread_safety_analysis // d_lock around the parent read
{
    dentry *dentry = file->f_path.dentry;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
            return false;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        // d_lock keeps d_parent steady while its inode number is read. It is released before
        // dir_emit, which may copy to user memory and sleep.
        spin_lock(&dentry->d_lock);
        u64 ino = d_inode(dentry->d_parent)->i_ino;
        spin_unlock(&dentry->d_lock);
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return false;
        ctx->pos = 2;
    }
    return true;
}

static int proc_sys_readdir(file *file, dir_context *ctx)
{
    ctl_table_header *head = grab_header(file_inode(file));
    if (IS_ERR(head))
        return (int)PTR_ERR(head);
    ctl_dir *ctl_dir = container_of(head, struct ctl_dir, header);
    if (proc_sys_emit_dots(file, ctx)) {
        ctl_table_header *h = nullptr;
        ctl_table *entry;
        // Positions 0 and 1 belong to "." and "..", so table entries start at 2.
        loff_t pos = 2;
        // The walk hands its hold from header to header and ends with h null and nothing held.
        // Only an early break leaves h in use, hence the extra finish there.
        for (first_entry(ctl_dir, &h, &entry); h; next_entry(&h, &entry)) {
            if (!scan(h, entry, &pos, file, ctx)) {
                sysctl_head_finish(h);
                break;
            }
        }
    }
    sysctl_head_finish(head);
    return 0;
}

// ---- dentries ----

static ctl_table_header *dentry_sysctl_header(const dentry *dentry)
{
    // Read without a lock, so the inode may be detached meanwhile; READ_ONCE makes the test and
    // the use see the same pointer. Callers must expect null.
    inode *inode = READ_ONCE(dentry->d_inode);
    return inode ? READ_ONCE(PROC_I(inode)->sysctl_header) : nullptr;
}

static int proc_sys_revalidate(dentry *dentry, unsigned int flags)
{
    // Asks the path walk to come back in its reference-taking mode, where the dentry is pinned.
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    ctl_table_header *head = dentry_sysctl_header(dentry);
    return head && !READ_ONCE(head->unregistering);
}

static int proc_sys_delete(const dentry *dentry)
{
    ctl_table_header *head = dentry_sysctl_header(dentry);
    // Returning 1 makes the dcache discard the dentry with its last reference instead of caching
    // it. A dentry without a header gets 0 here, though revalidation already treats it as stale.
    return head && READ_ONCE(head->unregistering) ? 1 : 0;
}

// Headers are freed only after an RCU grace period, so the one an inode
// names can be looked at here without sysctl_lock.
static int proc_sys_compare(const dentry *dentry, unsigned int len, const char *str, const qstr *name)
{
    // As with memcmp, 0 means a match and anything else a mismatch.
    if (name->len != len)
        return 1;
    if (memcmp(name->name, str, len))
        return 1;
    // a name still being looked up matches, so the lookup is waited for
    if (d_in_lookup(dentry))
        return 0;
    inode *inode = READ_ONCE(dentry->d_inode);
    if (!inode)
        return 1;
    ctl_table_header *head = READ_ONCE(PROC_I(inode)->sysctl_header);
    // A header that sysctl_is_seen rejects counts as a mismatch, so the dcache passes over this
    // dentry and a same-named one with a visible header can be found or made.
    return !head || !sysctl_is_seen(head);
}

// ---- operation tables ----

namespace {

extern const file_operations proc_sys_file_operations = {
    .llseek = default_llseek,
    .read_iter = proc_sys_read,
    .write_iter = proc_sys_write,
    .poll = proc_sys_poll,
    .open = proc_sys_open,
    // FIXME: splice_read/splice_write join once the generic splice helpers exist.
};

// Plain read() on a directory fails with -EISDIR through generic_read_dir; listing goes through
// iterate_shared.
extern const file_operations proc_sys_dir_file_operations = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = proc_sys_readdir,
};

extern const inode_operations proc_sys_inode_operations = {
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

extern const inode_operations proc_sys_dir_operations = {
    .lookup = proc_sys_lookup,
    .permission = proc_sys_permission,
    .setattr = proc_sys_setattr,
    .getattr = proc_sys_getattr,
};

// Attached to each dentry by both proc_sys_lookup and proc_sys_fill_cache; a new place that
// creates dentries has to do the same, or they would outlive their table in the cache.
extern const dentry_operations proc_sys_dentry_operations = {
    .d_revalidate = proc_sys_revalidate,
    .d_compare = proc_sys_compare,
    .d_delete = proc_sys_delete,
};

} // namespace

// ---- boot ----

int __init proc_sys_init(void)
{
    proc_dir_entry *proc_sys_root = proc_mkdir("sys", nullptr);
    if (!proc_sys_root)
        return -ENOMEM;
    // Replaces the operations proc_mkdir gave the entry, so that "sys" is served from the sysctl
    // tree. It has no table entry of its own, which is why grab_header and proc_sys_permission
    // cater for a null header and table.
    proc_sys_root->iops = &proc_sys_dir_operations;
    proc_sys_root->dir_ops = &proc_sys_dir_file_operations;
    proc_sys_root->nlink = 0;
    return sysctl_init_bases();
}
