// Stand-ins of sysfs and kernfs (pseudo file systems).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"
#include <ovrel/sysfs.h>
#include <ovrel/kernfs.h>
#include <ovrel/kobject.h>

// --- sysfs ---
// No file system shows kobjects yet: directories, files, groups and links
// are accepted and forgotten, so the driver core runs without them.
STANDIN int sysfs_create_dir_ns(kobject *kobj, const void *ns) { return 0; }
// Nothing was recorded at creation, so the removals have nothing to undo and the kobject is left
// untouched.
STANDIN void sysfs_remove_dir(kobject *kobj) {}
STANDIN int sysfs_rename_dir_ns(kobject *kobj, const char *new_name, const void *new_ns) { return 0; }
STANDIN int sysfs_move_dir_ns(kobject *kobj, kobject *new_parent_kobj, const void *new_ns) { return 0; }
STANDIN int sysfs_create_file_ns(kobject *kobj, const attribute *attr, const void *ns) { return 0; }
STANDIN void sysfs_remove_file_ns(kobject *kobj, const attribute *attr, const void *ns) {}
// False reports that this call removed no file, which is accurate because creation kept none.
STANDIN bool sysfs_remove_file_self(kobject *kobj, const attribute *attr) { return false; }
STANDIN int sysfs_create_bin_file(kobject *kobj, const bin_attribute *attr) { return 0; }
STANDIN void sysfs_remove_bin_file(kobject *kobj, const bin_attribute *attr) {}
STANDIN int sysfs_create_group(kobject *kobj, const attribute_group *grp) { return 0; }
STANDIN int sysfs_create_groups(kobject *kobj, const attribute_group **groups) { return 0; }
STANDIN void sysfs_remove_group(kobject *kobj, const attribute_group *grp) {}
STANDIN void sysfs_remove_groups(kobject *kobj, const attribute_group **groups) {}
// Names are not kept, so a second link with the same name also returns 0, and the nowarn variant
// below has no duplicate to stay quiet about.
STANDIN int sysfs_create_link(kobject *kobj, kobject *target, const char *name) { return 0; }
STANDIN int sysfs_create_link_nowarn(kobject *kobj, kobject *target, const char *name) { return 0; }
STANDIN void sysfs_remove_link(kobject *kobj, const char *name) {}
STANDIN void sysfs_delete_link(kobject *kobj, kobject *target, const char *name) {}
STANDIN int sysfs_rename_link_ns(kobject *kobj, kobject *target, const char *old_name, const char *new_name,
                                 const void *new_ns)
{
    return 0;
}
STANDIN int sysfs_change_owner(kobject *kobj, kuid_t kuid, kgid_t kgid) { return 0; }
STANDIN int sysfs_file_change_owner(kobject *kobj, const char *name, kuid_t kuid, kgid_t kgid) { return 0; }
STANDIN int sysfs_link_change_owner(kobject *kobj, kobject *targ, const char *name, kuid_t kuid, kgid_t kgid)
{
    return 0;
}
STANDIN int sysfs_groups_change_owner(kobject *kobj, const attribute_group **groups, kuid_t kuid, kgid_t kgid)
{
    return 0;
}
// No reference is counted and the node is never read, so a null pointer passes through the get and
// put calls.
STANDIN void kernfs_get(kernfs_node *kn) {}
STANDIN void kernfs_put(kernfs_node *kn) {}
STANDIN void kernfs_enable_ns(kernfs_node *kn) {}
// The buffer must be a whole page. The result is the number of characters stored, without the
// terminator: with a 4096-byte page, a 5000-character text is cut and 4095 is returned.
STANDIN int sysfs_emit(char *buf, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf, PAGE_SIZE, fmt, args);
    va_end(args);
    return len;
}
// Appends at an offset within the same page and returns only what this call added, so a caller
// sums the results to get its next offset. With a 4096-byte page and at = 100, 3996 bytes remain
// and at most 3995 is returned.
STANDIN int sysfs_emit_at(char *buf, int at, const char *fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int len = vscnprintf(buf + at, PAGE_SIZE - at, fmt, args);
    va_end(args);
    return len;
}
