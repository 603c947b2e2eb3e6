// sysfs attribute groups: sets of files created together, in the object's
// directory or a named subdirectory, filtered by visibility callbacks.
#include "sysfs-internal.h"
#include <ovrel/errno.h>
#include <ovrel/fs_masks.h>
#include <ovrel/printk.h>
#include <ovrel/bug.h>

// Keeps the files of an attribute group in a directory as one set. Creating and updating run the
// same path, internal_create_group to find or make the directory and create_files to fill it, and
// a failure while filling takes the group's files out again. Functions for lists work through them
// group by group. Merging, linking and changing owner act on groups that already exist. Removal
// goes by name and accepts missing files, because a group does not record which files visibility
// has hidden.
static void remove_files(kernfs_node *parent, const attribute_group *grp)
{
    if (grp->attrs)
        for (attribute *const *attr = grp->attrs; *attr; attr++)
            (void)kernfs_remove_by_name(parent, (*attr)->name); // absent when hidden
    if (grp->bin_attrs)
        for (bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++)
            (void)kernfs_remove_by_name(parent, (*bin_attr)->attr.name); // absent when hidden
}

// The mode a group file is made with: bits outside SYSFS_PREALLOC | 0664
// are dropped with a warning (no executable or world-writable attributes).
static umode_t sysfs_group_mode(const char *name, umode_t mode)
{
    // 0755 warns and becomes 0644, and 0666 becomes 0664.
    if (mode & ~(SYSFS_PREALLOC | 0664)) {
        printk(KERN_WARNING "Attribute %s: Invalid permissions 0%o\n", name, mode);
        dump_stack();
    }
    return mode & (SYSFS_PREALLOC | 0664);
}

static int create_files(kernfs_node *parent, kobject *kobj, kuid_t uid, kgid_t gid,
                        const attribute_group *grp, bool update)
{
    int error = 0;
    if (grp->attrs) {
        int i = 0;
        // i is the place in the list, hidden entries included: with the second of three hidden,
        // the third is still asked about as 2. Binary attributes count from 0 again in their own
        // list.
        for (attribute *const *attr = grp->attrs; *attr && !error; i++, attr++) {
            umode_t mode = (*attr)->mode;
            // an update may hide a file that was shown: start from nothing
            if (update)
                (void)kernfs_remove_by_name(parent, (*attr)->name); // absent when hidden
            // A nonzero answer replaces the attribute's own mode; 0 means no file is made.
            if (grp->is_visible) {
                mode = grp->is_visible(kobj, *attr, i);
                if (!mode)
                    continue;
            }
            mode = sysfs_group_mode((*attr)->name, mode);
            error = sysfs_add_file_mode_ns(parent, *attr, mode, uid, gid, nullptr);
        }
        if (error)
            goto exit;
    }
    if (grp->bin_attrs) {
        int i = 0;
        for (bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; i++, bin_attr++) {
            umode_t mode = (*bin_attr)->attr.mode;
            if (update)
                (void)kernfs_remove_by_name(parent, (*bin_attr)->attr.name); // absent when hidden
            if (grp->is_bin_visible) {
                mode = grp->is_bin_visible(kobj, *bin_attr, i);
                if (!mode)
                    continue;
            }
            mode = sysfs_group_mode((*bin_attr)->attr.name, mode);
            error = sysfs_add_bin_file_mode_ns(parent, *bin_attr, mode, uid, gid, nullptr);
            if (error)
                break;
        }
    }
exit:
    // Cleanup takes out each name in both lists, not only those made so far. After a failed
    // update, the group's files from before it are gone as well.
    if (error)
        remove_files(parent, grp);
    return error;
}

static int internal_create_group(kobject *kobj, bool update, const attribute_group *grp)
{
    if (WARN_ON(!kobj || (!update && !kobj->sd)))
        return -EINVAL;
    // updates may happen before the object is added
    if (update && !kobj->sd)
        return -EINVAL;
    if (!grp->attrs && !grp->bin_attrs) {
        printk(KERN_WARNING "sysfs: (bin_)attrs not set by subsystem for group: %s/%s\n", kobj->name,
               grp->name ? grp->name : "");
        return -EINVAL;
    }
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    kernfs_node *kn;
    if (grp->name) {
        if (update) {
            kn = kernfs_find_and_get(kobj->sd, grp->name);
            if (!kn) {
                printk(KERN_WARNING "Can't update unknown attr grp name: %s/%s\n", kobj->name, grp->name);
                return -EINVAL;
            }
        } else {
            // The directory carries the kobject in priv, as the object's own does; the file
            // handlers find their object through it.
            kn = kernfs_create_dir_ns(kobj->sd, grp->name, S_IRWXU | S_IRUGO | S_IXUGO, uid, gid, kobj,
                                      nullptr);
            if (IS_ERR(kn)) {
                if (PTR_ERR(kn) == -EEXIST)
                    sysfs_warn_dup(kobj->sd, grp->name);
                return (int)PTR_ERR(kn);
            }
        }
    } else {
        kn = kobj->sd;
    }
    // This reference keeps kn valid past kernfs_remove until the put. A named update holds two,
    // this one and the lookup's, and so puts twice; the other cases put once.
    kernfs_get(kn);
    int error = create_files(kn, kobj, uid, gid, grp, update);
    // Only a directory made by this call is removed; one that an update found stays.
    if (error && grp->name && !update)
        kernfs_remove(kn);
    kernfs_put(kn);
    // the reference of the lookup
    if (grp->name && update)
        kernfs_put(kn);
    return error;
}

int sysfs_create_group(kobject *kobj, const attribute_group *grp)
{
    return internal_create_group(kobj, false, grp);
}

// Visibility is asked again and each file is removed and remade, so files can appear or vanish. A
// named group's directory must already exist.
int sysfs_update_group(kobject *kobj, const attribute_group *grp)
{
    return internal_create_group(kobj, true, grp);
}

static int internal_create_groups(kobject *kobj, bool update, const attribute_group **groups)
{
    if (!groups)
        return 0;
    int error = 0;
    for (int i = 0; groups[i]; i++) {
        error = internal_create_group(kobj, update, groups[i]);
        if (error) {
            // Groups go in reverse from the one before the failure: if the third fails at i = 2,
            // the groups at 1 and 0 are removed. The failed one has cleaned up in
            // internal_create_group. A failed update unwinds in the same way.
            while (--i >= 0)
                sysfs_remove_group(kobj, groups[i]);
            break;
        }
    }
    return error;
}

int sysfs_create_groups(kobject *kobj, const attribute_group **groups)
{
    return internal_create_groups(kobj, false, groups);
}

int sysfs_update_groups(kobject *kobj, const attribute_group **groups)
{
    return internal_create_groups(kobj, true, groups);
}

void sysfs_remove_group(kobject *kobj, const attribute_group *grp)
{
    kernfs_node *parent = kobj->sd;
    kernfs_node *kn;
    if (grp->name) {
        kn = kernfs_find_and_get(parent, grp->name);
        if (!kn) {
            WARN(1, "sysfs group '%s' not found for kobject '%s'\n", grp->name, kobj->name);
            return;
        }
    } else {
        kn = parent;
        kernfs_get(kn);
    }
    remove_files(kn, grp);
    // An unnamed group shares the object's directory, so only its files go. For a named one, the
    // reference keeps kn valid until the put.
    if (grp->name)
        kernfs_remove(kn);
    kernfs_put(kn);
}

void sysfs_remove_groups(kobject *kobj, const attribute_group **groups)
{
    if (!groups)
        return;
    for (int i = 0; groups[i]; i++)
        sysfs_remove_group(kobj, groups[i]);
}

// Adds to the directory of an existing named group. Modes are taken straight from the attributes:
// neither is_visible nor bin_attrs is looked at.
int sysfs_merge_group(kobject *kobj, const attribute_group *grp)
{
    kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (!parent)
        return -ENOENT;
    kuid_t uid;
    kgid_t gid;
    kobject_get_ownership(kobj, &uid, &gid);
    int error = 0;
    attribute *const *attr;
    int i;
    for ((i = 0, attr = grp->attrs); *attr && !error; (++i, ++attr))
        error = sysfs_add_file_mode_ns(parent, *attr, (*attr)->mode, uid, gid, nullptr);
    if (error) {
        while (--i >= 0)
            (void)kernfs_remove_by_name(parent, (*--attr)->name); // undoing what was added
    }
    kernfs_put(parent);
    return error;
}

// Takes out only the files listed in grp->attrs; the group's directory itself stays, and a missing
// directory is accepted.
void sysfs_unmerge_group(kobject *kobj, const attribute_group *grp)
{
    kernfs_node *parent = kernfs_find_and_get(kobj->sd, grp->name);
    if (parent) {
        for (attribute *const *attr = grp->attrs; *attr; ++attr)
            (void)kernfs_remove_by_name(parent, (*attr)->name); // a missing file is gone already
        kernfs_put(parent);
    }
}

int sysfs_add_link_to_group(kobject *kobj, const char *group_name, kobject *target, const char *link_name)
{
    kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
    if (!parent)
        return -ENOENT;
    int error = sysfs_create_link_sd(parent, target, link_name);
    kernfs_put(parent);
    return error;
}

void sysfs_remove_link_from_group(kobject *kobj, const char *group_name, const char *link_name)
{
    kernfs_node *parent = kernfs_find_and_get(kobj->sd, group_name);
    if (parent) {
        (void)kernfs_remove_by_name(parent, link_name); // a missing link is gone already
        kernfs_put(parent);
    }
}

// Makes a link in kobj's directory to a single entry of target_kobj's directory, under the entry's
// own name if symlink_name is null.
int compat_only_sysfs_link_entry_to_kobj(kobject *kobj, kobject *target_kobj, const char *target_name,
                                         const char *symlink_name)
{
    // sysfs_remove_dir clears sd under this lock before it removes the node. So sd is either null
    // here or a node that can be pinned, and once the reference is taken the lock is no longer
    // needed.
    spin_lock(&sysfs_symlink_target_lock);
    kernfs_node *target = target_kobj->sd;
    if (target)
        kernfs_get(target);
    spin_unlock(&sysfs_symlink_target_lock);
    if (!target)
        return -ENOENT;
    kernfs_node *entry = kernfs_find_and_get(target, target_name);
    if (!entry) {
        kernfs_put(target);
        return -ENOENT;
    }
    if (!symlink_name)
        symlink_name = target_name;
    kernfs_node *link = kernfs_create_link(kobj->sd, symlink_name, entry);
    // A valid pointer never equals -EEXIST when read as an error, so no IS_ERR test is needed
    // first.
    if (PTR_ERR(link) == -EEXIST)
        sysfs_warn_dup(kobj->sd, symlink_name);
    kernfs_put(entry);
    kernfs_put(target);
    return PTR_ERR_OR_ZERO(link);
}

static int sysfs_group_attrs_change_owner(kernfs_node *grp_kn, const attribute_group *grp, kuid_t kuid,
                                          kgid_t kgid)
{
    // Stops at the first name not found or failed change, and files already done keep their new
    // owner.
    if (grp->attrs) {
        for (attribute *const *attr = grp->attrs; *attr; attr++) {
            kernfs_node *kn = kernfs_find_and_get(grp_kn, (*attr)->name);
            if (!kn)
                return -ENOENT;
            int error = sysfs_internal_change_owner(kn, kuid, kgid);
            kernfs_put(kn);
            if (error)
                return error;
        }
    }
    if (grp->bin_attrs) {
        for (bin_attribute *const *bin_attr = grp->bin_attrs; *bin_attr; bin_attr++) {
            kernfs_node *kn = kernfs_find_and_get(grp_kn, (*bin_attr)->attr.name);
            if (!kn)
                return -ENOENT;
            int error = sysfs_internal_change_owner(kn, kuid, kgid);
            kernfs_put(kn);
            if (error)
                return error;
        }
    }
    return 0;
}

int sysfs_group_change_owner(kobject *kobj, const attribute_group *grp, kuid_t kuid, kgid_t kgid)
{
    if (!kobj->state_in_sysfs)
        return -EINVAL;
    kernfs_node *grp_kn;
    if (grp->name) {
        grp_kn = kernfs_find_and_get(kobj->sd, grp->name);
    } else {
        kernfs_get(kobj->sd);
        grp_kn = kobj->sd;
    }
    if (!grp_kn)
        return -ENOENT;
    // For an unnamed group this is the object's own directory, so that changes owner too.
    int error = sysfs_internal_change_owner(grp_kn, kuid, kgid);
    if (!error)
        error = sysfs_group_attrs_change_owner(grp_kn, grp, kuid, kgid);
    kernfs_put(grp_kn);
    return error;
}

int sysfs_groups_change_owner(kobject *kobj, const attribute_group **groups, kuid_t kuid, kgid_t kgid)
{
    if (!kobj->state_in_sysfs)
        return -EINVAL;
    // A null list is accepted as empty. In the loop below, the first error leaves later groups
    // untouched.
    if (!groups)
        return 0;
    int error = 0;
    for (int i = 0; groups[i]; i++) {
        error = sysfs_group_change_owner(kobj, groups[i], kuid, kgid);
        if (error)
            break;
    }
    return error;
}
