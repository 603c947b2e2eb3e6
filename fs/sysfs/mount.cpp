// The sysfs hierarchy and the "sysfs" file-system type: every mount shows
// the directories tagged for the mounting task's network namespace.
#include "sysfs-internal.h"
#include <ovrel/slab.h>
#include <ovrel/errno.h>
#include <ovrel/fs_context.h>
#include <ovrel/fs_super.h>
#include <ovrel/dcache.h>
#include <ovrel/user_namespace.h>
#include <ovrel/kobject.h>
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
    // a tag no new super block took over is still the context's
    if (kfc->ns_tag)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, kfc->ns_tag);
    kernfs_free_fs_context(fc);
    kfree(kfc);
}

static const fs_context_operations sysfs_fs_context_ops = {
    .free = sysfs_fs_context_free,
    .get_tree = sysfs_get_tree,
};

static int sysfs_init_fs_context(fs_context *fc)
{
    // the kernel's own mounts are never refused
    if (!(fc->sb_flags & SB_KERNMOUNT)) {
        if (!kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET))
            return -EPERM;
    }
    kernfs_fs_context *kfc = (kernfs_fs_context *)kzalloc(sizeof(*kfc), GFP_KERNEL);
    if (!kfc)
        return -ENOMEM;
    kfc->ns_tag = kobj_ns_grab_current(KOBJ_NS_TYPE_NET);
    kfc->root = sysfs_root;
    kfc->magic = SYSFS_MAGIC;
    fc->fs_private = kfc;
    fc->ops = &sysfs_fs_context_ops;
    // FIXME: with a tag, the context's user namespace becomes the one that
    // owns the tag's network namespace, once network namespaces exist
    // (until then no namespace type is registered and the tag is null).
    fc->global = true;
    return 0;
}

static void sysfs_kill_sb(super_block *sb)
{
    void *ns = (void *)kernfs_super_ns(sb);
    kernfs_kill_sb(sb);
    if (ns)
        kobj_ns_drop(KOBJ_NS_TYPE_NET, ns);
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
