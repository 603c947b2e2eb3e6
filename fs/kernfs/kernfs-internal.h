#pragma once
// Records and helpers shared by the kernfs files.
//
// Locking: a root's kernfs_rwsem (tree shape, activation) is taken before
// kernfs_rename_lock and kernfs_idr_lock (both innermost spin locks); the
// open-file mutex of a node is taken on its own; an opening's mutex is
// taken before the node's active reference.
#include <ovrel/kernfs.h>
#include <ovrel/spinlock.h>
#include <ovrel/time.h>
#include <ovrel/xattr.h>
#include <ovrel/rcupdate.h>
#include <ovrel/fs.h>
#include <ovrel/dcache.h>
#include <ovrel/fs_super.h>
#include "kernfs_rules.h"

// The attribute record of a node, made on the first change.
struct kernfs_iattrs {
    kuid_t ia_uid;
    kgid_t ia_gid;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
    simple_xattr_store xattrs;
    atomic_t nr_user_xattrs;
    atomic_t user_xattr_size;
};

// The private record of a kernfs super block.
struct kernfs_super_info {
    super_block *sb;
    kernfs_root *root;
    const void *ns;
    list_head node; // in root->supers
};

// The openings of one file node.
struct kernfs_open_node {
    rcu_head rcu_head;
    atomic_t event;
    wait_queue_head_t poll;
    list_head files;
    unsigned int nr_mmapped;
    unsigned int nr_to_release;
};

static inline kernfs_super_info *kernfs_info(super_block *sb) { return (kernfs_super_info *)sb->s_fs_info; }
// The node behind a positive dentry of a kernfs super block.
static inline kernfs_node *kernfs_dentry_node(dentry *dentry)
{
    if (d_really_is_negative(dentry))
        return nullptr;
    return (kernfs_node *)d_inode(dentry)->i_private;
}
static inline bool kernfs_active(kernfs_node *kn) { return atomic_read(&kn->active) >= 0; }
static inline rw_semaphore *kernfs_rwsem_of(kernfs_node *kn) { return &kernfs_root_of(kn)->kernfs_rwsem; }

extern spinlock_t kernfs_rename_lock;
extern kmem_cache *kernfs_node_cache;
extern kmem_cache *kernfs_iattrs_cache;

// dir.cpp
kernfs_node *__kernfs_new_node(kernfs_root *root, kernfs_node *parent, const char *name, umode_t mode,
                               kuid_t uid, kgid_t gid, unsigned flags);
kernfs_node *kernfs_find_ns(kernfs_node *parent, const char *name, const void *ns);
kernfs_node *kernfs_leftmost_child(kernfs_node *kn);
extern const dentry_operations kernfs_dops;
extern const file_operations kernfs_dir_fops;
extern const inode_operations kernfs_dir_iops;

// inode.cpp
kernfs_iattrs *kernfs_iattrs_get(kernfs_node *kn); // creating it; null on allocation failure
int __kernfs_setattr(kernfs_node *kn, const iattr *iattr);
void kernfs_evict_inode(inode *inode);
int kernfs_iop_permission(user_namespace *mnt_userns, inode *inode, int mask);
int kernfs_iop_setattr(user_namespace *mnt_userns, dentry *dentry, iattr *iattr);
int kernfs_iop_getattr(user_namespace *mnt_userns, const path *path, kstat *stat, u32 request_mask,
                       unsigned int query_flags);
ssize_t kernfs_iop_listxattr(dentry *dentry, char *buf, size_t size);
void kernfs_iattrs_free(kernfs_iattrs *attrs);
extern const xattr_handler *const kernfs_xattr_handlers[];
void kernfs_set_times_now(kernfs_node *kn); // a child came or went

// file.cpp
extern const file_operations kernfs_file_fops;
bool kernfs_should_drain_open_files(kernfs_node *kn);
void kernfs_drain_open_files(kernfs_node *kn);
void kernfs_open_file_init(void);

// symlink.cpp
extern const inode_operations kernfs_symlink_iops;

// mount.cpp
extern const super_operations kernfs_sops;
