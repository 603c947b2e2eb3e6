// The sysfs hierarchy and the "sysfs" file-system type: every mount shows
// the directories tagged for the mounting task's network namespace.
#include "sysfs-internal.h"
#include <ovrel/slab.h>
#include <ovrel/errno.h>
#include <ovrel/fs_context.h>
#include <ovrel/fs_super.h>
#include <ovrel/dcache.h>
#include <ovrel/user_namespace.h>
#include "../mount.h" // SB_I_USERNS_VISIBLE

kernfs_node *sysfs_root_kn;
kernfs_root *sysfs_root;

static int sysfs_get_tree(fs_context *fc)
{
    kernfs_fs_context *kfc = (kernfs_fs_context *)fc->fs_private;
    int ret = kernfs_get_tree(fc);
    if (ret)
        return ret;
    if (kfc->new_sb_created)
        fc->root->d_sb->s_iflags |= SB_I_USERNS_VISIBLE;
    return 0;
}

static void sysfs_fs_context_free(fs_context *fc)
{
    kernfs_fs_context *kfc = (kernfs_fs_context *)fc->fs_private;
    // FIXME: the network-namespace reference of an unconsumed tag is
    // dropped here once network namespaces exist (tags are null until then)
    kernfs_free_fs_context(fc);
    kfree(kfc);
}

static const fs_context_operations sysfs_fs_context_ops = {
    .free = sysfs_fs_context_free,
    .get_tree = sysfs_get_tree,
};

static int sysfs_init_fs_context(fs_context *fc)
{
    // FIXME: a mount made by a task (not the kernel) asks the network
    // namespace's may-mount check once network namespaces exist; until
    // then every task shares the one initial namespace.
    kernfs_fs_context *kfc = (kernfs_fs_context *)kzalloc(sizeof(*kfc), GFP_KERNEL);
    if (!kfc)
        return -ENOMEM;
    kfc->ns_tag = nullptr; // the current network namespace's tag: none yet
    kfc->root = sysfs_root;
    kfc->magic = SYSFS_MAGIC;
    fc->fs_private = kfc;
    fc->ops = &sysfs_fs_context_ops;
    fc->global = true;
    return 0;
}

static void sysfs_kill_sb(super_block *sb)
{
    // FIXME: drops the tag's network-namespace reference once tags exist
    kernfs_kill_sb(sb);
}

static file_system_type sysfs_fs_type = {
    .name = "sysfs",
    .fs_flags = FS_USERNS_MOUNT,
    .init_fs_context = sysfs_init_fs_context,
    .kill_sb = sysfs_kill_sb,
};

int sysfs_init(void)
{
    sysfs_root = kernfs_create_root(nullptr, KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK, nullptr);
    if (IS_ERR(sysfs_root))
        return (int)PTR_ERR(sysfs_root);
    sysfs_root_kn = sysfs_root->kn;
    int err = register_filesystem(&sysfs_fs_type);
    if (err) {
        kernfs_destroy_root(sysfs_root);
        return err;
    }
    return 0;
}
