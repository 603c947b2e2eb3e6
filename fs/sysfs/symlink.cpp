// sysfs symbolic links between kobject directories.
#include "sysfs-internal.h"
#include <ovrel/errno.h>
#include <ovrel/string.h>
#include <ovrel/bug.h>

// Creates, deletes and renames links in the kernfs tree, where a kobject's directory is its sd
// node. The create calls all end in one helper, which takes a reference on the target's node under
// sysfs_symlink_target_lock and links to it after unlocking. For creating, removing and renaming,
// a null kobj means the sysfs root; sysfs_delete_link needs a real one, since it reads kobj->sd
// directly.
static int sysfs_do_create_link_sd(kernfs_node *parent, kobject *target_kobj, const char *name, bool warn)
{
    if (WARN_ON(!name || !parent))
        return -EINVAL;
    // the target may be leaving sysfs: read its directory under the lock
    spin_lock(&sysfs_symlink_target_lock);
    kernfs_node *target = target_kobj->sd;
    // The reference keeps the node alive once the spinlock is gone; kernfs_create_link allocates,
    // so it cannot run under that lock.
    if (target)
        kernfs_get(target);
    spin_unlock(&sysfs_symlink_target_lock);
    if (!target)
        return -ENOENT;
    kernfs_node *kn = kernfs_create_link(parent, name, target);
    kernfs_put(target);
    if (!IS_ERR(kn))
        return 0;
    if (warn && PTR_ERR(kn) == -EEXIST)
        sysfs_warn_dup(parent, name);
    return (int)PTR_ERR(kn);
}

int sysfs_create_link_sd(kernfs_node *kn, kobject *target, const char *name)
{
    return sysfs_do_create_link_sd(kn, target, name, true);
}

static int sysfs_do_create_link(kobject *kobj, kobject *target, const char *name, bool warn)
{
    kernfs_node *parent = sysfs_root_kn;
    if (kobj)
        parent = kobj->sd;
    // A kobject without a directory ends here with -EFAULT; a target without one gives -ENOENT
    // later.
    if (!parent)
        return -EFAULT;
    return sysfs_do_create_link_sd(parent, target, name, warn);
}

int sysfs_create_link(kobject *kobj, kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, true);
}

int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name)
{
    return sysfs_do_create_link(kobj, target, name, false);
}

void sysfs_delete_link(kobject *kobj, kobject *targ, const char *name)
{
    const void *ns = nullptr;
    // the directory may be namespaced: the link carries its target's tag
    spin_lock(&sysfs_symlink_target_lock);
    // In a directory without namespaces the tag stays null, which is then what the removal by name
    // must match.
    if (targ->sd && kernfs_ns_enabled(kobj->sd))
        ns = targ->sd->ns;
    spin_unlock(&sysfs_symlink_target_lock);
    (void)kernfs_remove_by_name_ns(kobj->sd, name, ns); // a missing link is gone already
}

void sysfs_remove_link(kobject *kobj, const char *name)
{
    kernfs_node *parent = sysfs_root_kn;
    if (kobj)
        parent = kobj->sd;
    (void)kernfs_remove_by_name(parent, name); // a missing link is gone already
}

int sysfs_rename_link_ns(kobject *kobj, kobject *targ, const char *old, const char *new_name,
                         const void *new_ns)
{
    kernfs_node *parent = kobj ? kobj->sd : sysfs_root_kn;
    const void *old_ns = targ->sd ? targ->sd->ns : nullptr;
    int result = -ENOENT;
    kernfs_node *kn = kernfs_find_and_get_ns(parent, old, old_ns);
    if (!kn)
        goto out;
    result = -EINVAL;
    if (kernfs_type(kn) != KERNFS_LINK)
        goto out;
    // A link of the right name that leads to another kobject is left alone with -EINVAL.
    if (kn->symlink.target_kn->priv != targ)
        goto out;
    result = kernfs_rename_ns(kn, parent, new_name, new_ns);
out:
    kernfs_put(kn);
    return result;
}
