// The VFS side of kernfs directories: lookup, dentry revalidation, listing
// in hash order with a cursor that survives changes, and the mkdir, rmdir
// and rename hooks of hierarchies that offer them.
//
// Locking: lookup, revalidation and listing take the read side of the
// root's kernfs_rwsem (listing drops it around every emitted entry); the
// hooks run under active references instead.
#include "kernfs-internal.h"
#include <ovrel/errno.h>
#include <ovrel/libfs.h>
#include <ovrel/file.h>
#include <ovrel/namei.h>
#include <ovrel/string.h>

// Ties kernfs nodes to the VFS's view of a directory. Lookup turns a name into a node and its
// inode and stamps the dentry with the parent's rev; revalidation later checks that stamp, or the
// node itself, to decide whether the cached dentry still holds. Listing walks the children by hash
// and parks its place in ctx->pos plus a referenced node in file->private_data, which the next
// call or the release gives back. The mkdir, rmdir and rename hooks hand the work to the
// hierarchy's own callbacks.
static const void *kernfs_dir_ns(kernfs_node *parent, super_block *sb)
{
    return kernfs_ns_enabled(parent) ? kernfs_info(sb)->ns : nullptr;
}

static dentry *kernfs_iop_lookup(inode *dir, dentry *dentry, unsigned int flags)
{
    kernfs_node *parent = (kernfs_node *)dir->i_private;
    rw_semaphore *sem = kernfs_rwsem_of(parent);
    inode *inode = nullptr;
    down_read(sem);
    const void *ns = kernfs_dir_ns(parent, dir->i_sb);
    kernfs_node *kn = kernfs_find_ns(parent, (const char *)dentry->d_name.name, ns);
    if (kn) {
        // an inactive node is neither shown nor remembered as missing
        if (!kernfs_active(kn)) {
            up_read(sem);
            return nullptr;
        }
        inode = kernfs_get_inode(dir->i_sb, kn);
        if (!inode) {
            up_read(sem);
            return (struct dentry *)ERR_PTR(-ENOMEM);
        }
    }
    // Taken under the same hold of the rwsem as the search, so the stamp describes exactly the
    // children searched. If the search misses at rev 7 and a child is then linked, the stamp stays
    // 7 and revalidation sees the mismatch; stamped after unlocking, it could carry the new rev
    // and hide the child.
    dentry->d_time = parent->dir.rev;
    up_read(sem);
    // With a null inode this leaves a negative dentry, which kernfs_dop_revalidate later judges by
    // d_time alone.
    return d_splice_alias(inode, dentry);
}

// Returns 1 to keep the dentry and 0 to make the VFS look the name up again. A negative dentry has
// no node to ask, so the parent's rev vouches for it; a positive one must still match its node in
// activity, parent, name and namespace.
static int kernfs_dop_revalidate(dentry *dentry, unsigned int flags) __no_thread_safety_analysis // d_lock around the parent read
{
    // The rwsem below can sleep, which RCU path walk forbids; -ECHILD makes the VFS retry with
    // references held.
    if (flags & LOOKUP_RCU)
        return -ECHILD;
    if (d_really_is_negative(dentry)) {
        // d_lock keeps d_parent from changing while the parent's node is read through it.
        spin_lock(&dentry->d_lock);
        struct dentry *d_parent = dentry->d_parent;
        kernfs_node *parent = d_really_is_negative(d_parent) ? nullptr : kernfs_dentry_node(d_parent);
        spin_unlock(&dentry->d_lock);
        if (!parent)
            return 1;
        rw_semaphore *sem = kernfs_rwsem_of(parent);
        down_read(sem);
        // a child linked or unlinked since the lookup may be this name
        int valid = dentry->d_time == parent->dir.rev;
        up_read(sem);
        return valid;
    }
    kernfs_node *kn = kernfs_dentry_node(dentry);
    rw_semaphore *sem = kernfs_rwsem_of(kn);
    down_read(sem);
    int valid = 0;
    if (!kernfs_active(kn))
        goto out;
    if (kernfs_dentry_node(dentry->d_parent) != kn->parent)
        goto out;
    // Lengths are compared first, so memcmp stays within both names: "cpu" against "cpuset"
    // already fails at 3 != 6.
    if (dentry->d_name.len != strlen(kn->name) ||
        memcmp(dentry->d_name.name, kn->name, dentry->d_name.len) != 0)
        goto out;
    if (kn->parent && kernfs_ns_enabled(kn->parent) && kernfs_info(dentry->d_sb)->ns != kn->ns)
        goto out;
    valid = 1;
out:
    up_read(sem);
    return valid;
}

const dentry_operations kernfs_dops = {
    .d_revalidate = kernfs_dop_revalidate,
};

// ---- listing ------------------------------------------------------------------------------

static int kernfs_dir_fop_release(inode *inode, file *filp)
{
    // A listing that stopped midway leaves its cursor's reference here. After a finished listing
    // the pointer is null, so kernfs_put has to accept null.
    kernfs_put((kernfs_node *)filp->private_data);
    return 0;
}

// The cursor for position hash: the saved node when it still stands there,
// else the first node at or after the position.
static kernfs_node *kernfs_dir_pos(const void *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos)
{
    // Uses up the reference that kernfs_fop_readdir took on the cursor. Validity is worked out
    // before the put, because the put may free the node.
    if (pos) {
        bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
        kernfs_put(pos);
        if (!valid)
            pos = nullptr;
    }
    // Positions 0 and 1 belong to the dot entries and KERNFS_POS_END marks a finished listing, so
    // with no valid cursor these give null without a search.
    if (!pos && hash > 1 && hash < KERNFS_POS_END) {
        rb_node *node = parent->dir.children.rb_node;
        while (node) {
            pos = rb_entry(node, kernfs_node, rb);
            if ((unsigned long)hash < pos->hash)
                node = node->rb_left;
            else if ((unsigned long)hash > pos->hash)
                node = node->rb_right;
            else
                break;
        }
    }
    // skip over entries that are inactive or belong to another namespace
    while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
        rb_node *node = rb_next(&pos->rb);
        pos = node ? rb_entry(node, kernfs_node, rb) : nullptr;
    }
    return pos;
}

// Steps past the entry just emitted. The rwsem was dropped meanwhile, so kernfs_dir_pos has to
// settle the cursor again before rb_next may follow its links.
static kernfs_node *kernfs_dir_next_pos(const void *ns, kernfs_node *parent, loff_t ino, kernfs_node *pos)
{
    pos = kernfs_dir_pos(ns, parent, ino, pos);
    if (pos) {
        do {
            rb_node *node = rb_next(&pos->rb);
            pos = node ? rb_entry(node, kernfs_node, rb) : nullptr;
        } while (pos && (!kernfs_active(pos) || pos->ns != ns));
    }
    return pos;
}

// The position is 0 and 1 for the dot entries, then the hash of the current child. A full buffer
// also returns 0: position and cursor stay on the entry that did not fit, and the next call emits
// it first.
static int kernfs_fop_readdir(file *file, dir_context *ctx) __no_thread_safety_analysis // d_lock around the parent read
{
    dentry *dentry = file->f_path.dentry;
    kernfs_node *parent = kernfs_dentry_node(dentry);
    kernfs_node *pos = (kernfs_node *)file->private_data;
    rw_semaphore *sem = kernfs_rwsem_of(parent);

    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, d_inode(dentry)->i_ino, DT_DIR))
            return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        spin_lock(&dentry->d_lock);
        u64 ino = d_inode(dentry->d_parent)->i_ino;
        spin_unlock(&dentry->d_lock);
        if (!dir_emit(ctx, "..", 2, ino, DT_DIR))
            return 0;
        ctx->pos = 2;
    }
    down_read(sem);
    const void *ns = kernfs_dir_ns(parent, dentry->d_sb);
    for (pos = kernfs_dir_pos(ns, parent, ctx->pos, pos); pos;
         pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
        const char *name = pos->name;
        // The file type sits in the top four mode bits and matches the DT_ values: a directory,
        // 0040000, gives 4 (DT_DIR), and a regular file, 0100000, gives 8 (DT_REG).
        unsigned int type = (pos->mode >> 12) & 15;
        int len = (int)strlen(name);
        u64 ino = kernfs_ino(pos);
        ctx->pos = pos->hash;
        file->private_data = pos;
        // Keeps the node allocated while the lock is dropped, and between calls if the listing
        // stops here. kernfs_dir_pos or the release puts it.
        kernfs_get(pos);
        up_read(sem);
        if (!dir_emit(ctx, name, len, ino, type))
            return 0;
        down_read(sem);
    }
    up_read(sem);
    // The last kernfs_dir_pos call already put the cursor; a pointer left here would be put a
    // second time at release.
    file->private_data = nullptr;
    ctx->pos = KERNFS_POS_END;
    return 0;
}

// ---- hooks of hierarchies -----------------------------------------------------------------

static int kernfs_iop_mkdir(user_namespace *mnt_userns, inode *dir, dentry *dentry, umode_t mode)
{
    kernfs_node *parent = (kernfs_node *)dir->i_private;
    kernfs_syscall_ops *scops = kernfs_root_of(parent)->syscall_ops;
    if (!scops || !scops->mkdir)
        return -EPERM;
    // The active reference holds off the parent's removal until the callback has returned; a
    // parent already going away gives -ENODEV.
    if (!kernfs_get_active(parent))
        return -ENODEV;
    int ret = scops->mkdir(parent, (const char *)dentry->d_name.name, mode);
    kernfs_put_active(parent);
    return ret;
}

static int kernfs_iop_rmdir(inode *dir, dentry *dentry)
{
    kernfs_node *kn = kernfs_dentry_node(dentry);
    kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
    if (!scops || !scops->rmdir)
        return -EPERM;
    // Unlike in mkdir, the reference is on the node that is to go, not on its parent.
    if (!kernfs_get_active(kn))
        return -ENODEV;
    int ret = scops->rmdir(kn);
    kernfs_put_active(kn);
    return ret;
}

static int kernfs_iop_rename(user_namespace *mnt_userns, inode *old_dir, dentry *old_dentry,
                             inode *new_dir, dentry *new_dentry, unsigned int flags)
{
    kernfs_node *kn = kernfs_dentry_node(old_dentry);
    kernfs_node *new_parent = (kernfs_node *)new_dir->i_private;
    kernfs_syscall_ops *scops = kernfs_root_of(kn)->syscall_ops;
    // No flag is supported, so an exchange or no-replace request is refused instead of being
    // carried out as a plain rename.
    if (flags)
        return -EINVAL;
    if (!scops || !scops->rename)
        return -EPERM;
    if (!kernfs_get_active(kn))
        return -ENODEV;
    // Both nodes must stay active across the callback; if the second cannot be had, the first is
    // given back.
    if (!kernfs_get_active(new_parent)) {
        kernfs_put_active(kn);
        return -ENODEV;
    }
    int ret = scops->rename(kn, new_parent, (const char *)new_dentry->d_name.name);
    kernfs_put_active(new_parent);
    kernfs_put_active(kn);
    return ret;
}

// There is no create or unlink hook, so plain files cannot be made or deleted through the VFS.
const inode_operations kernfs_dir_iops = {
    .lookup = kernfs_iop_lookup,
    .permission = kernfs_iop_permission,
    .mkdir = kernfs_iop_mkdir,
    .rmdir = kernfs_iop_rmdir,
    .rename = kernfs_iop_rename,
    .setattr = kernfs_iop_setattr,
    .getattr = kernfs_iop_getattr,
    .listxattr = kernfs_iop_listxattr,
};

const file_operations kernfs_dir_fops = {
    .llseek = generic_file_llseek,
    .read = generic_read_dir,
    .iterate_shared = kernfs_fop_readdir,
    .release = kernfs_dir_fop_release,
};
