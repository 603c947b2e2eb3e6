// kernfs super blocks: one per hierarchy and namespace tag, found or made
// by the owners' get_tree, with their operations and the dentry of a node.
//
// Locking: a root's supers list changes under the write side of its
// kernfs_rwsem.
#include "kernfs-internal.h"
#include <ovrel/slab.h>
#include <ovrel/errno.h>
#include <ovrel/libfs.h>
#include <ovrel/fs_context.h>
#include <ovrel/namei.h>
#include <ovrel/seq_file.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>
#include "../mount.h" // SB_I_NOEXEC

// Finds or makes the super block for a root and namespace tag, and tears it down. kernfs_get_tree
// hands sget_fc a fresh kernfs_super_info to match or install; a super block without s_root is
// new, so kernfs_fill_super fills it and it joins the root's supers list. The info then belongs to
// the super block until kernfs_kill_sb unlinks and frees it; if an existing one matched, it stays
// with the context for kernfs_free_fs_context. kernfs_node_dentry walks from a super block's root
// dentry to that of a node.
static int kernfs_sop_show_options(seq_file *sf, dentry *dentry)
{
    kernfs_root *root = kernfs_root_of(kernfs_dentry_node(dentry));
    kernfs_syscall_ops *scops = root->syscall_ops;
    if (scops && scops->show_options)
        return scops->show_options(sf, root);
    return 0;
}

static int kernfs_sop_show_path(seq_file *sf, dentry *dentry)
{
    kernfs_node *node = kernfs_dentry_node(dentry);
    kernfs_root *root = kernfs_root_of(node);
    kernfs_syscall_ops *scops = root->syscall_ops;
    if (scops && scops->show_path)
        return scops->show_path(sf, node, root);
    seq_dentry(sf, dentry, " \t\n\\");
    return 0;
}

const super_operations kernfs_sops = {
    .drop_inode = generic_delete_inode,
    .evict_inode = kernfs_evict_inode,
    .statfs = simple_statfs,
    .show_options = kernfs_sop_show_options,
    .show_path = kernfs_sop_show_path,
};

// Comparing s_op tells a kernfs super block from others before s_fs_info is read as a
// kernfs_super_info; the answer is null for the rest.
kernfs_root *kernfs_root_from_sb(super_block *sb)
{
    if (sb->s_op == &kernfs_sops)
        return kernfs_info(sb)->root;
    return nullptr;
}

const void *kernfs_super_ns(super_block *sb) { return kernfs_info(sb)->ns; }

// The child of parent on the way from parent down to kn.
static kernfs_node *find_next_ancestor(kernfs_node *child, kernfs_node *parent)
{
    if (child == parent)
        return nullptr;
    // Null when parent is not above child. With a null parent the climb ends at the root node.
    while (child->parent != parent) {
        if (!child->parent)
            return nullptr;
        child = child->parent;
    }
    return child;
}

dentry *kernfs_node_dentry(kernfs_node *kn, super_block *sb)
{
    dentry *d = dget(sb->s_root);
    // a root node
    if (!kn->parent)
        return d;
    kernfs_node *knparent = find_next_ancestor(kn, nullptr);
    if (WARN_ON(!knparent)) {
        dput(d);
        return (dentry *)ERR_PTR(-EINVAL);
    }
    // Goes down one name a turn: for a/b under the root, knparent is the root, then a, then b, and
    // d follows it. The upper dentry's reference is dropped after each lookup, failed or not, so
    // the caller gets one reference or an error pointer.
    do {
        if (kn == knparent)
            return d;
        kernfs_node *kntmp = find_next_ancestor(kn, knparent);
        if (WARN_ON(!kntmp)) {
            dput(d);
            return (dentry *)ERR_PTR(-EINVAL);
        }
        dentry *dtmp = lookup_positive_unlocked(kntmp->name, d, (int)strlen(kntmp->name));
        dput(d);
        if (IS_ERR(dtmp))
            return dtmp;
        knparent = kntmp;
        d = dtmp;
    } while (true);
}

static int kernfs_fill_super(super_block *sb, kernfs_fs_context *kfc)
{
    kernfs_super_info *info = kernfs_info(sb);
    info->sb = sb;
    // executables never run from here and device nodes are not honoured
    sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
    sb->s_blocksize = 4096;
    sb->s_blocksize_bits = 12;
    sb->s_magic = kfc->magic;
    sb->s_op = &kernfs_sops;
    sb->s_xattr = kernfs_xattr_handlers;
    // FIXME: file handles (KERNFS_ROOT_SUPPORT_EXPORTOP) come with the export operations
    sb->s_time_gran = 1;
    // cheap to recreate
    sb->s_shrink.seeks = 0;

    rw_semaphore *sem = &info->root->kernfs_rwsem;
    down_read(sem);
    inode *inode = kernfs_get_inode(sb, info->root->kn);
    up_read(sem);
    if (!inode) {
        pr_debug("kernfs: could not get root inode\n");
        return -ENOMEM;
    }
    // d_make_root drops the inode itself on failure, so no iput is needed here.
    dentry *root = d_make_root(inode);
    if (!root) {
        pr_debug("%s: could not get root dentry!\n", __func__);
        return -ENOMEM;
    }
    sb->s_root = root;
    sb->s_d_op = &kernfs_dops;
    return 0;
}

static int kernfs_test_super(super_block *sb, fs_context *fc)
{
    kernfs_super_info *sb_info = kernfs_info(sb);
    kernfs_super_info *info = (kernfs_super_info *)fc->s_fs_info;
    // Both must match: one root mounted under two tags gets two super blocks.
    return sb_info->root == info->root && sb_info->ns == info->ns;
}

static int kernfs_set_super(super_block *sb, fs_context *fc)
{
    kernfs_fs_context *kfc = (kernfs_fs_context *)fc->fs_private;
    // the tag's reference now belongs to the super block
    kfc->ns_tag = nullptr;
    return set_anon_super_fc(sb, fc);
}

int kernfs_get_tree(fs_context *fc) __no_thread_safety_analysis // sget_fc answers the super block write-locked
{
    kernfs_fs_context *kfc = (kernfs_fs_context *)fc->fs_private;
    kernfs_super_info *info = (kernfs_super_info *)kzalloc(sizeof(*info), GFP_KERNEL);
    if (!info)
        return -ENOMEM;
    info->root = kfc->root;
    info->ns = kfc->ns_tag;
    // Linked to itself, the node can be taken off by list_del in kernfs_kill_sb even if
    // kernfs_fill_super failed before list_add.
    INIT_LIST_HEAD(&info->node);
    fc->s_fs_info = info;
    super_block *sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
    if (IS_ERR(sb))
        return (int)PTR_ERR(sb);
    // A super block matched by kernfs_test_super already has its root dentry and its own info, so
    // the setup is skipped.
    if (!sb->s_root) {
        kfc->new_sb_created = true;
        int error = kernfs_fill_super(sb, kfc);
        if (error) {
            deactivate_locked_super(sb);
            return error;
        }
        sb->s_flags |= SB_ACTIVE;
        rw_semaphore *sem = &info->root->kernfs_rwsem;
        down_write(sem);
        list_add(&info->node, &info->root->supers);
        up_write(sem);
    }
    fc->root = dget(sb->s_root);
    return 0;
}

void kernfs_free_fs_context(fs_context *fc)
{
    // not consumed by a new super block
    kfree(fc->s_fs_info);
    fc->s_fs_info = nullptr;
}

void kernfs_kill_sb(super_block *sb)
{
    kernfs_super_info *info = kernfs_info(sb);
    kernfs_root *root = info->root;
    down_write(&root->kernfs_rwsem);
    // Off the list first, so a walk of supers under kernfs_rwsem cannot meet a super block being
    // torn down.
    list_del(&info->node);
    up_write(&root->kernfs_rwsem);
    kill_anon_super(sb);
    // Freed last: until kill_anon_super is done, kernfs_test_super may still read it through
    // s_fs_info.
    kfree(info);
}
