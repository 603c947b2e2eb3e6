// sysfs directories: one per kobject in sysfs, created under its parent's
// directory (or the sysfs root), renamed, moved and removed with it.
#include "sysfs-internal.h"
#include <ovrel/slab.h>
#include <ovrel/errno.h>
#include <ovrel/fs_masks.h>
#include <uapi/ovrel/limits.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>

// Keeps kobj->sd in step with the kernfs directory that stands for the object. Creation stores the
// new node in sd, renaming and moving change that node in place, and removal clears sd before the
// node goes. This lock guards the clearing against code that follows another object's sd, so a
// reader holding it sees either null or a node it can still take a reference on.
DEFINE_SPINLOCK(sysfs_symlink_target_lock);

void sysfs_warn_dup(kernfs_node *parent, const char *name)
{
    char *buf = (char *)kzalloc(PATH_MAX, GFP_KERNEL);
    if (buf)
        (void)kernfs_path(parent, buf, PATH_MAX); // a truncated path still names the place
    printk(KERN_WARNING "sysfs: cannot create duplicate filename '%s/%s'\n", buf ? buf : "(null)", name);
    dump_stack();
    kfree(buf);
}

int sysfs_create_dir_ns(kobject *kobj, const void *ns)
{
    if (WARN_ON(!kobj))
        return -EINVAL;
    // An object without a parent goes to the root, but a parent that has no directory of its own
    // gives -ENOENT.
    kernfs_node *parent = kobj->parent ? kobj->parent->sd : sysfs_root_kn;
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    kernfs_node *kn = kernfs_create_dir_ns(parent, kobj->name, S_IRWXU | S_IRUGO | S_IXUGO, uid, gid,
                                           kobj, ns);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, kobj->name);
        return (int)PTR_ERR(kn);
    }
    kobj->sd = kn;
    return 0;
}

void sysfs_remove_dir(kobject *kobj)
{
    // kernfs_remove can sleep, so it has to wait until the spinlock is released. A second call
    // finds sd null and does nothing.
    spin_lock(&sysfs_symlink_target_lock);
    kernfs_node *kn = kobj->sd;
    kobj->sd = nullptr;
    spin_unlock(&sysfs_symlink_target_lock);
    if (kn) {
        WARN_ON_ONCE(kernfs_type(kn) != KERNFS_DIR);
        kernfs_remove(kn);
    }
}

int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns)
{
    kernfs_node *parent = kernfs_get_parent(kobj->sd);
    int ret = kernfs_rename_ns(kobj->sd, parent, new_name, new_ns);
    kernfs_put(parent);
    return ret;
}

int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns)
{
    kernfs_node *kn = kobj->sd;
    // Unlike creation, a new parent without a directory is no error here: the object moves to the
    // sysfs root.
    kernfs_node *new_parent = new_parent_kobj && new_parent_kobj->sd ? new_parent_kobj->sd : sysfs_root_kn;
    return kernfs_rename_ns(kn, new_parent, kn->name, new_ns);
}

int sysfs_create_mount_point(kobject *parent_kobj, const char *name)
{
    kernfs_node *parent = parent_kobj->sd;
    kernfs_node *kn = kernfs_create_empty_dir(parent, name);
    if (IS_ERR(kn)) {
        if (PTR_ERR(kn) == -EEXIST)
            sysfs_warn_dup(parent, name);
        return (int)PTR_ERR(kn);
    }
    return 0;
}

void sysfs_remove_mount_point(kobject *parent_kobj, const char *name)
{
    (void)kernfs_remove_by_name_ns(parent_kobj->sd, name, nullptr); // a missing one is gone already
}
